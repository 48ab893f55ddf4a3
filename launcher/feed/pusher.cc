#include "launcher/feed/pusher.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>

namespace kestru::feed::http {
namespace {

// How long a refused consumer may take to read the refusal and close.
constexpr auto kLingerTime = std::chrono::seconds(1);
// What one readiness event may read from a consumer before the others get
// their turn.
constexpr std::size_t kMaxDrainBytes = 256 * 1024;

}  // namespace

void Server::TopicHook::OnChange() {
  {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock && pusher_ != nullptr && pusher_->TryPushTopics(Clock::now())) return;
  }
  wake_->Raise();
}

void Server::TopicHook::Attach(Pusher* pusher) {
  std::lock_guard lock(mu_);
  pusher_ = pusher;
}

void Server::TopicHook::Detach() {
  std::lock_guard lock(mu_);
  pusher_ = nullptr;
}

Server::Pusher::Pusher(Server& server, int epoll_fd) : server_(server), epollFd_(epoll_fd) {
  server_.topicHook_->Attach(this);
}

Server::Pusher::~Pusher() {
  server_.topicHook_->Detach();
  EndAll();
}

void Server::Pusher::Add(Adoption adoption, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextId_++;
  // Edge-triggered: every text is written until the socket is full, so the
  // next edge is exactly the moment it takes more.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, adoption.fd, &ev) != 0) {
    // Nothing was sent yet; a refusal still fits into the empty socket.
    if (adoption.head) {
      const auto& refusal = *RefusalText();
      [[maybe_unused]] const auto n =
          ::send(adoption.fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    server_.Unregister(adoption.fd);
    return;
  }
  Stream& s = streams_[id];
  s.fd = adoption.fd;
  s.chunked = adoption.chunked;
  s.closeWhenSent = adoption.closeWhenSent;
  s.head = std::move(adoption.head);
  s.first.assign(adoption.push.first.begin(), adoption.push.first.end());
  s.topic = std::move(adoption.push.topic);
  if (!adoption.push.idleText.empty() && adoption.push.idleInterval > Clock::duration::zero()) {
    s.idleText = std::make_shared<const std::string>(std::move(adoption.push.idleText));
    s.idleInterval = adoption.push.idleInterval;
  }
  s.writeTimeout = adoption.push.writeTimeout;
  if (s.topic) {
    Followed& followed = topics_[s.topic.get()];
    if (followed.followers++ == 0) {
      followed.topic = s.topic;
      followed.topic->Watch(server_.topicHook_);
    }
  }
  // Whatever happened before registration raised no edge we could see.
  if (!Drain(s) || !Pump(s, now)) End(id);
}

void Server::Pusher::OnEvent(std::uint64_t id, std::uint32_t events, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if ((events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0 ||
      ((events & EPOLLIN) != 0 && !Drain(s)) || ((events & EPOLLOUT) != 0 && !Pump(s, now))) {
    End(id);
  }
}

void Server::Pusher::OnTopicChange(Clock::time_point now) {
  std::lock_guard lock(mu_);
  PushTopicsLocked(now);
}

bool Server::Pusher::TryPushTopics(Clock::time_point now) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock) return false;
  PushTopicsLocked(now);
  for (const auto& [id, s] : streams_) {
    if (s.text) return false;
  }
  return true;
}

void Server::Pusher::PushTopicsLocked(Clock::time_point now) {
  std::vector<std::uint64_t> ended;
  for (auto& [id, s] : streams_) {
    if (s.topic && !s.text && s.topic->version() != s.sentVersion && !Pump(s, now)) {
      ended.push_back(id);
    }
  }
  for (const auto id : ended) End(id);
}

void Server::Pusher::OnTimers(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> ended;
  for (auto& [id, s] : streams_) {
    if (s.text ? now >= s.writeDeadline
               : (s.lingering ? now >= s.lingerDeadline : now >= s.nextIdle && !Pump(s, now))) {
      ended.push_back(id);
    }
  }
  for (const auto id : ended) End(id);
}

std::optional<Clock::time_point> Server::Pusher::NextDeadline() const {
  std::lock_guard lock(mu_);
  auto next = Clock::time_point::max();
  for (const auto& [id, s] : streams_) {
    next =
        std::min(next, s.text ? s.writeDeadline : (s.lingering ? s.lingerDeadline : s.nextIdle));
  }
  if (next == Clock::time_point::max()) return std::nullopt;
  return next;
}

