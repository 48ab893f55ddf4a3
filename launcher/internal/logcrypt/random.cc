#include "launcher/internal/logcrypt/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace kestru::logcrypt {
namespace {

class OpenSslRandom : public RandomSource {
 public:
  std::expected<void, std::string> Fill(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
      if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        return std::unexpected(std::string("logcrypt: random source: ") + buf);
      }
      out = out.subspan(n);
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<RandomSource> SystemRandom() {
  static const auto random = std::make_shared<OpenSslRandom>();
  return random;
}

}  // namespace kestru::logcrypt
