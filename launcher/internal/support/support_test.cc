#include "launcher/internal/support/support.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "launcher/internal/httpstest/stand_in.h"
#include "launcher/internal/testsupport/testsupport.h"
#include "launcher/internal/text/base64.h"

namespace kestru::support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback endpoint that records the last request and answers a set status.
class Endpoint {
 public:
  explicit Endpoint(std::string host = "127.0.0.1") : host_(std::move(host)) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      last_ = req;
      ++requests_;
      res.status = status_;
      res.set_content(std::string(100000, 'x'), "text/plain");  // must be read and discarded
    });
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) return;  // no such address here (IPv6 loopback may be missing)
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(testsupport::Eventually([this] { return server_.is_running(); }));
  }
  ~Endpoint() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  std::string Url(std::string_view path, std::string_view host = {}) const {
    std::string name(host);
    if (name.empty()) name = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
    return "http://" + name + ":" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  bool listening() const { return port_ > 0; }
  void SetStatus(int status) { status_ = status; }
  httplib::Request Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::string host_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  httplib::Request last_;
  int requests_ = 0;
  int status_ = 200;
};

// A loopback listener that stands for a proxy or any other party that must
// not be reached: it keeps what each connection sent first and hangs up.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        char buf[4096];
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        ::close(conn);
        std::lock_guard lock(mu_);
        heard_.emplace_back(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      }
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heard_;
};

// Points every proxy setting of the environment at `url` while it lives.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& url) {
    for (const char* name : kNames) ::setenv(name, url.c_str(), 1);
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                           "ftp_proxy",  "all_proxy",   "ALL_PROXY"};
};

using text::Base64;

// The entries of a ZIP archive: name -> content.
std::map<std::string, std::string> Unzip(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr);
  std::map<std::string, std::string> entries;
  if (archive == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    std::string content(static_cast<std::size_t>(st.size), '\0');
    zip_fread(f, content.data(), st.size);
    zip_fclose(f);
    entries[st.name] = content;
  }
  zip_close(archive);
  return entries;
}

class SupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("support_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string WriteFile(const std::string& name, const std::string& content) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  Service MakeService() {
    config::SupportSection support{"supportuser", "s3cret!pass", endpoint_.Url("/v2/logs/kestru")};
    config::CrashSection crash{"crashuser", "crashpass",
                               endpoint_.Url("/v2/phd/kestru/ds/crashcan")};
    return Service(logging::Logger(sink_, logging::Level::kDebug), support, crash);
  }

  fs::path dir_;
  Endpoint endpoint_;
  std::shared_ptr<logging::MemorySink> sink_ = std::make_shared<logging::MemorySink>();
};

TEST_F(SupportTest, SendsArchiveOfReadableFilesAsMultipart) {
  const auto a = WriteFile("Kestru_20250101_000000_000.mlg", std::string(50000, 'a'));
  const auto b = WriteFile("lqnc_20250101.log", "controller log");
  const auto missing = (dir_ / "gone.log").string();
  auto service = MakeService();
  ASSERT_TRUE(service.SendLogs(ctx::Context::Background(), "dev-1", {a, missing, b}));

  const auto req = endpoint_.Last();
  EXPECT_EQ(req.path, "/v2/logs/kestru");
  EXPECT_EQ(req.get_header_value("Authorization"), "Basic " + Base64("supportuser:s3cret!pass"));
  EXPECT_TRUE(req.get_header_value("Content-Type").starts_with("multipart/form-data; boundary="));
  ASSERT_TRUE(req.has_file("deviceID"));
  EXPECT_EQ(req.get_file_value("deviceID").content, "dev-1");
  ASSERT_TRUE(req.has_file("log"));
  const auto log = req.get_file_value("log");
  EXPECT_EQ(log.filename, "dev-1.zip");
  EXPECT_EQ(log.content_type, "application/octet-stream");
  const auto entries = Unzip(log.content);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at("Kestru_20250101_000000_000.mlg"), std::string(50000, 'a'));
  EXPECT_EQ(entries.at("lqnc_20250101.log"), "controller log");

  const auto skipped = sink_->Find("support: skipping file");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(*logging::AttrValue(skipped[0], "path"), missing);
  for (const auto& record : sink_->Records()) {
    for (const auto& attr : record.attrs) EXPECT_EQ(attr.value.find("s3cret"), std::string::npos);
  }
}

