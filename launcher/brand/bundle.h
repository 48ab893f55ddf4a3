#pragma once

// The brand bundle: the files of launcher/assets, built into the program.
// Files are looked up by base name; a name that matches no file exactly falls
// back to the first file whose name equals it without regard to letter case.

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestru::brand {

struct Asset {
  std::string_view name;
  std::string_view bytes;
};

// A read-only view over a table of assets; the table must outlive it.
class Bundle {
 public:
  explicit Bundle(std::span<const Asset> assets) : assets_(assets) {}

  // The bytes of the file `name`, or nullopt when the bundle has none.
  std::optional<std::string_view> Read(std::string_view name) const;
  // Every file name, sorted.
  std::vector<std::string_view> Names() const;

 private:
  std::span<const Asset> assets_;
};

// The tray mode of the plain icon; a mode whose icon is missing shows it.
inline constexpr int kNormalTrayMode = 0;
// The tray icon of each tray mode, in mode order.
inline constexpr std::array<std::string_view, 11> kTrayIconFiles = {"tray.ico",
                                                                    "tray-learning.ico",
                                                                    "tray-connected.ico",
                                                                    "tray-disconnected.ico",
                                                                    "tray-nointernet.ico",
                                                                    "tray-update.ico",
                                                                    "tray-error.ico",
                                                                    "tray-warning.ico",
                                                                    "tray-information.ico",
                                                                    "tray-needaction.ico",
                                                                    "tray-attention.ico"};

// The bundle built into this program.
const Bundle& Embedded();

// Shorthands for Embedded().Read / Embedded().Names.
std::optional<std::string_view> Read(std::string_view name);
std::vector<std::string_view> Names();

}  // namespace kestru::brand