void Server::Pusher::EndAll() {
  std::lock_guard lock(mu_);
  while (!streams_.empty()) End(streams_.begin()->first);
}

bool Server::Pusher::TakeNext(Stream& s, Clock::time_point now) {
  if (s.lingering) return false;
  if (s.head) {
    Begin(s, std::move(s.head), false, now);
    s.head.reset();
    return true;
  }
  // An empty chunk would end the stream, so empty texts are skipped.
  while (!s.first.empty()) {
    auto text = std::move(s.first.front());
    s.first.pop_front();
    if (text && !text->empty()) {
      Begin(s, std::move(text), s.chunked, now);
      return true;
    }
  }
  if (s.topic && s.topic->version() != s.sentVersion) {
    auto [text, version] = s.topic->Latest();
    s.sentVersion = version;
    if (text && !text->empty()) {
      if (s.chunked) {
        Begin(s, Chunk(s.topic.get(), std::move(text), version), false, now);
      } else {
        Begin(s, std::move(text), false, now);
      }
      return true;
    }
  }
  if (s.idleText && now >= s.nextIdle) {
    Begin(s, s.idleText, s.chunked, now);
    return true;
  }
  return false;
}

std::shared_ptr<const std::string> Server::Pusher::Chunk(Topic* topic,
                                                         std::shared_ptr<const std::string> text,
                                                         std::uint64_t version) {
  Followed& followed = topics_[topic];
  if (!followed.chunk || followed.chunkVersion != version) {
    followed.chunk = std::make_shared<const std::string>(http::Chunk(*text));
    followed.chunkVersion = version;
  }
  return followed.chunk;
}

void Server::Pusher::Begin(Stream& s, std::shared_ptr<const std::string> text, bool framed,
                           Clock::time_point now) {
  s.framed = framed;
  s.prefixSize = 0;
  if (framed) {
    const int n = std::snprintf(s.prefix, sizeof s.prefix, "%zx\r\n", text->size());
    s.prefixSize = static_cast<std::size_t>(n);
  }
  s.sent = 0;
  s.total = s.prefixSize + text->size() + (framed ? 2 : 0);
  s.text = std::move(text);
  s.writeDeadline =
      s.writeTimeout > Clock::duration::zero() ? now + s.writeTimeout : Clock::time_point::max();
}

bool Server::Pusher::Pump(Stream& s, Clock::time_point now) {
  static constexpr char kCrlf[] = "\r\n";
  for (;;) {
    if (!s.text && !TakeNext(s, now)) return true;
    iovec iov[3];
    int count = 0;
    std::size_t skip = s.sent;
    const auto add = [&](const char* data, std::size_t size) {
      if (skip >= size) {
        skip -= size;
        return;
      }
      iov[count++] = {const_cast<char*>(data + skip), size - skip};
      skip = 0;
    };
    add(s.prefix, s.prefixSize);
    add(s.text->data(), s.text->size());
    if (s.framed) add(kCrlf, 2);
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(s.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;  // full: wait for the next edge
    }
    s.sent += static_cast<std::size_t>(n);
    if (s.sent < s.total) continue;
    s.text.reset();
    s.writeDeadline = Clock::time_point::max();
    s.nextIdle = s.idleText ? now + s.idleInterval : Clock::time_point::max();
    if (s.closeWhenSent) {
      // Closing with the request unread would reset the connection and
      // could destroy the answer; let the consumer read it and close first.
      ::shutdown(s.fd, SHUT_WR);
      s.lingering = true;
      s.lingerDeadline = now + kLingerTime;
      return true;
    }
  }
}

bool Server::Pusher::Drain(Stream& s) {
  char buf[4096];
  for (std::size_t total = 0; total < kMaxDrainBytes;) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

void Server::Pusher::End(std::uint64_t id) {
  const auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if (s.topic) {
    const auto t = topics_.find(s.topic.get());
    if (t != topics_.end() && --t->second.followers == 0) {
      t->second.topic->Unwatch(server_.topicHook_);
      topics_.erase(t);
    }
  }
  const int fd = s.fd;
  streams_.erase(it);
  // Closing the socket also takes it out of the epoll set.
  server_.Unregister(fd);
}

}  // namespace kestru::feed::http
