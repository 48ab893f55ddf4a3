#include "launcher/internal/nettest/directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "launcher/internal/httpstest/stand_in.h"
#include "launcher/internal/httpstest/test_ca.h"
#include "launcher/internal/nettest/pathtool.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace kestru::nettest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr const char* kDoc = R"({
  "fra-1": {"id": "FRA1", "address": "198.51.100.7", "address_ipv6": "2001:db8::7"},
  "v6only": {"id": "", "address": "2001:db8::9"},
  "broken": {"id": "brk", "address": "not-an-ip"},
  "nyc": {"address": "203.0.113.40"}
})";

TEST(DecodeDirectoryTest, NamesAndIdsOfNodesWithAnIpv4Address) {
  const auto nodes = decodeDirectory(kDoc);
  ASSERT_TRUE(nodes.has_value()) << nodes.error();
  EXPECT_EQ(nodes->size(), 3u);
  EXPECT_EQ(nodes->at("fra-1").String(), "198.51.100.7");
  EXPECT_EQ(nodes->at("fra1").String(), "198.51.100.7");  // the id, lower-cased
  EXPECT_EQ(nodes->at("nyc").String(), "203.0.113.40");
  EXPECT_FALSE(nodes->contains("v6only"));
  EXPECT_FALSE(nodes->contains("broken"));
  EXPECT_FALSE(nodes->contains("brk"));
}

TEST(DecodeDirectoryTest, DocumentsThatGiveNoDirectory) {
  struct Case {
    const char* body;
    const char* error;  // a part of the error text
  } cases[] = {
      {"", "parse error"},
      {"<html>busy</html>", "parse error"},
      {R"({"a": {"address": "198.51.100.1"})", "parse error"},  // cut short
      {"[]", "directory document is array"},
      {"{}", "empty directory"},
      {R"({"a": {"address": "2001:db8::1"}})", "empty directory"},
      {R"({"a": "198.51.100.1"})", "node \"a\" is string"},
      {R"({"a": {"address": 5}})", "node \"a\": address is not a string"},
      {R"({"a": {"address": "198.51.100.1", "id": []}})", "node \"a\": id is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto nodes = decodeDirectory(c.body);
    ASSERT_FALSE(nodes.has_value());
    EXPECT_THAT(nodes.error(), HasSubstr(c.error));
  }
}

TEST(DecodeDirectoryTest, MemberNamesInAnyCase) {
  const auto nodes = decodeDirectory(R"({"X": {"ID": "Y", "Address": "198.51.100.3"}})");
  ASSERT_TRUE(nodes.has_value()) << nodes.error();
  EXPECT_EQ(nodes->at("x").String(), "198.51.100.3");
  EXPECT_EQ(nodes->at("y").String(), "198.51.100.3");
}

TEST(LookupCodeTest, CodeFollowsTheKindOfError) {
  EXPECT_EQ(lookupCode("LQN directory unavailable: HTTP 500"), 24006);
  EXPECT_EQ(lookupCode("unknown LQN \"abc\""), 24003);
  EXPECT_EQ(lookupCode("bad port in a:0"), 24000);
  EXPECT_EQ(lookupCode("not an IP address or LQN ShortName: a.b"), 24000);
}

// Answers from a script of bodies or errors, counting fetches.
class ScriptedSource final : public DirectorySource {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<std::expected<std::string, std::string>> answers;
    std::atomic<int> fetches{0};
    std::chrono::milliseconds delay{0};
  };
  explicit ScriptedSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::expected<std::string, std::string> Get(const ctx::Context&) override {
    const int n = shared_->fetches.fetch_add(1);
    std::this_thread::sleep_for(shared_->delay);
    std::lock_guard lock(shared_->mu);
    const auto& answers = shared_->answers;
    return answers[std::min<std::size_t>(n, answers.size() - 1)];
  }

 private:
  std::shared_ptr<Shared> shared_;
};

struct DirectoryFixture {
  std::shared_ptr<ScriptedSource::Shared> source = std::make_shared<ScriptedSource::Shared>();
  NodeDirectory::Clock::time_point now = NodeDirectory::Clock::time_point{} + 24h;
  NodeDirectory directory{std::make_unique<ScriptedSource>(source), [this] { return now; }};

