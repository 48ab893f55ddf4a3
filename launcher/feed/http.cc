#include "launcher/feed/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "launcher/feed/pusher.h"
#include "launcher/internal/text/text.h"

namespace kestru::feed::http {
namespace {

// A lingering close reads what the peer still sends for this long, and at
// most this much.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kMaxLingerBytes = 256 * 1024;
// Accepting pauses when the process runs out of resources: first this long,
// doubling with each failure up to the longest pause.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};
// Connections accepted per readiness of the listener, and events taken per
// wait, so that one busy source does not starve the others.
constexpr int kAcceptBatch = 64;
constexpr int kEventBatch = 64;
// The longest single wait; the loop looks at its deadlines again after it.
constexpr std::int64_t kLongestWaitMs = 60'000;

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// ppoll with an optional deadline; the result is ppoll's.
int PollUntil(pollfd* fds, nfds_t n, std::optional<Clock::time_point> deadline) {
  for (;;) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline) {
      const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &ts;
    }
    const int rc = ::ppoll(fds, n, timeout, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

}  // namespace

// ---------------------------------------------------------------- Resources

namespace {

class SystemResourcesImpl final : public Resources {
 public:
  std::expected<std::thread, std::string> StartThread(std::function<void()> fn) override {
    try {
      return std::thread(std::move(fn));
    } catch (const std::system_error& e) {
      return std::unexpected(std::string("thread: ") + e.what());
    }
  }
  std::expected<int, std::string> NewEventFd() override {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return std::unexpected("eventfd: " + ErrnoText(errno));
    return fd;
  }
};

}  // namespace

std::shared_ptr<Resources> SystemResources() {
  static const auto system = std::make_shared<SystemResourcesImpl>();
  return system;
}

// ---------------------------------------------------------------- Listener

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<Listener, std::string> ListenTcp4(std::string_view host, int port) {
  const std::string where = "listen tcp " + std::string(host) + ":" + std::to_string(port);
  if (port < 0 || port > 65535) return std::unexpected(where + ": invalid port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr) != 1) {
    return std::unexpected(where + ": invalid address");
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(where + ": socket: " + ErrnoText(errno));
  Listener listener(fd, 0);
  // Lets a restarted launcher take its port back while old connections
  // linger in TIME_WAIT; a port another program listens on stays taken.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(where + ": bind: " + ErrnoText(errno));
  }
  if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(where + ": listen: " + ErrnoText(errno));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  listener.port_ = ntohs(bound.sin_port);
  return listener;
}

// ---------------------------------------------------------------- Connection

class Server::Connection final : public ResponseWriter {
 public:
  Connection(Server& server, int fd)
      : server_(server), fd_(fd), options_(server.options_), closingFd_(server.closing_->fd()) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      localPort_ = ntohs(local.sin_port);
    }
    // Events are small and must not wait for the previous one's ACK.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  // Serves requests until the connection ends; true when the writer loop
  // took the connection over.
  bool ServeAll(const Handler& handler);

  Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view body) override { body_.append(body); }
  std::expected<void, std::string> Flush() override;
  void SetWriteDeadline(std::optional<Clock::time_point> deadline) override {
    writeDeadline_ = deadline;
  }
  void StartPush(Push push) override {
    if (!headRequest_) push_ = std::move(push);
  }

 private:
  enum class ReadResult { kData, kEnd };

  ReadResult ReadMore(Clock::time_point deadline);
  std::expected<void, std::string> Send(std::string_view data);
  std::string Head(bool chunked, std::optional<std::size_t> length);
  void Finish();
  void SendError(int status, std::string_view message);
  void LingeringClose();
  void StartResponse(const Request& request, bool keep_alive);
  bool HandOver();

  Server& server_;
  const int fd_;
  const ServerOptions& options_;
  const int closingFd_;
  std::uint16_t localPort_ = 0;
  std::string in_;  // received, not yet consumed

  // The response in progress.
  bool headRequest_ = false;
  int minorVersion_ = 1;
  bool keepAlive_ = true;
  Headers headers_;
  int status_ = 0;
  std::string body_;
  bool headSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::optional<Clock::time_point> writeDeadline_;
  std::optional<Push> push_;
};

