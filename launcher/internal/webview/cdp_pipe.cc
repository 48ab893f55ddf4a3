#include "launcher/internal/webview/cdp_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kestru::webview {

namespace {
constexpr const char* kConnectionClosed = "browser connection closed";
constexpr const char* kOverLongMessage = "the browser sent an over-long message";
}  // namespace

CdpPipe::CdpPipe(int writeFd, int readFd, EventFn onEvent, ClosedFn onClosed,
                 std::size_t maxQueuedBytes, std::size_t maxMessageBytes)
    : writeFd_(writeFd),
      readFd_(readFd),
      onEvent_(std::move(onEvent)),
      onClosed_(std::move(onClosed)),
      maxQueuedBytes_(maxQueuedBytes),
      maxMessageBytes_(maxMessageBytes) {
  // Senders write only what the pipe takes at once.
  ::fcntl(writeFd_, F_SETFL, ::fcntl(writeFd_, F_GETFL) | O_NONBLOCK);
  if (::pipe2(stopFds_, O_CLOEXEC) != 0) stopFds_[0] = stopFds_[1] = -1;
  reader_ = std::thread([this] { ReadLoop(); });
  writer_ = std::thread([this] { WriteLoop(); });
}

CdpPipe::~CdpPipe() {
  {
    std::lock_guard lock(outMu_);
    stopping_ = true;
  }
  outCv_.notify_all();
  if (stopFds_[1] >= 0) {
    const char c = 0;
    [[maybe_unused]] auto n = ::write(stopFds_[1], &c, 1);
  }
  writer_.join();
  reader_.join();
  ::close(writeFd_);
  ::close(readFd_);
  for (int fd : stopFds_) {
    if (fd >= 0) ::close(fd);
  }
}

bool CdpPipe::Send(const std::string& method, nlohmann::json params, const std::string& sessionId,
                   Reply reply) {
  std::int64_t id;
  {
    std::lock_guard lock(pendingMu_);
    if (closed_) {
      if (reply) reply(std::unexpected(std::string(kConnectionClosed)));
      return false;
    }
    id = nextId_++;
    if (reply) pending_[id] = std::move(reply);
  }
  nlohmann::json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!sessionId.empty()) message["sessionId"] = sessionId;
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\0');

  bool full;
  {
    std::lock_guard lock(outMu_);
    const std::size_t waiting = outbox_.size() + inFlight_;
    // The browser has not taken what it was sent long ago: it is hung.
    full = waiting > 0 && waiting + text.size() > maxQueuedBytes_;
    if (!full && (writing_ || waiting > 0)) {
      outbox_ += text;
      outCv_.notify_one();
      return true;
    }
    if (!full) {
      writing_ = true;
      inFlight_ = text.size();
    }
  }
  if (full) {
    End("the browser stopped reading its commands");
    return false;
  }
  const ssize_t written = WriteSome(text);
  {
    std::lock_guard lock(outMu_);
    inFlight_ = 0;
    writing_ = false;
    if (written >= 0) outbox_.insert(0, text, static_cast<std::size_t>(written));
    if (!outbox_.empty()) outCv_.notify_one();
  }
  if (written < 0) {
    End(kConnectionClosed);
    return false;
  }
  return true;
}

ssize_t CdpPipe::WriteSome(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(writeFd_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return -1;
    }
  }
  return static_cast<ssize_t>(done);
}

void CdpPipe::WriteLoop() {
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lock(outMu_);
      outCv_.wait(lock, [&] { return stopping_ || (!writing_ && !outbox_.empty()); });
      if (stopping_) return;
      writing_ = true;
      chunk.swap(outbox_);
      inFlight_ = chunk.size();
    }
    std::string_view rest = chunk;
    bool broken = false, stop = false;
    while (!rest.empty() && !broken && !stop) {
      pollfd fds[2] = {{writeFd_, POLLOUT, 0}, {stopFds_[0], POLLIN, 0}};
      const int n = ::poll(fds, stopFds_[0] >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents) {
        stop = true;
        break;
      }
      const ssize_t written = WriteSome(rest);
      if (written < 0) {
        broken = true;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
      std::lock_guard lock(outMu_);
      inFlight_ = rest.size();
    }
    {
      std::lock_guard lock(outMu_);
      writing_ = false;
      inFlight_ = 0;
      // What a new sender queued meanwhile follows what is left of this.
      if (!rest.empty()) outbox_.insert(0, rest);
    }
    if (stop) return;
    if (broken) {
      End(kConnectionClosed);
      return;
    }
  }
}

void CdpPipe::ReadLoop() {
  std::string buffer;       // the start of a message whose end has not come
  std::size_t scanned = 0;  // bytes of `buffer` known to hold no separator
  std::vector<char> chunk(64 * 1024);
  const char* error = kConnectionClosed;
  for (;;) {
    pollfd fds[2] = {{readFd_, POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
    const int n = ::poll(fds, stopFds_[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) break;
    const ssize_t got = ::read(readFd_, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buffer.append(chunk.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    bool overLong = false;
    for (std::size_t end; (end = buffer.find('\0', scanned)) != std::string::npos;) {
      if (end - start > maxMessageBytes_) {
        overLong = true;
        break;
      }
      Handle(std::string_view(buffer).substr(start, end - start));
      start = scanned = end + 1;
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    if (overLong || buffer.size() > maxMessageBytes_) {
      error = kOverLongMessage;
      break;
    }
  }
  End(error);
}

void CdpPipe::Handle(std::string_view text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  const std::string sessionId = message.value("sessionId", "");
  if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
    Reply reply;
    {
      std::lock_guard lock(pendingMu_);
      if (auto it = pending_.find(id->get<std::int64_t>()); it != pending_.end()) {
        reply = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (!reply) return;
    if (auto error = message.find("error"); error != message.end()) {
      reply(std::unexpected(error->is_object() ? error->value("message", std::string("error"))
                                               : std::string("error")));
    } else {
      reply(message.value("result", nlohmann::json::object()));
    }
    return;
  }
  if (auto method = message.find("method"); method != message.end() && method->is_string()) {
    static const nlohmann::json kEmpty = nlohmann::json::object();
    auto params = message.find("params");
    onEvent_(method->get<std::string>(), params != message.end() ? *params : kEmpty, sessionId);
  }
}

void CdpPipe::End(const std::string& error) {
  std::map<std::int64_t, Reply> pending;
  {
    std::lock_guard lock(pendingMu_);
    closed_ = true;
    pending.swap(pending_);
  }
  for (auto& [id, reply] : pending) reply(std::unexpected(error));
  if (!reported_.exchange(true) && onClosed_) onClosed_();
}

}  // namespace kestru::webview