TEST_F(SupportTest, EmptyListStillPostsAnEmptyArchive) {
  auto service = MakeService();
  ASSERT_TRUE(service.SendLogs(ctx::Context::Background(), "dev", {}));
  EXPECT_TRUE(Unzip(endpoint_.Last().get_file_value("log").content).empty());
}

TEST_F(SupportTest, OnlyStatus200Counts) {
  endpoint_.SetStatus(500);
  auto service = MakeService();
  auto sent = service.SendLogs(ctx::Context::Background(), "dev", {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "support logs upload: HTTP 500");
  endpoint_.SetStatus(401);
  auto crash = service.PostCrash(ctx::Context::Background(), "dev", {"x"});
  ASSERT_FALSE(crash);
  EXPECT_EQ(crash.error(), "crash log upload: HTTP 401");
  const auto finished = sink_->Find("upload finished");
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(*logging::AttrValue(finished[0], "status"), "500");
}

// https uses the environment's proxy like the user's other programs, and the
// proxy sees only the tunnel. Plain http, which goes only to this machine,
// never takes a proxy: it would see the credentials.
TEST_F(SupportTest, OnlyHttpsTakesTheEnvironmentProxy) {
  Listener proxy;
  ProxyEnvironment env(proxy.Url());
  config::SupportSection remote_section{"u", "s3cret", "https://uploads.example/v2/logs/kestru"};
  Service remote(logging::Logger(sink_, logging::Level::kDebug), remote_section, {});
  EXPECT_FALSE(remote.SendLogs(ctx::Context::Background(), "dev", {}));
  ASSERT_TRUE(testsupport::Eventually([&] { return proxy.Heard().size() == 1; }));
  EXPECT_TRUE(proxy.Heard()[0].starts_with("CONNECT uploads.example:443 ")) << proxy.Heard()[0];
  EXPECT_EQ(proxy.Heard()[0].find("Authorization"), std::string::npos);

  auto local = MakeService();
  ASSERT_TRUE(local.PostCrash(ctx::Context::Background(), "dev", {"x"}));
  EXPECT_EQ(endpoint_.Last().path, "/v2/phd/kestru/ds/crashcan");
  config::SupportSection named{"u", "p", endpoint_.Url("/v2/logs/kestru", "uploads.localhost")};
  Service by_name(logging::Logger(sink_, logging::Level::kDebug), named, {});
  const auto sent = by_name.SendLogs(ctx::Context::Background(), "dev", {});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(endpoint_.requests(), 2);
  EXPECT_EQ(proxy.Heard().size(), 1u);
}

// Credentials go only over https, or over plain http to this machine.
TEST(UploadUrlTest, HttpsOrPlainHttpToThisMachine) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://api.kestru.example/v2/logs/kestru", true},
      {"HTTPS://192.0.2.1/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3/x", true},
      {"http://[::1]:8080/x", true},
      {"http://[::ffff:127.0.0.1]/x", true},
      {"http://localhost:8080/x", true},
      {"http://LocalHost/x", true},
      {"http://uploads.localhost/x", true},
      {"http://192.0.2.1/x", false},
      {"http://127.0.0.1@192.0.2.1/x", false},
      {"http://127.0.0.1.example/x", false},
      {"http://localhost.example/x", false},
      {"http://[::2]/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///tmp/upload", false},
      {"ws://127.0.0.1/x", false},
      {"127.0.0.1/x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckUploadUrl(c.url).has_value(), c.allowed) << c.url;
  }
}