Server::Connection::ReadResult Server::Connection::ReadMore(Clock::time_point deadline) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {closingFd_, POLLIN, 0}};
  for (;;) {
    const int rc = PollUntil(fds, 2, deadline);
    if (rc <= 0 || (fds[1].revents & POLLIN) != 0) return ReadResult::kEnd;
    char buf[16 * 1024];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      return ReadResult::kData;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return ReadResult::kEnd;
  }
}

std::expected<void, std::string> Server::Connection::Send(std::string_view data) {
  const auto deadline = writeDeadline_.value_or(Clock::now() + options_.writeTimeout);
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected("write: " + ErrnoText(errno));
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {closingFd_, POLLIN, 0}};
    const int rc = PollUntil(fds, 2, deadline);
    if (rc == 0) return std::unexpected("write: i/o timeout");
    if (rc < 0) return std::unexpected("write: " + ErrnoText(errno));
    if ((fds[1].revents & POLLIN) != 0) return std::unexpected("write: server closed");
  }
  return {};
}

std::string Server::Connection::Head(bool chunked, std::optional<std::size_t> length) {
  return ResponseHead(status_ == 0 ? kStatusOK : status_, headers_, {keepAlive_, chunked, length},
                      HttpDate(std::time(nullptr)));
}

std::expected<void, std::string> Server::Connection::Flush() {
  if (failed_) return std::unexpected("write: connection failed");
  std::string out;
  if (!headSent_) {
    const bool framed = headers_.Get("Content-Length") != nullptr;
    // HTTP/1.0 has no chunks: the body runs to the end of the connection,
    // which is never kept alive there.
    chunked_ = !framed && !headRequest_ && minorVersion_ == 1 &&
               BodyAllowed(status_ == 0 ? kStatusOK : status_);
    out = Head(chunked_, std::nullopt);
    headSent_ = true;
  }
  if (!body_.empty() && !headRequest_) {
    if (chunked_) {
      out.append(Chunk(body_));
    } else {
      out.append(body_);
    }
  }
  body_.clear();
  if (auto sent = Send(out); !sent) {
    failed_ = true;
    return sent;
  }
  return {};
}

void Server::Connection::Finish() {
  if (failed_) return;
  if (headSent_) {
    if (Flush() && chunked_) failed_ = !Send("0\r\n\r\n");
    return;
  }
  const int status = status_ == 0 ? kStatusOK : status_;
  std::optional<std::size_t> length;
  // A HEAD answer announces the length of the body it leaves out, when the
  // handler produced one.
  if (BodyAllowed(status) && headers_.Get("Content-Length") == nullptr &&
      (!headRequest_ || !body_.empty())) {
    length = body_.size();
  }
  std::string out = Head(false, length);
  if (!headRequest_ && BodyAllowed(status)) out += body_;
  headSent_ = true;
  failed_ = !Send(out);
}

void Server::Connection::SendError(int status, std::string_view message) {
  keepAlive_ = false;
  headers_ = Headers();
  status_ = status;
  headers_.Set("Content-Type", "text/plain; charset=utf-8");
  body_ = std::to_string(status) + " " + std::string(StatusText(status));
  if (!message.empty()) body_ += ": " + std::string(message);
  Finish();
}

void Server::Connection::LingeringClose() {
  // Closing with unread input would reset the connection and could destroy
  // the answer before the peer reads it; read a little while first.
  ::shutdown(fd_, SHUT_WR);
  const auto deadline = Clock::now() + kLingerTime;
  std::size_t drained = 0;
  in_.clear();
  while (drained < kMaxLingerBytes && ReadMore(deadline) == ReadResult::kData) {
    drained += in_.size();
    in_.clear();
  }
}

void Server::Connection::StartResponse(const Request& request, bool keep_alive) {
  headRequest_ = request.method == "HEAD";
  minorVersion_ = request.minorVersion;
  keepAlive_ = keep_alive;
  headers_ = Headers();
  status_ = 0;
  body_.clear();
  headSent_ = false;
  chunked_ = false;
  failed_ = false;
  writeDeadline_.reset();
  push_.reset();
}