  std::expected<IpAddress, std::string> lookup(std::string_view name) {
    return directory.Lookup(ctx::Context::Background(), name);
  }
};

TEST(NodeDirectoryTest, FetchedOnceThenAgainAfterTenMinutes) {
  DirectoryFixture f;
  f.source->answers = {std::string(kDoc), std::string(R"({"fra-1": {"address": "198.51.100.8"}})")};
  ASSERT_EQ(f.lookup("FRA-1").value().String(), "198.51.100.7");
  f.now += 9min;
  EXPECT_EQ(f.lookup("fra1").value().String(), "198.51.100.7");
  EXPECT_EQ(f.source->fetches, 1);
  f.now += 2min;  // 11 minutes after the fetch
  EXPECT_EQ(f.lookup("fra-1").value().String(), "198.51.100.8");
  EXPECT_EQ(f.source->fetches, 2);
}

TEST(NodeDirectoryTest, FailedRefreshKeepsTheOldCopyAndTriesAgainNextTime) {
  DirectoryFixture f;
  f.source->answers = {std::string(kDoc), std::unexpected("HTTP 503"), std::string("{oops"),
                       std::string(R"({"new": {"address": "198.51.100.9"}})")};
  ASSERT_TRUE(f.lookup("nyc").has_value());
  f.now += 11min;
  EXPECT_EQ(f.lookup("nyc").value().String(), "203.0.113.40");
  EXPECT_EQ(f.lookup("fra-1").value().String(), "198.51.100.7");
  EXPECT_EQ(f.source->fetches, 3);  // each lookup after a failure tries again
  EXPECT_EQ(f.lookup("new").value().String(), "198.51.100.9");
  EXPECT_EQ(f.source->fetches, 4);
  EXPECT_EQ(f.lookup("nyc").error(), "unknown LQN \"nyc\"");
}

TEST(NodeDirectoryTest, ErrorsOfALookup) {
  DirectoryFixture f;
  f.source->answers = {std::unexpected("HTTP 404"), std::string(kDoc)};
  const auto first = f.lookup("fra-1");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "LQN directory unavailable: HTTP 404");
  EXPECT_EQ(lookupCode(first.error()), 24006);
  const auto unknown = f.lookup("Nowhere");
  ASSERT_FALSE(unknown.has_value());
  // As the caller wrote it, quoted.
  EXPECT_EQ(unknown.error(), "unknown LQN \"Nowhere\"");
  EXPECT_EQ(lookupCode(unknown.error()), 24003);
  EXPECT_EQ(f.lookup("v6only").error(), "unknown LQN \"v6only\"");
}

TEST(NodeDirectoryTest, ConcurrentLookupsShareOneFetch) {
  DirectoryFixture f;
  f.source->answers = {std::string(kDoc)};
  f.source->delay = 100ms;
  std::vector<std::jthread> lookups;
  std::atomic<int> found{0};
  for (int i = 0; i < 6; ++i) {
    lookups.emplace_back([&] {
      if (f.lookup("nyc")) ++found;
    });
  }
  lookups.clear();
  EXPECT_EQ(found, 6);
  EXPECT_EQ(f.source->fetches, 1);
}

// ---- The path-tool client against an HTTPS stand-in ------------------------

using testsupport::TempDir;

class PathToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in is on loopback; a proxy from the environment must not
    // take these requests elsewhere.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    auto ca = httpstest::TestCa::Create("directory test authority");
    ASSERT_TRUE(ca.has_value()) << ca.error();
    ca_.emplace(std::move(*ca));
    auto client = ca_->IssueClient("launcher");
    ASSERT_TRUE(client.has_value()) << client.error();
    certFile_ = dir_.Write("client.pem", httpstest::CertPem(client->cert.get()));
    keyFile_ = dir_.Write("client.key", httpstest::KeyPem(client->key.get()));
    caFile_ = dir_.Write("ca.pem", ca_->CertPem());
  }

  // A stand-in that asks for a client certificate of the test's authority.
  std::unique_ptr<httpstest::HttpsStandIn> Serve(httpstest::HttpsStandIn::Handler handler) {
    auto server = httpstest::HttpsStandIn::StartRequiringClientCert(*ca_, std::move(handler));
    EXPECT_TRUE(server.has_value()) << server.error();
    return server ? std::move(*server) : nullptr;
  }

  PathToolSettings Settings(const std::string& url) const {
    return {url, certFile_, keyFile_, caFile_};
  }

  TempDir dir_;
  std::optional<httpstest::TestCa> ca_;
  std::string certFile_, keyFile_, caFile_;
};

