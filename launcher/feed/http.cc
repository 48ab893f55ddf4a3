#include "launcher/feed/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

#include "launcher/internal/text/text.h"

namespace kestru::feed::http {
namespace {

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

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated header value holds `token`.
bool HasToken(const std::string* value, std::string_view token) {
  if (value == nullptr) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (text::EqualFold(TrimOws(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// IMF-fixdate, the form HTTP dates take.
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// The end of the request head in `data` (just past the empty line), if any.
std::optional<std::size_t> FindHeadEnd(std::string_view data) {
  for (std::size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

struct ParseError {
  int status;
  std::string message;
};

struct ParsedHead {
  Request request;
  bool has_body = false;
};

void SplitTarget(Request& r) {
  std::string_view target = r.target;
  if (target.size() > 7 && text::EqualFold(target.substr(0, 7), "http://")) {
    target.remove_prefix(7);
    const auto slash = target.find('/');
    r.host = std::string(target.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  r.path = std::string(target.substr(0, target.find_first_of("?#")));
}

std::expected<ParsedHead, ParseError> ParseHead(std::string_view head) {
  const auto bad = [](std::string message) {
    return std::unexpected(ParseError{400, std::move(message)});
  };
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
      return bad("invalid character in request head");
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return bad("empty request");

  ParsedHead parsed;
  Request& r = parsed.request;
  const std::string_view line = lines.front();
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return bad("malformed request line");
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return bad("invalid method");
  if (target.empty() || target.find_first_of(" \t") != std::string_view::npos) {
    return bad("invalid request target");
  }
  if (version == "HTTP/1.1") {
    r.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    r.minor_version = 0;
  } else if (version.starts_with("HTTP/")) {
    return std::unexpected(ParseError{505, "unsupported protocol version"});
  } else {
    return bad("malformed HTTP version");
  }
  r.method = std::string(method);
  r.target = std::string(target);

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view field = lines[i];
    if (field.front() == ' ' || field.front() == '\t') return bad("folded header line");
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || !IsToken(field.substr(0, colon))) {
      return bad("malformed header line");
    }
    r.headers.Add(field.substr(0, colon), std::string(TrimOws(field.substr(colon + 1))));
  }

  // Two Host fields would let the two ends disagree on the addressee.
  if (r.headers.Count("Host") > 1) return bad("too many Host headers");
  if (const auto* host = r.headers.Get("Host")) r.host = *host;
  SplitTarget(r);

  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : r.headers.fields()) {
    if (!text::EqualFold(name, "Content-Length")) continue;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty() ||
        (length && *length != n)) {
      return bad("invalid Content-Length");
    }
    length = n;
  }
  parsed.has_body = (length && *length > 0) || r.headers.Get("Transfer-Encoding") != nullptr;
  return parsed;
}

}  // namespace

// ---------------------------------------------------------------- Headers

void Headers::Set(std::string_view name, std::string value) {
  std::erase_if(fields_, [&](const auto& f) { return text::EqualFold(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

const std::string* Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (text::EqualFold(n, name)) return &v;
  }
  return nullptr;
}

std::size_t Headers::Count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(), [&](const auto& f) {
    return text::EqualFold(f.first, name);
  }));
}

// ---------------------------------------------------------------- Signal

Signal::Signal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Signal::~Signal() {
  if (fd_ >= 0) ::close(fd_);
}

void Signal::Raise() {
  // The counter saturates long before a write could block; any value > 0
  // means "raised".
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
}

bool Signal::Take() {
  std::uint64_t value = 0;
  return ::read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value) && value > 0;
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
  Connection(int fd, const ServerOptions& options, int closing_fd)
      : fd_(fd), options_(options), closing_fd_(closing_fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      local_port_ = ntohs(local.sin_port);
    }
    // Events are small and must not wait for the previous one's ACK.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  void ServeAll(const Handler& handler);

  Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view body) override { body_.append(body); }
  std::expected<void, std::string> Flush() override;
  void SetWriteDeadline(std::optional<Clock::time_point> deadline) override {
    write_deadline_ = deadline;
  }
  WaitResult Wait(Signal& signal, Clock::duration timeout) override;

 private:
  enum class ReadResult { kData, kEnd };

  ReadResult ReadMore(Clock::time_point deadline);
  std::expected<void, std::string> Send(std::string_view data);
  std::string Head(bool chunked, std::optional<std::size_t> length);
  void Finish();
  void SendError(int status, std::string_view message);
  void LingeringClose();
  void StartResponse(const Request& request, bool keep_alive);

  const int fd_;
  const ServerOptions& options_;
  const int closing_fd_;
  std::uint16_t local_port_ = 0;
  std::string in_;  // received, not yet consumed

  // The response in progress.
  bool head_request_ = false;
  bool keep_alive_ = true;
  Headers headers_;
  int status_ = 0;
  std::string body_;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::optional<Clock::time_point> write_deadline_;
};

Server::Connection::ReadResult Server::Connection::ReadMore(Clock::time_point deadline) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {closing_fd_, POLLIN, 0}};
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
  const auto deadline = write_deadline_.value_or(Clock::now() + options_.write_timeout);
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected("write: " + ErrnoText(errno));
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {closing_fd_, POLLIN, 0}};
    const int rc = PollUntil(fds, 2, deadline);
    if (rc == 0) return std::unexpected("write: i/o timeout");
    if (rc < 0) return std::unexpected("write: " + ErrnoText(errno));
    if ((fds[1].revents & POLLIN) != 0) return std::unexpected("write: server closed");
  }
  return {};
}

