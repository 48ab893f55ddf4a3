#include "launcher/internal/logging/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

#include "launcher/internal/logcrypt/reader.h"
#include "launcher/internal/logcrypt/rsa.h"
#include "launcher/internal/logging/sink.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const logcrypt::KeyPair& TestKey() {
  static const logcrypt::KeyPair pair = [] {
    auto generated = logcrypt::GenerateKeyPair(logcrypt::kKeyBits);
    EXPECT_TRUE(generated.has_value()) << generated.error();
    return *generated;
  }();
  return pair;
}

// The shared temporary folder with what these tests look at in it.
class TempDir : public testsupport::TempDir {
 public:
  // Files of the folder in name order (a run's first file sorts before its rollovers).
  std::vector<fs::path> Files() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(path())) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  }
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text of a plain or encrypted log file.
std::string LogText(const fs::path& path) {
  const std::string raw = ReadFile(path);
  if (path.extension() != ".mlg") return raw;
  auto decrypted = logcrypt::DecryptFile(
      std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()),
      TestKey().privateKey);
  EXPECT_TRUE(decrypted.has_value()) << path << ": " << decrypted.error();
  return decrypted ? decrypted->text : "<undecryptable>";
}

LogSetup MakeSetup(const fs::path& dir, bool encrypt) {
  LogSetup options;
  options.dir = dir.string();
  options.brand = "Kestru";
  options.encrypt = encrypt;
  if (encrypt) options.publicKeyXml = logcrypt::PublicKeyXML(TestKey().publicKey);
  return options;
}

// Collects what the console receives: the exact lines, in order.
struct Console {
  std::mutex mu;
  std::string text;
  std::function<void(std::string_view)> Writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      text.append(line);
    };
  }
};

class LogTest : public ::testing::TestWithParam<bool> {};

TEST_P(LogTest, FileHoldsExactlyTheLinesWritten) {
  const bool encrypt = GetParam();
  TempDir dir;
  Console console;
  LogSetup options = MakeSetup(dir / "nested/log", encrypt);
  options.console = console.Writer();
  auto log = New(options);
  ASSERT_TRUE(log) << log.error();

  const fs::path path = (*log)->Path();
  EXPECT_EQ(path.parent_path(), dir / "nested/log");
  EXPECT_THAT(path.filename().string(),
              MatchesRegex(encrypt ? "Kestru_[0-9]{8}_[0-9]{6}_[0-9]{3}\\.mlg"
                                   : "Kestru_[0-9]{8}_[0-9]{6}_[0-9]{3}\\.log"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "nested").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  if (encrypt) {
    EXPECT_EQ(fs::file_size(path), 614u);
  }

  const Logger& root = (*log)->logger();
  const Logger grpc = root.With({{"svc", "grpc"}});
  root.Info("quandrel starting", {{"version", "1.14.2"}, {"args", "[--v]"}});
  grpc.Debug("hidden at info level");
  (*log)->SetLevel(Level::kDebug);
  grpc.Debug("call done", {{"took", std::chrono::milliseconds(250)}, {"token", "s3cr3t"}});
  grpc.Error("page says", {{"text", "two\nlines"}});
  ASSERT_TRUE((*log)->Close());

  const std::string text = LogText(path);
  EXPECT_EQ(text, console.text);
  const std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d \[(INF|DBG|ERR)\] [^\r\n]*\r\n)");
  std::vector<std::string> tails;
  std::size_t consumed = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    EXPECT_EQ(static_cast<std::size_t>(it->position()), consumed);
    consumed += static_cast<std::size_t>(it->length());
    tails.push_back(it->str());
  }
  EXPECT_EQ(consumed, text.size());
  ASSERT_EQ(tails.size(), 3u) << text;
  EXPECT_THAT(tails[0], HasSubstr("[INF] quandrel starting version=1.14.2 args=[--v]\r\n"));
  EXPECT_THAT(tails[1], HasSubstr("[DBG] call done svc=grpc took=250ms token=[REDACTED]\r\n"));
  EXPECT_THAT(tails[2], HasSubstr(R"([ERR] page says svc=grpc text="two\nlines")"));
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
}

TEST_P(LogTest, RollsOverBeforeALineWouldPassTheLimit) {
  const bool encrypt = GetParam();
  // Every line below is 60 bytes: 37 of time and level, 21 of message, CR LF.
  const std::string message(21, 'm');
  struct Case {
    std::int64_t max_bytes;
    int lines;
    std::vector<int> per_file;
  } cases[] = {
      {100, 3, {1, 1, 1}},  // each file holds one line
      {130, 3, {2, 1}},     // a file may end short of the limit
      {50, 2, {0, 1, 1}},   // a line longer than the limit gets a file of its own
      {0, 3, {3}},          // no limit
  };
  for (const auto& c : cases) {
    TempDir dir;
    LogSetup options = MakeSetup(dir.path(), encrypt);
    options.maxBytes = c.max_bytes;
    auto log = New(options);
    ASSERT_TRUE(log) << log.error();
    const std::string first = fs::path((*log)->Path()).stem().string();
    for (int i = 0; i < c.lines; ++i) (*log)->logger().Info(message);
    const std::string last = (*log)->Path();
    (*log)->Close();

    const auto files = dir.Files();
    ASSERT_EQ(files.size(), c.per_file.size()) << "limit " << c.max_bytes;
    EXPECT_EQ(files.back().string(), last);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string want_name =
          first + (i == 0 ? "" : "_00" + std::to_string(i)) + (encrypt ? ".mlg" : ".log");
      EXPECT_EQ(files[i].filename().string(), want_name);
      const std::string text = LogText(files[i]);
      EXPECT_EQ(text.size(), 60u * static_cast<std::size_t>(c.per_file[i])) << files[i] << "\n"
                                                                            << text;
    }
  }
}

