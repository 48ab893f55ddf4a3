#include "launcher/internal/support/support.h"

#include <arpa/inet.h>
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
#include "launcher/internal/text/base64.h"

namespace kestru::support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback endpoint that records the last request and answers a set status.
class Endpoint {
 public:
  Endpoint() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      last_ = req;
      res.status = status_;
      res.set_content(std::string(100000, 'x'), "text/plain");  // must be read and discarded
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Endpoint() {
    server_.stop();
    thread_.join();
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void SetStatus(int status) { status_ = status; }
  httplib::Request Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  httplib::Request last_;
  int status_ = 200;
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

// Uploads use the environment's proxy like the user's other programs; a
// loopback endpoint is always reached directly. (A name under "localhost"
// never leaves the machine, even if the proxy were not used.)
TEST_F(SupportTest, EnvironmentProxyIsUsedExceptForLoopback) {
  Endpoint proxy;
  ::setenv("http_proxy", proxy.Url("").c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  config::SupportSection via_proxy{"u", "p", "http://uploads.localhost/v2/logs/kestru"};
  Service remote(logging::Logger(sink_, logging::Level::kDebug), via_proxy, {});
  const auto sent = remote.SendLogs(ctx::Context::Background(), "dev", {});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(proxy.Last().target, "http://uploads.localhost/v2/logs/kestru");

  auto local = MakeService();
  ASSERT_TRUE(local.PostCrash(ctx::Context::Background(), "dev", {"x"}));
  EXPECT_EQ(endpoint_.Last().path, "/v2/phd/kestru/ds/crashcan");
  EXPECT_EQ(proxy.Last().target, "http://uploads.localhost/v2/logs/kestru");
  ::unsetenv("http_proxy");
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
