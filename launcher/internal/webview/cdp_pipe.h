#pragma once

// The DevTools protocol over a pair of pipes: NUL-terminated JSON messages,
// commands matched to their replies by id, events handed to a callback. A
// reader thread parses everything; callbacks run on it. Writes never block
// the caller: what the pipe does not take at once waits in a bounded queue
// that a writer thread drains, and a browser that lets the queue fill has
// stopped reading, which ends the connection like the browser's exit.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "launcher/internal/text/base64.h"

namespace kestru::webview {

class CdpPipe {
 public:
  using Reply = std::function<void(std::expected<nlohmann::json, std::string> result)>;
  using EventFn = std::function<void(const std::string& method, const nlohmann::json& params,
                                     const std::string& sessionId)>;
  using ClosedFn = std::function<void()>;

  // Bytes that may wait for the browser to read them.
  static constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

  // The longest message the browser may send. Its largest are a page's
  // messages, which the channel script keeps to kMaxWebMessageChars UTF-16
  // units (page_scripts.h; at most six bytes each once escaped into the
  // event, 6 MiB), and the debugging screenshot; this is several times
  // either. Anything longer is a page flooding the connection, and the
  // connection ends as on the browser's exit instead of holding it all.
  static constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

  // Takes ownership of both descriptors. `onClosed` runs once, when the
  // browser's side ends, stops reading (more than `maxQueuedBytes` wait) or
  // sends a message longer than `maxMessageBytes`.
  CdpPipe(int writeFd, int readFd, EventFn onEvent, ClosedFn onClosed,
          std::size_t maxQueuedBytes = kMaxQueuedBytes,
          std::size_t maxMessageBytes = kMaxMessageBytes);
  ~CdpPipe();
  CdpPipe(const CdpPipe&) = delete;
  CdpPipe& operator=(const CdpPipe&) = delete;

  // Any thread; returns without waiting for the browser. `reply` gets the
  // result or the error message; it gets "browser connection closed" when
  // the pipe ends first. False when the message cannot be sent.
  bool Send(const std::string& method, nlohmann::json params, const std::string& sessionId,
            Reply reply);
  bool Closed() const { return closed_; }

 private:
  void ReadLoop();
  void WriteLoop();
  void Handle(std::string_view text);
  // Writes what the pipe takes now; the bytes written, or -1 on a broken pipe.
  ssize_t WriteSome(std::string_view text);
  // Marks the connection ended, fails every pending call with `error` and
  // reports the end (once).
  void End(const std::string& error);

  const int writeFd_;
  const int readFd_;
  int stopFds_[2] = {-1, -1};
  EventFn onEvent_;
  ClosedFn onClosed_;
  const std::size_t maxQueuedBytes_;
  const std::size_t maxMessageBytes_;
  std::atomic<bool> reported_{false};

  std::mutex pendingMu_;
  std::map<std::int64_t, Reply> pending_;
  std::int64_t nextId_ = 1;
  std::atomic<bool> closed_{false};

  // Outgoing bytes. Whoever holds `writing_` is the only writer: a sender
  // whose message finds the queue empty, or the writer thread.
  std::mutex outMu_;
  std::condition_variable outCv_;
  std::string outbox_;
  std::size_t inFlight_ = 0;  // taken by a writer, not yet in the pipe
  bool writing_ = false;
  bool stopping_ = false;

  std::thread reader_;
  std::thread writer_;
};

// Screenshots and fulfilled bodies cross the protocol as Base64.
using text::Base64;
using text::DecodeBase64;

}  // namespace kestru::webview