TEST_P(LogTest, ClosingTwiceIsHarmlessAndLaterLinesAreDropped) {
  TempDir dir;
  auto log = New(MakeSetup(dir.path(), GetParam()));
  ASSERT_TRUE(log) << log.error();
  const Logger logger = (*log)->logger().With({{"svc", "support"}});
  logger.Info("before");
  EXPECT_TRUE((*log)->Close());
  const std::string text = LogText((*log)->Path());
  logger.Info("after");
  EXPECT_TRUE((*log)->Close());
  log->reset();
  logger.Info("after the log is gone");
  EXPECT_EQ(LogText(dir.Files().at(0)), text);
  EXPECT_THAT(text, HasSubstr("before"));
  EXPECT_EQ(dir.Files().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, LogTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST(EncryptedLogTest, FlushTaskWritesNewLinesWithoutAClose) {
  TempDir dir;
  LogSetup options = MakeSetup(dir.path(), true);
  options.flushInterval = std::chrono::milliseconds(20);
  auto log = New(options);
  ASSERT_TRUE(log) << log.error();
  (*log)->logger().Info("flushed by the task");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (LogText((*log)->Path()).find("flushed by the task") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(LogText((*log)->Path()), HasSubstr("flushed by the task"));
}

TEST(EncryptedLogTest, BuiltInKeyIsUsedByDefault) {
  TempDir dir;
  LogSetup options = MakeSetup(dir.path(), true);
  options.publicKeyXml.clear();
  auto log = New(options);
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(fs::file_size((*log)->Path()), 614u);
}

TEST(NewTest, ReportsWhatFailed) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  auto in_file = New(MakeSetup(dir / "file/sub", false));
  ASSERT_FALSE(in_file);
  EXPECT_THAT(in_file.error(), HasSubstr("mkdir"));

  LogSetup bad_key = MakeSetup(dir / "logs", true);
  bad_key.publicKeyXml = "<RSAKeyValue>";
  auto no_key = New(bad_key);
  ASSERT_FALSE(no_key);
  EXPECT_THAT(no_key.error(), HasSubstr("key XML"));
}

TEST(NewTest, FirstFileThatCannotBeCreatedIsAnError) {
  // The folder is made, but no file system takes a name this long; unlike a
  // read-only folder, this fails for privileged users too.
  for (const bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt);
    TempDir dir;
    LogSetup options = MakeSetup(dir / "logs", encrypt);
    options.brand = std::string(300, 'K');
    auto log = New(options);
    ASSERT_FALSE(log);
    EXPECT_THAT(log.error(), HasSubstr(std::string(300, 'K')));
    EXPECT_TRUE(fs::is_directory(dir / "logs"));
    EXPECT_TRUE(dir.Files().size() == 1 && fs::is_empty(dir / "logs"));
  }
}

// Lets the first `allowed` writes through, then fails.
class FailingStore : public logcrypt::FileStore {
 public:
  explicit FailingStore(int allowed) : allowed_(allowed) {}
  std::expected<void, std::string> Replace(
      const std::string& path, std::span<const std::span<const std::uint8_t>> parts) override {
    if (allowed_-- <= 0) return std::unexpected("device gone");
    return logcrypt::SystemFileStore()->Replace(path, parts);
  }

 private:
  int allowed_;
};

TEST(FileSinkTest, FailedRolloverLeavesTheSinkWithoutOutput) {
  TempDir dir;
  LogSetup options = MakeSetup(dir.path(), true);
  options.maxBytes = 10;
  // The first file's creation, then its close at rollover, succeed.
  options.cryptEnv.files = std::make_shared<FailingStore>(2);
  auto sink = FileSink::Open(options);
  ASSERT_TRUE(sink) << sink.error();
  EXPECT_TRUE((*sink)->WriteLine("first\r\n"));
  auto rolled = (*sink)->WriteLine("second line\r\n");
  ASSERT_FALSE(rolled);
  EXPECT_THAT(rolled.error(), HasSubstr("device gone"));
  auto after = (*sink)->WriteLine("x\r\n");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "file already closed");
  (*sink)->Close();
  EXPECT_EQ(LogText(dir.Files().at(0)), "first\r\n");
}

TEST(EncryptedLogTest, ConcurrentLinesStayWholeAcrossRollovers) {
  TempDir dir;
  LogSetup options = MakeSetup(dir.path(), true);
  options.maxBytes = 4096;
  options.flushInterval = std::chrono::milliseconds(5);
  auto log = New(options);
  ASSERT_TRUE(log) << log.error();
  constexpr int kThreads = 4, kLines = 150;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const Logger logger = (*log)->logger().With({{"svc", "t" + std::to_string(t)}});
        for (int i = 0; i < kLines; ++i)
          logger.Info("line", {{"i", i}, {"pad", std::string(40, 'p')}});
      });
    }
  }
  (*log)->Close();

  const auto files = dir.Files();
  EXPECT_GT(files.size(), 3u);
  const std::regex line(R"(.{30} \[INF\] line svc=t(\d) i=(\d+) pad=p{40}\r\n)");
  std::set<std::pair<int, int>> seen;
  for (const auto& file : files) {
    const std::string text = LogText(file);
    EXPECT_LE(text.size(), 4096u);
    std::size_t consumed = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      EXPECT_EQ(static_cast<std::size_t>(it->position()), consumed) << file;
      consumed += static_cast<std::size_t>(it->length());
      seen.insert({std::stoi((*it)[1]), std::stoi((*it)[2])});
    }
    EXPECT_EQ(consumed, text.size()) << file;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace kestru::logging
