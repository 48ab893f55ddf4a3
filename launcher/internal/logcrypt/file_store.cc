#include "launcher/internal/logcrypt/file_store.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "launcher/internal/fdio/fdio.h"

namespace kestru::logcrypt {
namespace {

using Fd = fdio::UniqueFd;

// Writes every byte of `parts`, continuing after short writes.
std::expected<void, std::string> WriteAll(int fd,
                                          std::span<const std::span<const std::uint8_t>> parts,
                                          const std::string& path) {
  std::vector<iovec> iov;
  for (const auto& part : parts) {
    if (!part.empty()) iov.push_back({const_cast<std::uint8_t*>(part.data()), part.size()});
  }
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fdio::ErrnoText("write " + path, errno));
    }
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

class AtomicFileStore : public FileStore {
 public:
  std::expected<void, std::string> Replace(
      const std::string& path, std::span<const std::span<const std::uint8_t>> parts) override {
    const std::string temp = path + ".tmp";
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected(fdio::ErrnoText("open " + temp, errno));
    auto written = WriteAll(fd.get(), parts, temp);
    // The data must be on disk before the rename makes it the file, or a
    // power loss could leave an empty file under the real name.
    if (written && ::fdatasync(fd.get()) != 0)
      written = std::unexpected(fdio::ErrnoText("sync " + temp, errno));
    if (written && fd.close() != 0)
      written = std::unexpected(fdio::ErrnoText("close " + temp, errno));
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
      written = std::unexpected(fdio::ErrnoText("rename " + temp, errno));
    }
    if (!written) ::unlink(temp.c_str());
    return written;
  }
};

}  // namespace

std::shared_ptr<FileStore> SystemFileStore() {
  static const auto store = std::make_shared<AtomicFileStore>();
  return store;
}

}  // namespace kestru::logcrypt
