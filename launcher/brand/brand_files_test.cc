// The brand bundle as the launcher uses it: every file the launcher asks for
// by name is there, the icons load through the window layer's ICO reader and
// every image in them decodes at its stated size, and the internal pages
// reach their stylesheets and everything those refer to.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/brand/bundle.h"
#include "launcher/brand/png_test_support.h"
#include "launcher/internal/i18n/catalog.h"
#include "launcher/internal/pages/pages.h"
#include "launcher/internal/win/icon.h"

namespace kestru::brand {
namespace {

constexpr std::array<int, 4> kIconSizes = {16, 32, 48, 256};

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint32_t LE(std::string_view d, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(d[at + i]);
  return v;
}

using testing::DecodePng;
using testing::Image;

// A 32-bit icon bitmap: header, BGRA rows bottom-up, 1-bit mask.
std::expected<Image, std::string> DecodeIconBitmap(std::string_view dib) {
  if (dib.size() < 40 || LE(dib, 0, 4) != 40) return std::unexpected("no bitmap header");
  Image image;
  image.width = static_cast<int>(LE(dib, 4, 4));
  const int doubled = static_cast<int>(LE(dib, 8, 4));
  if (image.width <= 0 || doubled <= 0 || doubled % 2 != 0) return std::unexpected("bad size");
  image.height = doubled / 2;
  if (LE(dib, 12, 2) != 1 || LE(dib, 14, 2) != 32 || LE(dib, 16, 4) != 0) {
    return std::unexpected("not an uncompressed 32-bit bitmap");
  }
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  const std::size_t maskStride = (static_cast<std::size_t>(image.width) + 31) / 32 * 4;
  if (dib.size() != 40 + (stride + maskStride) * image.height) {
    return std::unexpected("bitmap data has the wrong length");
  }
  image.rgba.resize(stride * image.height);
  for (int y = 0; y < image.height; ++y) {
    const std::size_t row = 40 + (image.height - 1 - y) * stride;
    for (int x = 0; x < image.width; ++x) {
      const std::size_t p = row + x * 4;
      std::uint8_t* out = &image.rgba[y * stride + x * 4];
      out[0] = static_cast<std::uint8_t>(dib[p + 2]);
      out[1] = static_cast<std::uint8_t>(dib[p + 1]);
      out[2] = static_cast<std::uint8_t>(dib[p]);
      out[3] = static_cast<std::uint8_t>(dib[p + 3]);
    }
  }
  return image;
}

struct IconEntry {
  int width = 0;
  int height = 0;
  std::string_view bytes;
};

std::vector<IconEntry> Entries(std::string_view ico) {
  std::vector<IconEntry> entries;
  const std::size_t count = LE(ico, 4, 2);
  for (std::size_t i = 0; i < count && 6 + 16 * (i + 1) <= ico.size(); ++i) {
    const std::size_t e = 6 + 16 * i;
    const std::size_t length = LE(ico, e + 8, 4), offset = LE(ico, e + 12, 4);
    if (offset > ico.size() || length > ico.size() - offset) continue;
    const auto side = [](std::uint32_t v) { return v == 0 ? 256 : static_cast<int>(v); };
    entries.push_back({side(LE(ico, e, 1)), side(LE(ico, e + 1, 1)), ico.substr(offset, length)});
  }
  return entries;
}

std::expected<Image, std::string> DecodeEntry(std::string_view bytes) {
  return bytes.starts_with("\x89PNG") ? DecodePng(bytes) : DecodeIconBitmap(bytes);
}

std::vector<std::string_view> IconFiles() {
  std::vector<std::string_view> files{"app.ico"};
  files.insert(files.end(), kTrayIconFiles.begin(), kTrayIconFiles.end());
  return files;
}

TEST(BrandFilesTest, EveryFileTheLauncherAsksForIsInTheBundle) {
  std::vector<std::string_view> names = IconFiles();
  for (std::string_view name : {"appsettings.json", "ui.json", "AppMessages.resx",
                                "splashscreen.png", "WaitingHtmlStyle.css", "ErrorHtmlStyle.css"}) {
    names.push_back(name);
  }
  for (std::string_view name : names) {
    const auto bytes = Read(name);
    ASSERT_TRUE(bytes.has_value()) << name;
    EXPECT_FALSE(bytes->empty()) << name;
  }
}

// Each icon offers every size the desktop asks for, the window layer picks
// the exact one, and every image in it decodes to its stated size and draws
// something.
TEST(BrandFilesTest, IconsLoadAndEveryImageDecodes) {
  for (std::string_view name : IconFiles()) {
    SCOPED_TRACE(name);
    const auto ico = Read(name);
    ASSERT_TRUE(ico.has_value());
    std::set<int> sizes;
    for (const IconEntry& entry : Entries(*ico)) {
      SCOPED_TRACE(entry.width);
      EXPECT_EQ(entry.width, entry.height);
      sizes.insert(entry.width);
      const auto image = DecodeEntry(entry.bytes);
      ASSERT_TRUE(image.has_value()) << image.error();
      EXPECT_EQ(image->width, entry.width);
      EXPECT_EQ(image->height, entry.height);
      EXPECT_GT(image->OpaquePixels(), entry.width * entry.height / 8);
    }
    EXPECT_EQ(sizes, std::set<int>(kIconSizes.begin(), kIconSizes.end()));
    for (int size : kIconSizes) {
      const win::Icon icon = win::IconFromICO(Bytes(*ico), size);
      ASSERT_NE(icon, nullptr) << size;
      EXPECT_EQ(icon->SourceWidth, size);
      EXPECT_EQ(icon->BitCount, 32);
    }
  }
}

// The tray shows the small image; each state must look different there.
TEST(BrandFilesTest, TrayStatesDifferAtTheSmallIconSize) {
  std::set<std::vector<std::uint8_t>> seen;
  for (std::string_view name : kTrayIconFiles) {
    const win::Icon icon = win::IconFromICO(Bytes(Read(name).value_or("")), win::kSmallIconSize);
    ASSERT_NE(icon, nullptr) << name;
    EXPECT_TRUE(seen.insert(icon->Data).second) << name << " looks like another state";
  }
  const win::Icon app = win::IconFromICO(Bytes(Read("app.ico").value_or("")), win::kSmallIconSize);
  ASSERT_NE(app, nullptr);
  EXPECT_FALSE(seen.contains(app->Data)) << "the application icon doubles as a tray state";
}

TEST(BrandFilesTest, SplashImageDecodesAndFitsTheSmallestWindow) {
  const auto splash = Read("splashscreen.png");
  ASSERT_TRUE(splash.has_value());
  const auto image = DecodePng(*splash);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 960);
  EXPECT_EQ(image->height, 540);
  // The launcher's smallest window is 1024 x 768: the splash needs no scaling.
  EXPECT_EQ(image->OpaquePixels(), 960 * 540);
}

// What a stylesheet loads: the targets of its url(...) references.
std::vector<std::string> UrlsIn(std::string_view css) {
  std::vector<std::string> urls;
  for (std::size_t at = css.find("url("); at != std::string_view::npos;
       at = css.find("url(", at + 4)) {
    const std::size_t end = css.find(')', at);
    if (end == std::string_view::npos) break;
    std::string_view target = css.substr(at + 4, end - at - 4);
    if (target.size() >= 2 && (target.front() == '"' || target.front() == '\'')) {
      target = target.substr(1, target.size() - 2);
    }
    urls.emplace_back(target);
  }
  return urls;
}

TEST(BrandFilesTest, InternalPagesReachTheirStylesheetsAndImages) {
  const pages::BundleReader read = [](std::string_view name) { return Read(name); };
  const auto catalog = i18n::New("Kestru", {}, read);
  const pages::Renderer renderer(*catalog, "black", "Kestru", read);
  struct Case {
    std::string page;
    std::string resource;  // the brand file the page refers to
    std::string type;
  } cases[] = {
      {"/waiting.html", "/WaitingHtmlStyle.css", "text/css; charset=utf-8"},
      {"/loadingandwaiting.html?url=x", "/WaitingHtmlStyle.css", "text/css; charset=utf-8"},
      {"/error.html?kind=network", "/ErrorHtmlStyle.css", "text/css; charset=utf-8"},
      {"/error.html?kind=generic", "/ErrorHtmlStyle.css", "text/css; charset=utf-8"},
      {"/splash.html", "/splashscreen.png", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const auto page = renderer.Render(pages::Internal(c.page));
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(page->Body.find("\"" + c.resource + "\""), std::string::npos);
    const auto resource = renderer.Render(pages::Internal(c.resource));
    ASSERT_TRUE(resource.has_value()) << c.resource;
    EXPECT_EQ(resource->ContentType, c.type);
    if (!c.resource.ends_with(".css")) continue;
    const auto urls = UrlsIn(resource->Body);
    EXPECT_FALSE(urls.empty()) << "the stylesheet shows no brand image";
    for (const std::string& url : urls) {
      ASSERT_TRUE(url.starts_with("/")) << url << ": only the launcher's own files may load";
      const auto image = renderer.Render(pages::Internal(url));
      ASSERT_TRUE(image.has_value()) << url;
      EXPECT_TRUE(image->ContentType.starts_with("image/")) << url;
    }
  }
}

}  // namespace
}  // namespace kestru::brand
