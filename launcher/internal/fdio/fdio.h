#pragma once

// The one owned descriptor every unit uses, and the blocking descriptor I/O
// that the small local protocols share (the instance hand-over, the driver's
// control device): whole reads and writes that ride out EINTR, and the
// little-endian 32-bit fields of their frames; and errno values as text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kestru::fdio {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and returns close's result, for writers that must know their
  // data reached the file; 0 when nothing was open.
  int close();

 private:
  int fd_;
};

// Writes all `size` bytes to a socket (never raising SIGPIPE), a file or a
// pipe; false on an error or a closed peer.
bool WriteAll(int fd, const void* data, std::size_t size);
// Receives exactly `size` bytes; false on an error or an early end.
bool ReadAll(int fd, void* data, std::size_t size);

void PutU32Le(std::string& out, std::uint32_t v);
std::uint32_t GetU32Le(const void* p);

// An errno value in the C library's words ("No such file or directory"),
// the text every error message of ours gives for a failed system call.
std::string ErrnoText(int err);
// "<what>: <the errno's words>", for messages that name the failed step.
std::string ErrnoText(std::string_view what, int err);

}  // namespace kestru::fdio
