#include "tools/mlgcat/mlgcat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>

#include "launcher/internal/fdio/fdio.h"
#include "launcher/internal/logcrypt/key.h"
#include "launcher/internal/logcrypt/reader.h"
#include "launcher/internal/logcrypt/rsa.h"

namespace kestru::mlgcat {
namespace {

constexpr std::string_view kUsage =
    "usage: mlgcat -k PRIVATE_KEY FILE...\n"
    "       mlgcat --genkey PRIVATE_KEY_OUT PUBLIC_KEY_XML_OUT\n";

std::expected<std::string, std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path);
  std::string data(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::unexpected("cannot read " + path);
  return data;
}

// Writes `data` to `path` with exactly `mode`. The mode is set before the
// first byte goes in, whatever the umask or an earlier file at the path had,
// so a private key is never readable by others, not even for a moment.
std::expected<void, std::string> WriteFile(const std::string& path, const std::string& data,
                                           mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(fdio::ErrnoText("cannot write " + path, errno));
  const auto fail = [&] {
    const int err = errno;
    ::close(fd);
    return std::unexpected(fdio::ErrnoText("cannot write " + path, err));
  };
  if (::fchmod(fd, mode) != 0) return fail();
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(fdio::ErrnoText("cannot write " + path, errno));
  return {};
}

int Decrypt(const std::string& key_path, const std::vector<std::string>& files, std::ostream& out,
            std::ostream& err) {
  auto key_text = ReadFile(key_path);
  if (!key_text) {
    err << "mlgcat: " << key_text.error() << "\n";
    return 1;
  }
  auto key = logcrypt::ParsePrivateKey(*key_text);
  if (!key) {
    err << "mlgcat: " << key_path << ": " << key.error() << "\n";
    return 1;
  }
  int status = 0;
  for (const auto& path : files) {
    auto data = ReadFile(path);
    if (!data) {
      err << "mlgcat: " << data.error() << "\n";
      status = 1;
      continue;
    }
    auto file = logcrypt::DecryptFile(
        std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()), *key);
    if (!file) {
      err << "mlgcat: " << path << ": " << file.error() << "\n";
      status = 1;
      continue;
    }
    out << file->text;
  }
  out.flush();
  return status;
}

int GenerateKey(const std::string& private_path, const std::string& public_path,
                std::ostream& err) {
  auto pair = logcrypt::GenerateKeyPair(logcrypt::kKeyBits);
  if (!pair) {
    err << "mlgcat: " << pair.error() << "\n";
    return 1;
  }
  if (auto r = WriteFile(private_path, pair->privatePem, 0600); !r) {
    err << "mlgcat: " << r.error() << "\n";
    return 1;
  }
  if (auto r = WriteFile(public_path, logcrypt::PublicKeyXML(pair->publicKey), 0644); !r) {
    err << "mlgcat: " << r.error() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() == 3 && args[0] == "--genkey") return GenerateKey(args[1], args[2], err);
  if (args.size() >= 3 && (args[0] == "-k" || args[0] == "--key")) {
    return Decrypt(args[1], std::vector<std::string>(args.begin() + 2, args.end()), out, err);
  }
  err << kUsage;
  return 2;
}

}  // namespace kestru::mlgcat