TEST_F(PathToolTest, FetchesTheDocumentWithTheClientCertificate) {
  std::string path;
  auto server = Serve([&](const httplib::Request& req, httplib::Response& res) {
    path = req.path;
    res.set_content(kDoc, "application/json");
  });
  ASSERT_NE(server, nullptr);
  NodeDirectory directory(pathtoolClient(Settings(server->Url("/api/proxy/"))));
  const auto ip = directory.Lookup(ctx::Context::Background(), "fra-1");
  ASSERT_TRUE(ip.has_value()) << ip.error();
  EXPECT_EQ(ip->String(), "198.51.100.7");
  EXPECT_EQ(path, "/api/proxy/");
}

TEST_F(PathToolTest, WhatMakesTheDirectoryUnavailable) {
  const std::string big(kMaxDirectoryBytes + 1, ' ');
  struct Case {
    const char* name;
    int status;
    const std::string* body;
    bool withCert;
    const char* error;  // a part of the lookup's error
  };
  const std::string doc = kDoc;
  const std::string notJson = "<html>maintenance</html>";
  const Case cases[] = {
      {"status other than 200", 503, &doc, true, "LQN directory unavailable: HTTP 503"},
      {"body over 4 MiB", 200, &big, true,
       "LQN directory unavailable: directory larger than 4 MiB"},
      {"body not JSON", 200, &notJson, true,
       "LQN directory unavailable: [json.exception.parse_error"},
      {"no client certificate", 200, &doc, false, "LQN directory unavailable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Serve([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(*c.body, "application/json");
    });
    ASSERT_NE(server, nullptr);
    auto settings = Settings(server->Url("/api/proxy/"));
    if (!c.withCert) settings.certFile.clear();
    NodeDirectory directory(pathtoolClient(settings));
    const auto ip = directory.Lookup(ctx::Context::Background(), "fra-1");
    ASSERT_FALSE(ip.has_value());
    EXPECT_THAT(ip.error(), StartsWith(c.error));
    EXPECT_EQ(server->requests(), c.withCert ? 1 : 0);
  }
}

TEST_F(PathToolTest, KeyThatDoesNotMatchLeavesTheCertificateOut) {
  auto other = ca_->IssueClient("other");
  ASSERT_TRUE(other.has_value());
  auto server = Serve([](const httplib::Request&, httplib::Response& res) {
    res.set_content(kDoc, "application/json");
  });
  ASSERT_NE(server, nullptr);
  auto settings = Settings(server->Url("/api/proxy/"));
  settings.keyFile = dir_.Write("other.key", httpstest::KeyPem(other->key.get()));
  NodeDirectory directory(pathtoolClient(settings));
  const auto ip = directory.Lookup(ctx::Context::Background(), "fra-1");
  ASSERT_FALSE(ip.has_value());  // the stand-in insists on a certificate
  EXPECT_EQ(server->requests(), 0);
}

TEST_F(PathToolTest, ServerOfAnotherAuthorityIsNotTrusted) {
  auto server = Serve([](const httplib::Request&, httplib::Response& res) {
    res.set_content(kDoc, "application/json");
  });
  ASSERT_NE(server, nullptr);
  auto stranger = httpstest::TestCa::Create("stranger");
  ASSERT_TRUE(stranger.has_value());
  auto settings = Settings(server->Url("/api/proxy/"));
  settings.caFile = dir_.Write("stranger.pem", stranger->CertPem());
  NodeDirectory directory(pathtoolClient(settings));
  const auto ip = directory.Lookup(ctx::Context::Background(), "fra-1");
  ASSERT_FALSE(ip.has_value());
  EXPECT_THAT(ip.error(), StartsWith("LQN directory unavailable: "));
  EXPECT_EQ(server->requests(), 0);
}

}  // namespace
}  // namespace kestru::nettest
