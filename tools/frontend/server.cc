#include "tools/frontend/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

#include "tools/frontend/static_site.h"

namespace kestru::frontend {
namespace {

// The page must work with everything local, so the browser is told to load
// nothing from elsewhere; the development server also never wants caching.
const httplib::Headers& ResponseHeaders() {
  static const httplib::Headers headers{
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
       "form-action 'none'; frame-ancestors 'none'"},
  };
  return headers;
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return content;
}

void Fail(httplib::Response& res, int status, std::string_view reason) {
  res.status = status;
  res.set_content(std::string(reason) + "\n", "text/plain; charset=utf-8");
}

}  // namespace

StaticServer::StaticServer(std::filesystem::path root)
    : root_(std::move(root)), server_(std::make_unique<httplib::Server>()) {
  InstallRoutes();
}

StaticServer::~StaticServer() { Stop(); }

void StaticServer::InstallRoutes() {
  server_->set_default_headers(ResponseHeaders());

  // The library's default also sets SO_REUSEPORT, which would let a second
  // server share a port that is already taken; only allow quick rebinding.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  // Refused before any request body is read.
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" || req.method == "HEAD")
      return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Allow", "GET, HEAD");
    Fail(res, 405, "method not allowed");
    return httplib::Server::HandlerResponse::Handled;
  });

  // HEAD requests reach this handler too; the server leaves out the body.
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const auto file = ResolveRequestPath(root_, req.path);
    if (!file) {
      if (file.error() == LookupError::kForbidden) return Fail(res, 403, "forbidden");
      return Fail(res, 404, "not found");
    }
    std::optional<std::string> content = ReadWholeFile(*file);
    if (!content) return Fail(res, 404, "not found");
    res.status = 200;
    res.set_content(std::move(*content), ContentTypeFor(*file));
  });
}

std::expected<int, std::string> StaticServer::Start(const std::string& host, int port) {
  if (thread_.joinable()) return std::unexpected("already started");
  int bound = port;
  if (port == 0) {
    bound = server_->bind_to_any_port(host);
    if (bound <= 0) return std::unexpected("cannot bind " + host + " to a free port");
  } else if (!server_->bind_to_port(host, port)) {
    return std::unexpected("cannot bind " + host + ":" + std::to_string(port));
  }
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_ended_ = true;
  });
  // stop() only takes effect once the loop runs, so wait for it to start.
  while (!server_->is_running() && !listen_ended_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) {
    thread_.join();
    return std::unexpected("cannot listen on " + host + ":" + std::to_string(bound));
  }
  return bound;
}

void StaticServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

}  // namespace kestru::frontend
