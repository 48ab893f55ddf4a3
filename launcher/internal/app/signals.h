#pragma once

// Turns SIGINT, SIGTERM and SIGHUP into an orderly quit: the handler only
// writes to a pipe; a task of our own calls back outside signal context.

#include <functional>
#include <thread>

namespace kestru::app {

// A write to a pipe or socket whose reader has gone (the browser's DevTools
// pipe after a browser crash, a closed upload connection) fails with EPIPE
// instead of ending the launcher. Processes started afterwards inherit it.
void IgnoreBrokenPipes();

class QuitSignals {
 public:
  explicit QuitSignals(std::function<void(int signal)> onSignal);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  void Loop();

  std::function<void(int)> onSignal_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace kestru::app
