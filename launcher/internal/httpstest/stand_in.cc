#include "launcher/internal/httpstest/stand_in.h"

#include <chrono>

namespace kestru::httpstest {

std::expected<std::unique_ptr<HttpsStandIn>, std::string> HttpsStandIn::Start(const TestCa& ca,
                                                                              Handler handler) {
  auto identity = ca.IssueServer();
  if (!identity) return std::unexpected(identity.error());
  std::unique_ptr<HttpsStandIn> stand_in(
      new HttpsStandIn(std::move(*identity), std::move(handler), false));
  if (auto listening = stand_in->listen(); !listening) return std::unexpected(listening.error());
  return stand_in;
}

std::expected<std::unique_ptr<HttpsStandIn>, std::string> HttpsStandIn::StartSilent(
    const TestCa& ca) {
  auto identity = ca.IssueServer();
  if (!identity) return std::unexpected(identity.error());
  std::unique_ptr<HttpsStandIn> stand_in(new HttpsStandIn(std::move(*identity), nullptr, true));
  if (auto listening = stand_in->listen(); !listening) return std::unexpected(listening.error());
  return stand_in;
}

std::expected<std::unique_ptr<HttpsStandIn>, std::string> HttpsStandIn::StartRequiringClientCert(
    const TestCa& ca, Handler handler) {
  auto identity = ca.IssueServer();
  if (!identity) return std::unexpected(identity.error());
  X509_STORE* authorities = ca.NewTrustStore();
  if (authorities == nullptr) return std::unexpected("client trust store");
  std::unique_ptr<HttpsStandIn> stand_in(
      new HttpsStandIn(std::move(*identity), std::move(handler), false, authorities));
  if (auto listening = stand_in->listen(); !listening) return std::unexpected(listening.error());
  return stand_in;
}

// The server's TLS context takes over `client_authorities`.
HttpsStandIn::HttpsStandIn(Identity identity, Handler handler, bool silent,
                           X509_STORE* client_authorities)
    : identity_(std::move(identity)),
      handler_(std::move(handler)),
      silent_(silent),
      server_(identity_.cert.get(), identity_.key.get(), client_authorities) {}

std::expected<void, std::string> HttpsStandIn::listen() {
  if (!server_.is_valid()) return std::unexpected("TLS server context");
  const auto route = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
  };
  server_.Get(".*", route);
  server_.Post(".*", route);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return std::unexpected("bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is ignored until the accept loop runs.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

HttpsStandIn::~HttpsStandIn() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string HttpsStandIn::Url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

int HttpsStandIn::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpsStandIn::handle(const httplib::Request& req, httplib::Response& res) {
  {
    std::unique_lock lock(mu_);
    ++requests_;
    if (silent_) {
      cv_.wait(lock, [this] { return stopping_; });
      return;
    }
  }
  handler_(req, res);
}

}  // namespace kestru::httpstest
