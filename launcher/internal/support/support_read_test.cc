// Log files whose reading fails part-way. A read error cannot be caused on
// demand on an ordinary file, so this test binary puts its own read in front
// of the C library's and fails it for one file after a number of bytes.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "launcher/internal/support/support.h"
#include "launcher/internal/testsupport/testsupport.h"

namespace {

// The file whose reads fail, by inode, and the offset from which they do.
std::atomic<ino_t> g_failing_inode = 0;
std::atomic<off_t> g_readable_bytes = 0;

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  using Fn = ssize_t (*)(int, void*, size_t);
  static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "read"));
  struct stat st {};
  const ino_t failing = g_failing_inode.load();
  if (failing != 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == failing) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const off_t readable = g_readable_bytes.load();
    if (at >= readable) {
      errno = EIO;
      return -1;
    }
    count = std::min<size_t>(count, static_cast<size_t>(readable - at));
  }
  return next(fd, buf, count);
}

namespace kestru::support {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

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
    zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    std::string content(static_cast<std::size_t>(st.size), '\0');
    zip_fread(f, content.data(), st.size);
    zip_fclose(f);
    entries[st.name] = content;
  }
  zip_close(archive);
  return entries;
}

std::string ReadArchive(const ArchiveFile& archive) {
  std::string bytes(static_cast<std::size_t>(archive.size), '\0');
  EXPECT_EQ(::pread(archive.fd.get(), bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
  return bytes;
}

class FailingReadTest : public ::testing::Test {
 protected:
  void TearDown() override { g_failing_inode = 0; }
  std::string Write(const std::string& name, const std::string& content) {
    const auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  void FailReadsOf(const std::string& path, off_t after) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    g_readable_bytes = after;
    g_failing_inode = st.st_ino;
  }

  testsupport::TempDir tmp_{"support_read_test"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(FailingReadTest, FileFailingPartWayIsReportedAndKeepsWhatWasRead) {
  // Text made of numbered lines, so that a wrong cut shows.
  std::string content;
  for (int i = 0; content.size() < 100000; ++i) content += "line " + std::to_string(i) + "\r\n";
  struct Case {
    const char* name;
    off_t readable;
  };
  const Case cases[] = {
      {"inside the first block", 1000},
      {"after several blocks", 50000},
      {"at the first read", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto broken = Write("Kestru_20250101_000000_000.log", content);
    const auto whole = Write("lqnc_20250101.log", "controller log");
    FailReadsOf(broken, c.readable);
    std::vector<std::pair<std::string, std::string>> skipped;
    auto archive = BuildArchive({broken, whole}, [&](const SkippedFile& file) {
      skipped.emplace_back(file.path, file.error);
    });
    g_failing_inode = 0;
    ASSERT_TRUE(archive) << archive.error();

    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].first, broken);
    EXPECT_THAT(skipped[0].second, HasSubstr("Input/output error"));
    const auto entries = Unzip(ReadArchive(*archive));
    EXPECT_EQ(entries.at("lqnc_20250101.log"), "controller log");
    // The file opened, so its entry stays, with the part read before the failure.
    const auto kept = entries.find("Kestru_20250101_000000_000.log");
    ASSERT_NE(kept, entries.end());
    EXPECT_EQ(kept->second, content.substr(0, static_cast<std::size_t>(c.readable)));
  }
}

}  // namespace
}  // namespace kestru::support