// A refused address sends nothing anywhere, not even to a proxy that would
// carry it; the loopback forms reach their endpoint directly.
TEST_F(SupportTest, RefusedAddressesSendNothing) {
  Listener proxy;
  ProxyEnvironment env(proxy.Url());
  const auto trap = (dir_ / "trap").string();
  const std::vector<std::string> refused = {"http://192.0.2.1/v2/logs/kestru",
                                            "ftp://192.0.2.1/logs", "file://" + trap,
                                            "gopher://127.0.0.1:1/x"};
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    config::SupportSection support{"u", "s3cret", url};
    config::CrashSection crash{"u", "s3cret", url};
    Service service(logging::Logger(sink_, logging::Level::kDebug), support, crash);
    const auto logs = service.SendLogs(ctx::Context::Background(), "dev", {});
    ASSERT_FALSE(logs);
    EXPECT_THAT(logs.error(), ::testing::HasSubstr("refused"));
    const auto crashed = service.PostCrash(ctx::Context::Background(), "dev", {"x"});
    ASSERT_FALSE(crashed);
    EXPECT_THAT(crashed.error(), ::testing::HasSubstr("refused"));
  }
  EXPECT_TRUE(proxy.Heard().empty());
  EXPECT_FALSE(fs::exists(trap));

  Endpoint v6("::1");
  std::vector<std::string> allowed = {endpoint_.Url("/a"), endpoint_.Url("/b", "localhost"),
                                      endpoint_.Url("/c", "uploads.localhost")};
  if (v6.listening()) allowed.push_back(v6.Url("/d"));
  for (const auto& url : allowed) {
    SCOPED_TRACE(url);
    config::CrashSection crash{"u", "s3cret", url};
    Service service(logging::Logger(sink_, logging::Level::kDebug), {}, crash);
    const auto sent = service.PostCrash(ctx::Context::Background(), "dev", {"x"});
    EXPECT_TRUE(sent.has_value()) << sent.error();
  }
  EXPECT_EQ(endpoint_.requests() + v6.requests(), static_cast<int>(allowed.size()));
  EXPECT_TRUE(proxy.Heard().empty());
}

// Files stream from disk into the upload: one over the size limit is left
// out with a warning that names it and its size, a large one within the
// limit arrives intact.
TEST_F(SupportTest, FilesOverTheLimitAreSkippedLargeOnesArriveIntact) {
  const auto over = (dir_ / "lqnc_20250101.xlog").string();
  {
    std::ofstream(over, std::ios::binary) << "x";
    fs::resize_file(over, kMaxUploadFileBytes + 1);  // sparse: nothing of it is read
  }
  // A full default-size encrypted log, which does not compress.
  std::string large(20 * 1024 * 1024 + 614, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (auto& byte : large) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<char>(x);
  }
  const auto big = WriteFile("Kestru_20250101_000000_000.mlg", large);
  const auto small = WriteFile("lqnc_20250101.log", "controller log");
  auto service = MakeService();
  const auto sent = service.SendLogs(ctx::Context::Background(), "dev", {big, over, small});
  ASSERT_TRUE(sent.has_value()) << sent.error();

  const auto entries = Unzip(endpoint_.Last().get_file_value("log").content);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.count("lqnc_20250101.xlog"), 0u);
  EXPECT_EQ(entries.at("lqnc_20250101.log"), "controller log");
  ASSERT_EQ(entries.at("Kestru_20250101_000000_000.mlg").size(), large.size());
  EXPECT_TRUE(std::hash<std::string>{}(entries.at("Kestru_20250101_000000_000.mlg")) ==
              std::hash<std::string>{}(large));

  const auto skipped = sink_->Find("support: skipping file");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(*logging::AttrValue(skipped[0], "path"), over);
  EXPECT_EQ(*logging::AttrValue(skipped[0], "size"), std::to_string(kMaxUploadFileBytes + 1));
}

TEST_F(SupportTest, PostsCrashLinesAsJson) {
  auto service = MakeService();
  ASSERT_TRUE(service.PostCrash(ctx::Context::Background(), "dev-2", {"line <1>", "line 2"}));
  const auto req = endpoint_.Last();
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(req.body, R"({"deviceID":"dev-2","lines":["line \u003c1\u003e","line 2"]})");
  EXPECT_EQ(req.get_header_value("Authorization"), "Basic " + Base64("crashuser:crashpass"));
}

