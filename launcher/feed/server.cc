#include "launcher/feed/server.h"

#include <thread>
#include <utility>

#include "launcher/internal/text/text.h"
#include "launcher/internal/url/url.h"

namespace kestru::feed {
namespace {

const std::string& SessionId(const Snapshot& s) {
  static const std::string kNone;
  return s.session ? s.session->id : kNone;
}

void WriteJsonAnswer(http::ResponseWriter& w, std::string_view json) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(http::kStatusOK);
  w.Write(json);
  w.Write("\n");
}

void WritePlainError(http::ResponseWriter& w, int status, std::string_view message) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

std::string Event(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 17);
  out.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
  return out;
}

}  // namespace

Server::Server(std::string name, ServerOptions options)
    : name_(std::move(name)),
      options_(std::move(options)),
      snapshots_(std::make_shared<http::Topic>()) {
  cur_.seq = 1;
  Normalize(cur_);
  curJson_ = std::make_shared<const std::string>(ToJson(cur_));
  snapshots_->Set(std::make_shared<const std::string>(Event("snapshot", *curJson_)), cur_.seq);
}

void Server::Publish(Snapshot snapshot) {
  Normalize(snapshot);
  const auto sample = HistorySampleOf(snapshot);
  std::shared_ptr<const std::string> event;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    snapshot.seq = cur_.seq + 1;
    if (snapshot.state == kStateIdle || SessionId(snapshot) != SessionId(cur_)) history_.clear();
    if (sample) {
      if (history_.empty() || history_.back().t < sample->t) history_.push_back(*sample);
      TrimHistoryLocked(sample->t);
    }
    cur_ = std::move(snapshot);
    curJson_ = std::make_shared<const std::string>(ToJson(cur_));
    event = std::make_shared<const std::string>(Event("snapshot", *curJson_));
    seq = cur_.seq;
  }
  // Outside the lock: the topic orders concurrent publications by "seq".
  snapshots_->Set(std::move(event), seq);
}

void Server::SetHistory(std::vector<HistorySample> samples) {
  std::lock_guard lock(mu_);
  history_.assign(std::make_move_iterator(samples.begin()), std::make_move_iterator(samples.end()));
  if (!history_.empty()) TrimHistoryLocked(history_.back().t);
}

void Server::TrimHistoryLocked(std::int64_t t) {
  const std::int64_t oldest = t - options_.historyWindow.count();
  while (!history_.empty() && history_.front().t < oldest) history_.pop_front();
}

feed::History Server::History() const {
  feed::History h;
  h.window = options_.historyWindow.count();
  std::lock_guard lock(mu_);
  h.samples.assign(history_.begin(), history_.end());
  return h;
}

Snapshot Server::Current() const {
  std::lock_guard lock(mu_);
  return cur_;
}

std::shared_ptr<const std::string> Server::CurrentJson() const {
  std::lock_guard lock(mu_);
  return curJson_;
}

bool LoopbackHost(const http::Request& request) {
  if (!request.host) return false;
  const auto split = url::SplitHostPort(*request.host);
  if (!split) return false;
  const auto [host, port] = *split;
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return false;
  return port == std::to_string(request.localPort);
}

http::Handler Server::Handler() {
  return [this](const http::Request& r, http::ResponseWriter& w) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.header().Set("Allow", "GET, HEAD");
      WritePlainError(w, http::kStatusMethodNotAllowed, "method not allowed");
      return;
    }
    // Only names of this machine, so that a web page cannot reach the feed
    // through a name that resolves to loopback.
    if (!LoopbackHost(r)) {
      WritePlainError(w, http::kStatusForbidden, "forbidden");
      return;
    }
    w.header().Set("Cache-Control", "no-store");
    w.header().Set("X-Content-Type-Options", "nosniff");
    if (r.path == "/v1/hello") {
      WriteJsonAnswer(w, ToJson(Hello{std::string(kFeedService), kFeedProtocol, name_}));
    } else if (r.path == "/v1/snapshot") {
      WriteJsonAnswer(w, *CurrentJson());
    } else if (r.path == "/v1/stream") {
      ServeStream(r, w);
    } else {
      WritePlainError(w, http::kStatusNotFound, "404 page not found");
    }
  };
}

void Server::ServeStream(const http::Request& request, http::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.header().Set("Connection", "keep-alive");
  if (request.method == "HEAD") return;

  // The server's writer loop serves the stream from here on: these two
  // events, then the current snapshot and each newer one, and a ping after
  // every idle interval.
  http::Push push;
  push.first = {std::make_shared<const std::string>("retry: 2000\n\n"),
                std::make_shared<const std::string>(Event("history", ToJson(History())))};
  push.topic = snapshots_;
  push.idleText = ": ping\n\n";
  push.idleInterval = options_.pingInterval;
  push.writeTimeout = options_.writeTimeout;
  w.StartPush(std::move(push));
}

std::expected<http::Listener, std::string> Listen(const std::vector<int>& ports) {
  if (ports.empty()) return std::unexpected("no ports configured");
  std::string errors;
  for (int port : ports) {
    auto listener = http::ListenTcp4("127.0.0.1", port);
    if (listener) return listener;
    if (!errors.empty()) errors += '\n';
    errors += listener.error();
  }
  return std::unexpected("overlay feed: no free port in " + text::BracketList(ports) + ": " +
                         errors);
}

std::expected<void, std::string> Server::ListenAndServe(
    const ctx::Context& scope, const std::vector<int>& ports,
    const std::function<void(int)>& on_listening) {
  auto listener = Listen(ports);
  if (!listener) return std::unexpected(listener.error());
  const int port = listener->port();
  http::Server server(Handler(), options_.http);
  if (on_listening) on_listening(port);

  // Ends with the caller's scope or when serving stops by itself.
  ctx::Scope serving(scope);
  std::mutex result_mu;
  std::optional<std::expected<void, std::string>> served;
  std::jthread task([&, l = std::move(*listener)]() mutable {
    auto result = server.Serve(std::move(l));
    {
      std::lock_guard lock(result_mu);
      served = std::move(result);
    }
    serving.Cancel();
  });
  serving.context().Wait();
  {
    std::lock_guard lock(result_mu);
    if (served) return *served;
  }
  server.Close();
  task.join();
  return {};
}

}  // namespace kestru::feed
