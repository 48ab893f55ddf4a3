#pragma once

// The DevTools protocol over a pair of pipes: NUL-terminated JSON messages,
// commands matched to their replies by id, events handed to a callback. A
// reader thread parses everything; callbacks run on it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace kestru::webview {

class CdpPipe {
 public:
  using Reply = std::function<void(std::expected<nlohmann::json, std::string> result)>;
  using EventFn = std::function<void(const std::string& method, const nlohmann::json& params,
                                     const std::string& sessionId)>;
  using ClosedFn = std::function<void()>;

  // Takes ownership of both descriptors.
  CdpPipe(int writeFd, int readFd, EventFn onEvent, ClosedFn onClosed);
  ~CdpPipe();
  CdpPipe(const CdpPipe&) = delete;
  CdpPipe& operator=(const CdpPipe&) = delete;

  // Any thread. `reply` gets the result or the error message; it gets
  // "browser connection closed" when the pipe ends first. False when the
  // message could not be written.
  bool Send(const std::string& method, nlohmann::json params, const std::string& sessionId,
            Reply reply);
  bool Closed() const { return closed_; }

 private:
  void ReadLoop();
  void Handle(std::string_view text);
  void FailPending();

  const int writeFd_;
  const int readFd_;
  int stopFds_[2] = {-1, -1};
  EventFn onEvent_;
  ClosedFn onClosed_;
  std::mutex writeMu_;
  std::mutex pendingMu_;
  std::map<std::int64_t, Reply> pending_;
  std::int64_t nextId_ = 1;
  std::atomic<bool> closed_{false};
  std::thread reader_;
};

// Standard base64 with padding.
std::string Base64(std::string_view data);
// The inverse of Base64; nullopt for text that is not padded standard base64.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace kestru::webview