TEST_F(SupportTest, UnconfiguredEndpointsAndTransportFailures) {
  Service unconfigured(logging::Logger(), {}, {});
  EXPECT_EQ(unconfigured.SendLogs(ctx::Context::Background(), "d", {}).error(),
            "support log endpoint not configured");
  EXPECT_EQ(unconfigured.PostCrash(ctx::Context::Background(), "d", {}).error(),
            "crash endpoint not configured");

  // Nothing listens on a port we bound and closed.
  int closed_port;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    closed_port = ntohs(addr.sin_port);
    ::close(fd);
  }
  config::CrashSection crash{"u", "p", "http://127.0.0.1:" + std::to_string(closed_port) + "/x"};
  Service service(logging::Logger(sink_, logging::Level::kDebug), {}, crash);
  EXPECT_FALSE(service.PostCrash(ctx::Context::Background(), "d", {}));
  EXPECT_EQ(sink_->Find("upload failed").size(), 1u);

  ctx::Scope cancelled(ctx::Context::Background());
  cancelled.Cancel();
  EXPECT_FALSE(MakeService().PostCrash(cancelled.context(), "d", {}));
}

// Uploads over https to stand-ins whose certificates come from the test's
// own authorities; the client trusts one of them through its CA file.
class HttpsSupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_ && other_ca_);
    ASSERT_FALSE(caFile_.path().empty());
  }

  Service MakeService(const std::string& base_url, std::chrono::milliseconds limit = 120s) {
    config::SupportSection support{"supportuser", "s3cret!pass", base_url + "/v2/logs/kestru"};
    config::CrashSection crash{"crashuser", "crashpass", base_url + "/v2/phd/kestru/ds/crashcan"};
    return Service(logging::Logger(sink_, logging::Level::kDebug), support, crash, limit,
                   caFile_.path());
  }

  std::expected<httpstest::TestCa, std::string> ca_ = httpstest::TestCa::Create("support test CA");
  std::expected<httpstest::TestCa, std::string> other_ca_ = httpstest::TestCa::Create("another CA");
  httpstest::CertFile caFile_{*ca_};
  std::shared_ptr<logging::MemorySink> sink_ = std::make_shared<logging::MemorySink>();
};

TEST_F(HttpsSupportTest, UploadsReachATrustedServer) {
  std::mutex mu;
  std::vector<httplib::Request> received;
  auto server = httpstest::HttpsStandIn::Start(
      *ca_, [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        received.push_back(req);
        res.status = 200;
      });
  ASSERT_TRUE(server) << server.error();
  auto service = MakeService((*server)->Url(""));
  ASSERT_TRUE(service.SendLogs(ctx::Context::Background(), "dev-1", {}));
  ASSERT_TRUE(service.PostCrash(ctx::Context::Background(), "dev-1", {"last line"}));

  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].path, "/v2/logs/kestru");
  EXPECT_EQ(received[0].get_header_value("Authorization"),
            "Basic " + Base64("supportuser:s3cret!pass"));
  EXPECT_EQ(received[0].get_file_value("deviceID").content, "dev-1");
  EXPECT_EQ(received[1].path, "/v2/phd/kestru/ds/crashcan");
  EXPECT_EQ(received[1].body, R"({"deviceID":"dev-1","lines":["last line"]})");
}

TEST_F(HttpsSupportTest, ServerWithAForeignCertificateIsRefused) {
  auto foreign = httpstest::HttpsStandIn::Start(
      *other_ca_, [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  ASSERT_TRUE(foreign) << foreign.error();
  auto service = MakeService((*foreign)->Url(""));
  EXPECT_FALSE(service.SendLogs(ctx::Context::Background(), "dev", {}));
  EXPECT_FALSE(service.PostCrash(ctx::Context::Background(), "dev", {"x"}));
  EXPECT_EQ((*foreign)->requests(), 0);
  EXPECT_EQ(sink_->Find("upload failed").size(), 2u);
}

TEST_F(HttpsSupportTest, UploadEndsAtItsTimeLimitWhenTheServerNeverAnswers) {
  auto silent = httpstest::HttpsStandIn::StartSilent(*ca_);
  ASSERT_TRUE(silent) << silent.error();
  auto service = MakeService((*silent)->Url(""), 300ms);
  const auto sent = service.SendLogs(ctx::Context::Background(), "dev", {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Timeout was reached");
  // The request itself got through; only the answer never came.
  EXPECT_EQ((*silent)->requests(), 1);
  const auto failed = sink_->Find("upload failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*logging::AttrValue(failed[0], "what"), "support logs");
}

}  // namespace
}  // namespace kestru::support