bool Server::Connection::HandOver() {
  Adoption adoption;
  adoption.fd = fd_;
  if (headSent_) {
    adoption.chunked = chunked_;
  } else {
    adoption.chunked = minorVersion_ == 1 && BodyAllowed(status_ == 0 ? kStatusOK : status_);
    adoption.head = std::make_shared<const std::string>(Head(adoption.chunked, std::nullopt));
  }
  if (!body_.empty()) {
    push_->first.insert(push_->first.begin(), std::make_shared<const std::string>(body_));
  }
  adoption.push = std::move(*push_);
  return server_.Adopt(std::move(adoption));
}

bool Server::Connection::ServeAll(const Handler& handler) {
  const auto accepted = Clock::now();
  for (bool first = true;; first = false) {
    // The first request must arrive with its head in time; later ones may
    // wait for the idle limit before they start.
    if (in_.empty()) {
      const auto wait =
          first ? accepted + options_.readHeaderTimeout : Clock::now() + options_.idleTimeout;
      if (ReadMore(wait) != ReadResult::kData) return false;
    }
    const auto head_deadline = first ? accepted + options_.readHeaderTimeout
                                     : Clock::now() + options_.readHeaderTimeout;
    // Blank lines before a request line are tolerated.
    while (!in_.empty() && (in_.front() == '\r' || in_.front() == '\n')) in_.erase(0, 1);
    std::optional<std::size_t> end;
    while (!(end = FindHeadEnd(in_))) {
      if (in_.size() > options_.maxHeaderBytes) {
        SendError(kStatusHeaderFieldsTooLarge, "");
        return false;
      }
      if (ReadMore(head_deadline) != ReadResult::kData) return false;
    }
    if (*end > options_.maxHeaderBytes) {
      SendError(kStatusHeaderFieldsTooLarge, "");
      return false;
    }

    auto parsed = ParseHead(std::string_view(in_).substr(0, *end));
    if (!parsed) {
      SendError(parsed.error().status, parsed.error().message);
      return false;
    }
    in_.erase(0, *end);
    Request& request = parsed->request;
    request.localPort = localPort_;
    StartResponse(request, KeepAlive(*parsed));
    handler(request, *this);
    if (push_ && !failed_) return HandOver();
    Finish();
    if (failed_) return false;
    if (!keepAlive_ || HasToken(headers_.Get("Connection"), "close")) {
      if (parsed->hasBody) LingeringClose();
      return false;
    }
  }
}

// ---------------------------------------------------------------- Server

std::shared_ptr<const std::string> RefusalText() {
  static const auto text = std::make_shared<const std::string>(
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\n\r\n"
      "503 Service Unavailable\n");
  return text;
}

namespace {

// Event data of the server's own descriptors in the epoll set.
constexpr std::uint64_t kListenerId = 1;
constexpr std::uint64_t kClosingId = 2;
constexpr std::uint64_t kWakeId = 3;
static_assert(kWakeId < Server::kFirstStreamId);

std::shared_ptr<Signal> MakeSignal(Resources& resources, std::string& error) {
  auto fd = resources.NewEventFd();
  if (!fd) {
    if (error.empty()) error = fd.error();
    return std::make_shared<Signal>(-1);
  }
  return std::make_shared<Signal>(*fd);
}

// epoll_wait's timeout for `deadline`: rounded up, so that the loop does not
// wake just before it and spin.
int TimeoutMs(std::optional<Clock::time_point> deadline, Clock::time_point now) {
  if (!deadline) return -1;
  if (*deadline <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
  return static_cast<int>(std::min<std::int64_t>(ms, kLongestWaitMs));
}

}  // namespace

Server::Server(Handler handler, ServerOptions options, std::shared_ptr<Resources> resources)
    : handler_(std::move(handler)), options_(options), resources_(std::move(resources)) {
  closing_ = MakeSignal(*resources_, startError_);
  wake_ = MakeSignal(*resources_, startError_);
  topicHook_ = std::make_shared<TopicHook>(wake_);
}

Server::~Server() {
  Close();
  ReapThreads(true);
}

bool Server::Register(int fd) {
  std::lock_guard lock(mu_);
  if (closed_ || open_.size() >= options_.maxConnections) return false;
  open_.insert(fd);
  return true;
}

void Server::Unregister(int fd) {
  {
    std::lock_guard lock(mu_);
    open_.erase(fd);
  }
  ::close(fd);
}

bool Server::Adopt(Adoption adoption) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    adoptions_.push_back(std::move(adoption));
  }
  wake_->Raise();
  return true;
}

