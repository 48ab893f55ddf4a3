#include "launcher/internal/i18n/catalog.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <pugixml.hpp>

#include "launcher/brand/bundle.h"
#include "launcher/internal/text/text.h"

namespace kestru::i18n {
namespace {

constexpr std::string_view kAppNamePlaceholder = "{AppName}";

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Concatenated character data of an element (text and CDATA children).
std::string TextOf(const pugi::xml_node& element) {
  std::string out;
  for (const auto& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    }
  }
  return out;
}

}  // namespace

std::string CultureOf(std::string_view code) {
  std::string culture(code);
  std::replace(culture.begin(), culture.end(), '_', '-');
  return culture;
}

Table ParseResX(std::string_view document) {
  pugi::xml_document doc;
  // Keep a value that is nothing but blanks; line ends are normalised to LF
  // as XML requires, so only an escaped CR survives as CR.
  const auto parsed = doc.load_buffer(document.data(), document.size(),
                                      pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!parsed) return {};
  Table table;
  for (const auto& data : doc.document_element().children("data")) {
    if (!std::string_view(data.attribute("type").value()).empty()) continue;
    table[data.attribute("name").value()] = TextOf(data.child("value"));
  }
  return table;
}

const Table& BuiltinTexts() {
  static const Table texts = {
      {"ErrorGenericLine1", "{AppName} has encountered an error."},
      {"ErrorGenericLine2",
       "Please click the button below to restart the application. If the problem persists please "
       "{link[UrlSupport]contact support}."},
      {"ErrorHeaderLine", ""},
      {"ErrorUrlNotFoundLine1", "There seems to be a problem with your internet connection."},
      {"ErrorUrlNotFoundLine2", "Please reconnect then try re-launching {AppName}."},
      {"ExitDialogConnected", "Exiting will disconnect you from the current game"},
      {"ExitDialogDisconnected", "Games will no longer be optimized if you exit {AppName}"},
      {"ExitDialogTitle", "Are you sure you want to exit {AppName}?"},
      {"RestartButton", "Restart"},
      {"TrayMenuExit", "Exit"},
      {"TrayMenuOpen", "Open {AppName}"},
      {"TrayMenuRestart", "Restart"},
  };
  return texts;
}

Catalog::Catalog(std::string app_name, Links links, const BundleReader& read)
    : appName_(std::move(app_name)), links_(std::move(links)) {
  Table neutral = BuiltinTexts();
  if (auto file = read("AppMessages.resx")) {
    for (auto& [key, text] : ParseResX(*file)) neutral[key] = std::move(text);
  }
  tables_.emplace("", std::move(neutral));
  for (std::string_view code : kLanguages) {
    const std::string culture = CultureOf(code);
    if (auto file = read("AppMessages." + culture + ".resx")) {
      tables_.insert_or_assign(culture, ParseResX(*file));
    }
  }
}

bool Catalog::SetLanguage(std::string_view code) {
  const bool supported = std::find(kLanguages.begin(), kLanguages.end(), code) != kLanguages.end();
  std::unique_lock lock(mu_);
  culture_ = supported ? CultureOf(code) : std::string();
  return supported;
}

std::string Catalog::Culture() const {
  std::shared_lock lock(mu_);
  return culture_;
}

std::string Catalog::Raw(std::string_view key) const {
  const std::string culture = Culture();
  const auto lookup = [&](std::string_view name) -> const std::string* {
    const auto table = tables_.find(name);
    if (table == tables_.end()) return nullptr;
    const auto text = table->second.find(key);
    return text == table->second.end() ? nullptr : &text->second;
  };
  if (!culture.empty()) {
    if (const auto* text = lookup(culture)) return *text;
    if (const auto dash = culture.find('-'); dash != std::string::npos && dash > 0) {
      if (const auto* text = lookup(std::string_view(culture).substr(0, dash))) return *text;
    }
  }
  const auto* text = lookup("");
  return text ? *text : std::string();
}

std::string Catalog::Text(std::string_view key) const {
  std::string text = Raw(key);
  ReplaceAll(text, kAppNamePlaceholder, appName_);
  return text;
}

std::string Catalog::HTML(std::string_view key) const {
  std::string text = Text(key);
  ReplaceAll(text, "\r\n", "<br/>\r\n");
  return ExpandLinks(text);
}

std::string Catalog::ExpandLinks(std::string_view text) const {
  // "." stops at a line feed, and \w is ASCII letters, digits and "_".
  static const RE2 kLink(R"(\{link\[(\w+)\](.*?)\})");
  std::string out;
  std::size_t pos = 0;
  re2::StringPiece match[3];
  while (pos < text.size() &&
         kLink.Match(text, pos, text.size(), RE2::UNANCHORED, match, std::size(match))) {
    const auto start = static_cast<std::size_t>(match[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    const std::string_view name(match[1].data(), match[1].size());
    const std::string_view label(match[2].data(), match[2].size());
    const auto link = std::find_if(links_.begin(), links_.end(),
                                   [&](const auto& kv) { return text::EqualFold(kv.first, name); });
    if (link == links_.end()) {
      out += "[Error formatting link ";
      out += name;
      out += "]";
    } else {
      std::string expanded = link->second;
      if (const auto slot = expanded.find("{0}"); slot != std::string::npos) {
        expanded.replace(slot, 3, label);
      }
      out += expanded;
    }
    pos = start + match[0].size();
  }
  out.append(text.substr(pos));
  return out;
}

std::unique_ptr<Catalog> New(std::string app_name, Links links) {
  return New(std::move(app_name), std::move(links),
             [](std::string_view name) { return brand::Read(name); });
}

std::unique_ptr<Catalog> New(std::string app_name, Links links, const BundleReader& read) {
  return std::make_unique<Catalog>(std::move(app_name), std::move(links), read);
}

}  // namespace kestru::i18n
