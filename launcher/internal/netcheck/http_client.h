#pragma once

// The module's HTTP client: fixed limits, direct connections only, and a
// bounded read of the answer's body. Requests end early when their context
// does.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "launcher/internal/ctx/context.h"

namespace kestru::netcheck {

struct HttpOptions {
  std::chrono::milliseconds overallLimit{15000};
  std::chrono::milliseconds connectLimit{10000};
  // At most this many bytes of a body are read; the rest is dropped with the connection.
  std::size_t maxBody = 4096;
  // A PEM file of the certificate authorities to trust for https, in place
  // of the system's; empty means the system's.
  std::string caFile;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // at most HttpOptions::maxBody bytes
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});

  // GET `url` with the extra header lines ("Name: value"). Failures before
  // the answer's headers have arrived, including the context ending, are
  // errors; any HTTP status is an answer, and so is one whose body then
  // breaks off or runs past the limit (with the body read so far).
  std::expected<HttpResponse, std::string> Get(const ctx::Context& ctx, const std::string& url,
                                               const std::vector<std::string>& headers) const;

 private:
  HttpOptions options_;
};

}  // namespace kestru::netcheck
