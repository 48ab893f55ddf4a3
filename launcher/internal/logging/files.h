#pragma once

// Log file names, retention and the choice of files for a support upload.
//
// A run's files are named <brand>_<YYYYMMDD_hhmmss UTC>_<ms>[_<roll>].<ext>,
// for example Kestru_20250314_071502_047.mlg and, after one rotation,
// Kestru_20250314_071502_047_001.mlg. The date field is what retention and
// selection read back.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestru::logging {

// The brand with every Unicode white-space character removed, case kept.
std::string BrandPrefix(std::string_view brand);

// "<BrandPrefix>_YYYYMMDD_hhmmss_mmm" for `time` in UTC.
std::string FileStem(std::string_view brand, std::chrono::system_clock::time_point time);

// The date in the second "_"-separated field of `name` (extension removed)
// as local midnight; nullopt when there is no such field or it is not
// exactly a real YYYYMMDD date.
std::optional<std::chrono::system_clock::time_point> FileTimestamp(std::string_view name);

// Deletes the brand's .log, .mlg and .xl* files in `dir` whose name date is
// more than `max_age` before `now`, with any ".mlg.tmp" left by an
// interrupted flush. Files without a readable date and other files are kept;
// every error is ignored.
void DeleteOld(const std::string& dir, std::string_view brand,
               std::chrono::system_clock::duration max_age,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The newest file of each source (this brand's launcher, the lqnc
// controller) and each extension (.log, .mlg, .xl*), newest by name date and
// then modification time; full paths in ascending byte order. Errors give
// fewer or no paths.
std::vector<std::string> LatestFiles(const std::string& dir, std::string_view brand);

}  // namespace kestru::logging
