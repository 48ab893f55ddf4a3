#pragma once

// A loopback HTTPS server for tests: it listens on 127.0.0.1 with a server
// certificate from a test's own authority and answers every request with a
// handler, or never answers at all (for time limits).

#include <httplib.h>

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "launcher/internal/httpstest/test_ca.h"

namespace kestru::httpstest {

class HttpsStandIn {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Answers every GET and POST with `handler`.
  static std::expected<std::unique_ptr<HttpsStandIn>, std::string> Start(const TestCa& ca,
                                                                         Handler handler);
  // Like Start, but the TLS handshake fails unless the client presents a
  // certificate issued by `ca`.
  static std::expected<std::unique_ptr<HttpsStandIn>, std::string> StartRequiringClientCert(
      const TestCa& ca, Handler handler);
  // Completes the TLS handshake and takes the request, but never answers
  // while it runs.
  static std::expected<std::unique_ptr<HttpsStandIn>, std::string> StartSilent(const TestCa& ca);

  // Lets silent requests go and stops.
  ~HttpsStandIn();
  HttpsStandIn(const HttpsStandIn&) = delete;
  HttpsStandIn& operator=(const HttpsStandIn&) = delete;

  // "https://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path) const;
  int port() const { return port_; }
  // Requests that reached a handler (the silent one included).
  int requests() const;

 private:
  HttpsStandIn(Identity identity, Handler handler, bool silent,
               X509_STORE* client_authorities = nullptr);
  std::expected<void, std::string> listen();
  void handle(const httplib::Request& req, httplib::Response& res);

  Identity identity_;
  Handler handler_;
  const bool silent_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int requests_ = 0;
};

}  // namespace kestru::httpstest
