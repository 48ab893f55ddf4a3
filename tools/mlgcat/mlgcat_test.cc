#include "tools/mlgcat/mlgcat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "launcher/internal/logging/log.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::mlgcat {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testsupport::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Result {
  int status;
  std::string out, err;
};

Result RunCommand(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int status = Run(args, out, err);
  return {status, out.str(), err.str()};
}

// A key pair made by the command itself, shared by the tests.
class MlgcatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    const Result made = RunCommand({"--genkey", *keys_ / "private.pem", *keys_ / "public.xml"});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() { delete keys_; }
  static std::string PrivateKey() { return *keys_ / "private.pem"; }
  static std::string PublicKeyXml() { return ReadFile(*keys_ / "public.xml"); }

  static TempDir* keys_;
};
TempDir* MlgcatTest::keys_ = nullptr;

TEST_F(MlgcatTest, GeneratedKeysHaveTheExpectedShapeAndModes) {
  EXPECT_EQ(PublicKeyXml().size(), 415u);
  struct stat st {};
  ASSERT_EQ(::stat(PrivateKey().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// Runs the mlgcat program through a shell that first applies `setup`.
int RunProgram(const std::string& setup, const std::vector<std::string>& args) {
  std::string command = setup + "; exec '" MLGCAT_BINARY "'";
  for (const auto& a : args) command += " '" + a + "'";
  const int status = std::system(("/bin/sh -c \"" + command + "\" 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(GenerateKeyTest, PrivateKeyIsNeverReadableByOthers) {
  // Under a permissive umask the key has its mode from the start: a write cut
  // short (here by a file size limit of 512 bytes) must not leave any of the
  // key readable by others, whether the file is new or was there before.
  constexpr const char* kPermissive = "umask 000";
  constexpr const char* kCutShort = "umask 000; ulimit -f 1; trap '' XFSZ";
  struct Case {
    const char* name;
    const char* setup;
    std::optional<mode_t> existing;  // a file already at the private key's path
    int status;
  };
  const Case cases[] = {
      {"new file", kPermissive, std::nullopt, 0},
      {"existing world-readable file", kPermissive, 0644, 0},
      {"new file, write cut short", kCutShort, std::nullopt, 1},
      {"existing world-readable file, write cut short", kCutShort, 0666, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string private_key = dir / "private.pem", public_key = dir / "public.xml";
    if (c.existing) {
      std::ofstream(private_key) << "old key";
      ASSERT_EQ(::chmod(private_key.c_str(), *c.existing), 0);
    }
    EXPECT_EQ(RunProgram(c.setup, {"--genkey", private_key, public_key}), c.status);
    EXPECT_EQ(ModeOf(private_key), 0600u);
    if (c.status == 0) {
      EXPECT_THAT(ReadFile(private_key), HasSubstr("PRIVATE KEY"));
      EXPECT_EQ(ModeOf(public_key), 0644u);
    }
  }
}

TEST_F(MlgcatTest, PrintsExactlyTheLinesTheLauncherWrote) {
  TempDir dir;
  std::string console;
  logging::LogSetup options;
  options.dir = dir / "log";
  options.brand = "Kestru";
  options.maxBytes = 300;
  options.publicKeyXml = PublicKeyXml();
  options.console = [&](std::string_view line) { console.append(line); };
  auto log = logging::New(options);
  ASSERT_TRUE(log) << log.error();
  const auto grpc = (*log)->logger().With({{"svc", "grpc"}});
  for (int i = 0; i < 8; ++i)
    grpc.Info("notification", {{"n", i}, {"text", "grüße aus\r\nder Ferne"}});
  (*log)->Close();

  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(options.dir)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 1u);
  std::vector<std::string> args = {"-k", PrivateKey()};
  args.insert(args.end(), files.begin(), files.end());
  const Result shown = RunCommand(args);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, console);
}

TEST_F(MlgcatTest, ReportsBadInput) {
  TempDir dir;
  std::ofstream(dir / "junk.mlg") << std::string(64, 'x');
  std::ofstream(dir / "bad.pem")
      << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, "usage"},
      {{"-k", PrivateKey()}, 2, "usage"},
      {{"-k", PrivateKey(), dir / "junk.mlg"}, 1, "not a byte-array record"},
      {{"-k", PrivateKey(), dir / "missing.mlg"}, 1, "cannot open"},
      {{"-k", dir / "missing.pem", dir / "junk.mlg"}, 1, "cannot open"},
      {{"-k", dir / "bad.pem", dir / "junk.mlg"}, 1, "private key"},
  };
  for (const auto& c : cases) {
    const Result r = RunCommand(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace kestru::mlgcat
