#include "tools/frontend/static_site.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/frontend/test_site.h"

namespace kestru::frontend {
namespace {

namespace fs = std::filesystem;

struct ResolveCase {
  std::string path;
  std::string served;  // relative to the root; empty when refused
  LookupError error = LookupError::kNotFound;
};

class ResolveRequestPathTest : public ::testing::TestWithParam<ResolveCase> {
 protected:
  static void SetUpTestSuite() { site_ = new testutil::TempSite(); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  static testutil::TempSite* site_;
};
testutil::TempSite* ResolveRequestPathTest::site_ = nullptr;

TEST_P(ResolveRequestPathTest, MapsOrRefuses) {
  const ResolveCase& c = GetParam();
  const auto result = ResolveRequestPath(site_->root(), c.path);
  if (c.served.empty()) {
    ASSERT_FALSE(result.has_value()) << c.path << " served " << result->string();
    EXPECT_EQ(result.error(), c.error) << c.path;
  } else {
    ASSERT_TRUE(result.has_value()) << c.path;
    EXPECT_EQ(*result, fs::canonical(site_->root() / c.served)) << c.path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ResolveRequestPathTest,
    ::testing::Values(ResolveCase{"/", "index.html"}, ResolveCase{"/app.js", "app.js"},
                      ResolveCase{"/sub", "sub/index.html"}, ResolveCase{"/sub/", "sub/index.html"},
                      ResolveCase{"/sub/./data.json", "sub/data.json"},
                      ResolveCase{"//app.js", "app.js"},   // not the absolute path /app.js
                      ResolveCase{"/alias.js", "app.js"},  // a link that stays inside is fine
                      ResolveCase{"/missing.js", "", LookupError::kNotFound},
                      ResolveCase{"/empty/", "", LookupError::kNotFound},
                      ResolveCase{"/app.js/", "", LookupError::kNotFound},
                      ResolveCase{"/../outside/secret.txt", "", LookupError::kForbidden},
                      ResolveCase{"/sub/../../outside/secret.txt", "", LookupError::kForbidden},
                      ResolveCase{"/sub/../app.js", "", LookupError::kForbidden},
                      ResolveCase{"/..", "", LookupError::kForbidden},
                      ResolveCase{"//etc/passwd", "", LookupError::kNotFound},
                      ResolveCase{"/leak.txt", "", LookupError::kForbidden},
                      ResolveCase{"/leakdir/secret.txt", "", LookupError::kForbidden},
                      ResolveCase{"/sub\\..\\..\\outside\\secret.txt", "", LookupError::kForbidden},
                      ResolveCase{std::string("/app.js\0.png", 12), "", LookupError::kForbidden},
                      ResolveCase{"app.js", "", LookupError::kForbidden},
                      ResolveCase{"", "", LookupError::kForbidden}));

TEST(ResolveRequestPath, MissingRootServesNothing) {
  const auto result = ResolveRequestPath("/nonexistent/kestru-frontend-root", "/index.html");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), LookupError::kNotFound);
}

TEST(ContentTypeFor, KnownExtensionsIgnoringCaseAndFallback) {
  EXPECT_EQ(ContentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("APP.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("data.json"), "application/json");
  EXPECT_EQ(ContentTypeFor("README"), "application/octet-stream");
  EXPECT_EQ(ContentTypeFor("archive.html.gz"), "application/octet-stream");
}

}  // namespace
}  // namespace kestru::frontend
