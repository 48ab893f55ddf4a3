#pragma once

// The launcher's own user-visible texts (error page, exit question, tray
// menu): a neutral table with built-in defaults and one table per supported
// language, read from the brand bundle's ResX files.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace kestru::i18n {

// key → text
using Table = std::map<std::string, std::string, std::less<>>;
// link name → template with a "{0}" for the link's text
using Links = std::map<std::string, std::string>;
// Reads a file of the brand bundle by name; nullopt when there is none.
using BundleReader = std::function<std::optional<std::string_view>(std::string_view name)>;

// The language codes SetLanguage accepts, in order.
inline constexpr std::array<std::string_view, 13> kLanguages = {
    "en", "fr", "es", "pt", "zh_Hans", "zh_Hant", "ar", "de", "ja", "ru", "th", "tr", "vi"};

// The culture of a language code: "_" becomes "-" ("zh_Hans" → "zh-Hans").
std::string CultureOf(std::string_view code);

// The texts of a ResX document: each "data" element under the root without a
// "type" maps its "name" to the text of its "value". A document that does not
// decode gives an empty table.
Table ParseResX(std::string_view document);

// The neutral texts the catalog starts from.
const Table& BuiltinTexts();

class Catalog {
 public:
  // Builds the tables from the built-in defaults and the bundle's
  // "AppMessages.resx" and "AppMessages.<culture>.resx" files. The culture
  // starts neutral.
  Catalog(std::string app_name, Links links, const BundleReader& read);
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Selects the language of a supported code (exact spelling); anything else
  // selects the neutral texts and answers false.
  bool SetLanguage(std::string_view code);
  // The current culture, empty for the neutral texts.
  std::string Culture() const;

  // The text in the current culture, falling back to its parent culture and
  // then to the neutral table; empty when no table has the key.
  std::string Raw(std::string_view key) const;
  // Raw with every "{AppName}" replaced by the application's name.
  std::string Text(std::string_view key) const;
  // Text for an HTML page: CR LF becomes "<br/>" CR LF and link markup
  // "{link[Name]text}" becomes the named link template with the text in it.
  // Nothing else is escaped.
  std::string HTML(std::string_view key) const;

 private:
  std::string ExpandLinks(std::string_view text) const;

  const std::string appName_;
  const Links links_;
  // Built once; never changed afterwards, so lookups need no lock for them.
  std::map<std::string, Table, std::less<>> tables_;  // by culture; neutral under ""

  mutable std::shared_mutex mu_;
  std::string culture_;
};

// A catalog over the brand bundle built into the program.
std::unique_ptr<Catalog> New(std::string app_name, Links links);
// A catalog over the files that `read` gives.
std::unique_ptr<Catalog> New(std::string app_name, Links links, const BundleReader& read);

}  // namespace kestru::i18n