std::string Server::Connection::Head(bool chunked, std::optional<std::size_t> length) {
  const int status = status_ == 0 ? 200 : status_;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status));
  head += "\r\n";
  if (!keep_alive_) headers_.Set("Connection", "close");
  if (headers_.Get("Date") == nullptr) headers_.Set("Date", HttpDate());
  if (chunked) headers_.Set("Transfer-Encoding", "chunked");
  if (length) headers_.Set("Content-Length", std::to_string(*length));
  for (const auto& [name, value] : headers_.fields()) {
    head.append(name).append(": ").append(value).append("\r\n");
  }
  head += "\r\n";
  return head;
}

std::expected<void, std::string> Server::Connection::Flush() {
  if (failed_) return std::unexpected("write: connection failed");
  std::string out;
  if (!head_sent_) {
    const bool framed = headers_.Get("Content-Length") != nullptr;
    chunked_ = !framed && !head_request_ && BodyAllowed(status_ == 0 ? 200 : status_);
    out = Head(chunked_, std::nullopt);
    head_sent_ = true;
  }
  if (!body_.empty() && !head_request_) {
    if (chunked_) {
      char size[20];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", body_.size());
      out.append(size, static_cast<std::size_t>(n)).append(body_).append("\r\n");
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
  if (head_sent_) {
    if (Flush() && chunked_) failed_ = !Send("0\r\n\r\n");
    return;
  }
  const int status = status_ == 0 ? 200 : status_;
  std::optional<std::size_t> length;
  // A HEAD answer announces the length of the body it leaves out, when the
  // handler produced one.
  if (BodyAllowed(status) && headers_.Get("Content-Length") == nullptr &&
      (!head_request_ || !body_.empty())) {
    length = body_.size();
  }
  std::string out = Head(false, length);
  if (!head_request_ && BodyAllowed(status)) out += body_;
  head_sent_ = true;
  failed_ = !Send(out);
}

void Server::Connection::SendError(int status, std::string_view message) {
  keep_alive_ = false;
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
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  std::size_t drained = 0;
  in_.clear();
  while (drained < 256 * 1024 && ReadMore(deadline) == ReadResult::kData) {
    drained += in_.size();
    in_.clear();
  }
}

void Server::Connection::StartResponse(const Request& request, bool keep_alive) {
  head_request_ = request.method == "HEAD";
  keep_alive_ = keep_alive;
  headers_ = Headers();
  status_ = 0;
  body_.clear();
  head_sent_ = false;
  chunked_ = false;
  failed_ = false;
  write_deadline_.reset();
}

void Server::Connection::ServeAll(const Handler& handler) {
  const auto accepted = Clock::now();
  for (bool first = true;; first = false) {
    // The first request must arrive with its head in time; later ones may
    // wait for the idle limit before they start.
    if (in_.empty()) {
      const auto wait =
          first ? accepted + options_.read_header_timeout : Clock::now() + options_.idle_timeout;
      if (ReadMore(wait) != ReadResult::kData) return;
    }
    const auto head_deadline = first ? accepted + options_.read_header_timeout
                                     : Clock::now() + options_.read_header_timeout;
    // Blank lines before a request line are tolerated.
    while (!in_.empty() && (in_.front() == '\r' || in_.front() == '\n')) in_.erase(0, 1);
    std::optional<std::size_t> end;
    while (!(end = FindHeadEnd(in_))) {
      if (in_.size() > options_.max_header_bytes) {
        return SendError(431, "");
      }
      if (ReadMore(head_deadline) != ReadResult::kData) return;
    }
    if (*end > options_.max_header_bytes) return SendError(431, "");

    auto parsed = ParseHead(std::string_view(in_).substr(0, *end));
    if (!parsed) return SendError(parsed.error().status, parsed.error().message);
    in_.erase(0, *end);
    Request& request = parsed->request;
    request.local_port = local_port_;
    const bool keep_alive = request.minor_version == 1 && !parsed->has_body &&
                            !HasToken(request.headers.Get("Connection"), "close");
    StartResponse(request, keep_alive);
    handler(request, *this);
    Finish();
    if (failed_) return;
    if (!keep_alive_ || HasToken(headers_.Get("Connection"), "close")) {
      if (parsed->has_body) LingeringClose();
      return;
    }
  }
}

WaitResult Server::Connection::Wait(Signal& signal, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  pollfd fds[3] = {
      {fd_, POLLIN | POLLRDHUP, 0}, {signal.fd(), POLLIN, 0}, {closing_fd_, POLLIN, 0}};
  for (;;) {
    const int rc = PollUntil(fds, 3, deadline);
    if (rc < 0 || (fds[2].revents & POLLIN) != 0) return WaitResult::kClosed;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) return WaitResult::kClosed;
    if ((fds[0].revents & POLLIN) != 0) {
      // A consumer has nothing to say while it streams; drop what it sends.
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return WaitResult::kClosed;
    }
    if ((fds[1].revents & POLLIN) != 0 && signal.Take()) return WaitResult::kSignaled;
    if (rc == 0 || Clock::now() >= deadline) return WaitResult::kTimedOut;
  }
}

// ---------------------------------------------------------------- Server

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(options) {}

Server::~Server() {
  Close();
  tasks_.Wait();
}

bool Server::Register(int fd) {
  std::lock_guard lock(mu_);
  if (closed_ || open_.size() >= options_.max_connections) return false;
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

void Server::Run(int fd) {
  Connection connection(fd, options_, closing_.fd());
  connection.ServeAll(handler_);
  Unregister(fd);
}

std::expected<void, std::string> Server::Serve(Listener listener) {
  std::expected<void, std::string> result;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {closing_.fd(), POLLIN, 0}};
    if (PollUntil(fds, 2, std::nullopt) < 0 || (fds[1].revents & POLLIN) != 0) break;
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of resources for now: pause, then try again.
        pollfd closing[1] = {{closing_.fd(), POLLIN, 0}};
        if (PollUntil(closing, 1, Clock::now() + backoff) != 0) break;
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
        continue;
      }
      result = std::unexpected("accept tcp 127.0.0.1:" + std::to_string(listener.port()) + ": " +
                               ErrnoText(err));
      break;
    }
    backoff = std::chrono::milliseconds(5);
    if (!Register(fd)) {
      ::close(fd);
      continue;
    }
    tasks_.Go([this, fd] { Run(fd); });
  }
  listener.Close();
  Close();
  tasks_.Wait();
  return result;
}

void Server::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  closing_.Raise();
}

std::size_t Server::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

}  // namespace kestru::feed::http
