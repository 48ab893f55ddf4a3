#pragma once

// The writer loop's side of pushed streams, internal to the HTTP server: the
// sockets handed over by their connections, each with the text it is
// writing, all written without blocking from the one serving thread.

#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "launcher/feed/http.h"

namespace kestru::feed::http {

// A connection handed to the writer loop, with what it is to be sent.
struct Server::Adoption {
  int fd = -1;
  bool chunked = false;  // frame the pushed texts as HTTP/1.1 chunks
  // Sent first as it is: the head of the answer, or a whole refusal.
  std::shared_ptr<const std::string> head;
  Push push;
  // A refusal: close once `head` is sent.
  bool closeWhenSent = false;
};

// The whole answer to a connection that cannot be served for want of
// resources: 503, then close.
std::shared_ptr<const std::string> RefusalText();

// Hears of the changes of the topics that pushed streams follow. A change
// is pushed at once on the setter's thread when no one else is writing the
// streams, so no thread has to wake before the consumers get it; otherwise
// the writer loop is woken to push it.
class Server::TopicHook final : public Topic::Watcher {
 public:
  explicit TopicHook(std::shared_ptr<Signal> wake) : wake_(std::move(wake)) {}
  void OnChange() override;
  void Attach(Pusher* pusher);
  // Returns once no setter is inside the pusher any more.
  void Detach();

 private:
  std::mutex mu_;  // held while a setter pushes
  Pusher* pusher_ = nullptr;
  std::shared_ptr<Signal> wake_;
};

// Each stream is in the serving thread's epoll set with its id (from
// kFirstStreamId on) as the event data. The serving thread calls in here; a
// topic's setter may push a change meanwhile (TryPushTopics). One caller at
// a time writes: the lock is held across sends, which never block.
class Server::Pusher {
 public:
  Pusher(Server& server, int epoll_fd);
  ~Pusher();
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  void Add(Adoption adoption, Clock::time_point now);
  void OnEvent(std::uint64_t id, std::uint32_t events, Clock::time_point now);
  // Some topic has a newer text.
  void OnTopicChange(Clock::time_point now);
  // Pushes newer topic texts now unless another thread is writing; false
  // when it could not, or when a stream was left with a text in progress
  // (the serving thread then has a new write deadline to watch).
  bool TryPushTopics(Clock::time_point now);
  // Ends streams past their write deadline, sends due idle texts.
  void OnTimers(Clock::time_point now);
  // The earliest time at which OnTimers has something to do.
  std::optional<Clock::time_point> NextDeadline() const;
  void EndAll();

 private:
  struct Stream {
    int fd = -1;
    bool chunked = false;
    bool closeWhenSent = false;
    std::shared_ptr<const std::string> head;
    std::deque<std::shared_ptr<const std::string>> first;
    std::shared_ptr<Topic> topic;
    std::uint64_t sentVersion = 0;
    std::shared_ptr<const std::string> idleText;
    Clock::duration idleInterval{};
    Clock::duration writeTimeout{};

    // The text being written, with its chunk frame when framed.
    std::shared_ptr<const std::string> text;
    bool framed = false;
    char prefix[20] = {};
    std::size_t prefixSize = 0;
    std::size_t sent = 0;
    std::size_t total = 0;
    Clock::time_point writeDeadline = Clock::time_point::max();
    Clock::time_point nextIdle = Clock::time_point::max();
    // A refusal that was sent: waiting for the consumer to close.
    bool lingering = false;
    Clock::time_point lingerDeadline = Clock::time_point::max();
  };

  void PushTopicsLocked(Clock::time_point now);
  // Picks the next text to write; false when there is none now.
  bool TakeNext(Stream& s, Clock::time_point now);
  // The topic's text of `version` framed as a chunk, made once per version.
  std::shared_ptr<const std::string> Chunk(Topic* topic, std::shared_ptr<const std::string> text,
                                           std::uint64_t version);
  void Begin(Stream& s, std::shared_ptr<const std::string> text, bool framed,
             Clock::time_point now);
  // Writes until the socket is full or nothing is due; false: end the stream.
  bool Pump(Stream& s, Clock::time_point now);
  // Drops what the consumer sends; false when it went away.
  bool Drain(Stream& s);
  void End(std::uint64_t id);

  Server& server_;
  const int epollFd_;
  mutable std::mutex mu_;
  std::uint64_t nextId_ = kFirstStreamId;
  std::unordered_map<std::uint64_t, Stream> streams_;
  // Topics this loop watches, with the number of streams that follow each
  // and their newest text framed as a chunk, made once for all streams.
  struct Followed {
    std::shared_ptr<Topic> topic;
    int followers = 0;
    std::uint64_t chunkVersion = 0;
    std::shared_ptr<const std::string> chunk;
  };
  std::map<Topic*, Followed> topics_;
};

}  // namespace kestru::feed::http