void Server::Run(int fd) {
  Connection connection(*this, fd);
  if (!connection.ServeAll(handler_)) Unregister(fd);
}

void Server::ReapThreads(bool all) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (all || it->finished->load(std::memory_order_acquire)) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

std::expected<void, std::string> Server::Serve(Listener listener) {
  if (!startError_.empty()) return std::unexpected(startError_);
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return std::unexpected("epoll: " + ErrnoText(errno));
  const struct EpollGuard {
    int fd;
    ~EpollGuard() { ::close(fd); }
  } epoll_guard{epoll_fd};
  const auto watch = [&](int fd, std::uint64_t id) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  if (!watch(closing_->fd(), kClosingId) || !watch(wake_->fd(), kWakeId) ||
      !watch(listener.fd(), kListenerId)) {
    return std::unexpected("epoll: " + ErrnoText(errno));
  }

  std::expected<void, std::string> result;
  Pusher pusher(*this, epoll_fd);
  auto backoff = kFirstAcceptPause;
  std::optional<Clock::time_point> accept_paused_until;
  // Accepts what is waiting; false when accepting failed for good.
  const auto accept_all = [&](Clock::time_point now) {
    for (int i = 0; i < kAcceptBatch; ++i) {
      const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return true;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of resources for now: stop listening a while, then try again.
          ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listener.fd(), nullptr);
          accept_paused_until = now + backoff;
          backoff = std::min<std::chrono::milliseconds>(backoff * 2, kLongestAcceptPause);
          return true;
        }
        result = std::unexpected("accept tcp 127.0.0.1:" + std::to_string(listener.port()) + ": " +
                                 ErrnoText(err));
        return false;
      }
      backoff = kFirstAcceptPause;
      if (!Register(fd)) {
        ::close(fd);
        continue;
      }
      ReapThreads(false);
      auto finished = std::make_shared<std::atomic<bool>>(false);
      auto thread = resources_->StartThread([this, fd, finished] {
        Run(fd);
        finished->store(true, std::memory_order_release);
      });
      if (thread) {
        tasks_.push_back(Task{std::move(*thread), std::move(finished)});
      } else {
        // No task for it: answer 503 from here and go on serving the others.
        Adoption refusal;
        refusal.fd = fd;
        refusal.head = RefusalText();
        refusal.closeWhenSent = true;
        refusal.push.writeTimeout = options_.writeTimeout;
        pusher.Add(std::move(refusal), now);
      }
    }
    return true;
  };

  epoll_event events[kEventBatch];
  for (bool serving = true; serving;) {
    auto deadline = pusher.NextDeadline();
    if (accept_paused_until)
      deadline = std::min(deadline.value_or(*accept_paused_until), *accept_paused_until);
    const int n = ::epoll_wait(epoll_fd, events, kEventBatch, TimeoutMs(deadline, Clock::now()));
    if (n < 0 && errno != EINTR) {
      result = std::unexpected("epoll: " + ErrnoText(errno));
      break;
    }
    const auto now = Clock::now();
    bool woken = false;
    bool accepting = false;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == kClosingId) {
        serving = false;
      } else if (id == kWakeId) {
        woken = true;
      } else if (id == kListenerId) {
        accepting = true;
      } else {
        pusher.OnEvent(id, events[i].events, now);
      }
    }
    if (!serving) break;
    if (woken) {
      wake_->Take();
      std::vector<Adoption> adopted;
      {
        std::lock_guard lock(mu_);
        adopted.swap(adoptions_);
      }
      for (auto& a : adopted) pusher.Add(std::move(a), now);
      pusher.OnTopicChange(now);
    }
    if (accept_paused_until && now >= *accept_paused_until) {
      accept_paused_until.reset();
      watch(listener.fd(), kListenerId);
      accepting = true;
    }
    if (accepting && !accept_all(now)) break;
    pusher.OnTimers(now);
  }

  listener.Close();
  Close();
  // Adoptions stop with Close; the ones that came before it are closed here.
  std::vector<Adoption> adopted;
  {
    std::lock_guard lock(mu_);
    adopted.swap(adoptions_);
  }
  for (auto& a : adopted) Unregister(a.fd);
  pusher.EndAll();
  ReapThreads(true);
  return result;
}

void Server::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  closing_->Raise();
}

std::size_t Server::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

}  // namespace kestru::feed::http
