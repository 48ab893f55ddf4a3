#pragma once

// The launcher's own pages (splash, loading, waiting, error) and the brand
// files, served from memory under the internal pages origin.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/internal/config/config.h"

namespace kestru::i18n {
class Catalog;
}

namespace kestru::pages {

// A reserved host name that can never resolve, so nothing under it can
// reach the network even if an interception failed.
inline constexpr std::string_view kInternalOrigin = "https://kestru.invalid";

struct Page {
  std::string Body;
  std::string ContentType;
};

// Reads a brand file by name; nullopt when the bundle has none.
using BundleReader = std::function<std::optional<std::string_view>(std::string_view name)>;

class Renderer {
 public:
  // `messages` must outlive the renderer.
  Renderer(const i18n::Catalog& messages, std::string background, std::string title,
           BundleReader read);

  // The resource for an address under the internal origin, or nullopt (404).
  std::optional<Page> Render(std::string_view url) const;

  std::string Splash() const;
  std::string Loading(std::string_view address) const;
  std::string Waiting(std::string_view address) const;
  std::string ErrorPage(std::string_view kind) const;

 private:
  const i18n::Catalog& messages_;
  std::string background_;
  std::string title_;
  BundleReader read_;
};

// HTML text escaping of & < > " '.
std::string EscapeHTML(std::string_view text);

// Content type for a file name by its extension; "application/octet-stream"
// when unknown.
std::string ContentTypeOf(std::string_view name);

// Translates a custom-protocol URL into the address to open, or empty when it
// is not acceptable.
std::string ProcessURL(std::string_view raw, const config::Config& cfg);

// The internal address of a page path with query ("/loading.html?url=...").
std::string Internal(std::string_view path_and_query);
// "/loading.html?url=" + the address in query-component encoding.
std::string LoadingPath(std::string_view address);
// "/loadingandwaiting.html?url=" + the encoded address.
std::string LoadingAndWaitingPath(std::string_view address);
// True when `url` lies on the internal origin (compared in lower case).
bool IsInternal(std::string_view url);

}  // namespace kestru::pages
