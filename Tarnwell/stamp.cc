// Writes the driver file: a copy of the driver host with a version record
// appended. Used by the build.
//   tarnwell-stamp IN OUT KEY=VALUE...

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "Tarnwell/version_record.h"

int main(int argc, char** argv) {
  using namespace kestru::tarnwell;
  if (argc < 3) {
    std::cerr << "usage: tarnwell-stamp IN OUT KEY=VALUE...\n";
    return 2;
  }
  VersionValues values;
  for (int i = 3; i < argc; ++i) {
    const std::string pair = argv[i];
    const auto eq = pair.find('=');
    if (eq == std::string::npos) {
      std::cerr << "not KEY=VALUE: " << pair << "\n";
      return 2;
    }
    values.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
  }
  std::error_code ec;
  std::filesystem::copy_file(argv[1], argv[2], std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (ec) {
    std::cerr << "copy " << argv[1] << ": " << ec.message() << "\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::app);
  out << EncodeVersionRecord(values);
  if (!out.flush()) {
    std::cerr << "write " << argv[2] << " failed\n";
    return 1;
  }
  return 0;
}
