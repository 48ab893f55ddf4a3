#include "launcher/internal/controller/controller.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <latch>
#include <utility>

#include "launcher/internal/controller/command_line.h"
#include "launcher/internal/controller/line_splitter.h"
#include "launcher/internal/controller/platform_linux.h"
#include "launcher/internal/text/text.h"

namespace kestru::controller {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// A one-way completion signal.
class Completion {
 public:
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // True when closed within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace

// One process started by this supervisor, with what its tasks share.
struct Controller::Run {
  explicit Run(std::unique_ptr<ChildProcess> p) : process(std::move(p)), pid(process->Id()) {}

  const std::unique_ptr<ChildProcess> process;
  const Pid pid;
  Completion exited;
  std::latch pumpsDone{2};
  std::deque<std::string> stderrTail;  // guarded by Controller::mu_
};

bool HeldByAnotherUser(Platform& platform, int port) {
  // Either family counts: a dual-stack listener shows in the IPv6 table only
  // and still takes IPv4 connections.
  for (const auto family : {AddressFamily::kIPv4, AddressFamily::kIPv6}) {
    for (const auto& holder : platform.ListeningTcpHolders(family)) {
      if (holder.port == port && !holder.usersOwn) return true;
    }
  }
  return false;
}

std::shared_ptr<Platform> Controller::DefaultPlatform() { return LinuxPlatform(); }

Controller::Controller(logging::Logger log, ProgramSetup options,
                       std::shared_ptr<Platform> platform)
    : log_(std::move(log)), options_(std::move(options)), platform_(std::move(platform)) {}

Controller::~Controller() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
  }
  if (run && !run->exited.Closed()) run->process->Release();
  tasks_.Wait();
}

std::expected<void, std::string> Controller::EnsureRunning(bool verbose) {
  const Pid found = findRunning();
  if (found == 0) return launch(verbose);
  bool attached = false;
  {
    std::lock_guard lock(mu_);
    if (found != pid_) {
      pid_ = found;
      attached = true;
    }
  }
  if (attached)
    log_.Info("attached to running controller (stdout not available)", {{"pid", found}});
  return {};
}

std::vector<int> Controller::ListeningPorts() {
  std::set<Pid> pids;
  if (const Pid pid = PID(); pid != 0) {
    pids.insert(pid);
  } else {
    for (const Pid p : processesByName(imageName())) pids.insert(p);
  }
  auto ports = listeningPorts(pids);
  log_.Info("controller ports", {{"ports", text::BracketList(ports)}});
  return ports;
}

bool Controller::PortHeldByAnotherUser(int port) const {
  return HeldByAnotherUser(*platform_, port);
}

Pid Controller::PID() const {
  std::lock_guard lock(mu_);
  return pid_;
}

bool Controller::IsRunning() const { return !processesByName(imageName()).empty(); }

namespace {
// Set while this thread runs a crash handler, which may itself replace the
// handler without waiting for itself.
thread_local bool t_in_crash_handler = false;
}  // namespace

void Controller::OnUnexpectedExit(CrashHandler handler) {
  CrashHandler previous;
  {
    std::unique_lock lock(mu_);
    previous = std::exchange(onCrash_, std::move(handler));
    if (!t_in_crash_handler) crashCallsDone_.wait(lock, [&] { return crashCalls_ == 0; });
  }
  // `previous` goes here, outside the lock.
}

void Controller::Stop(std::chrono::milliseconds timeout) {
  Pid pid = 0;
  std::shared_ptr<Run> own;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    pid = pid_;
    // The exit signal speaks only for the process it belongs to, not for a
    // copy attached to after that one ended.
    if (run_ && run_->pid == pid) own = run_;
  }
  if (pid == 0) {
    const auto running = processesByName(imageName());
    if (running.empty()) return;
    pid = running.front();
  }
  if (own) {
    if (own->exited.WaitFor(timeout)) return;
  } else if (waitPID(pid, timeout)) {
    return;
  }

  log_.Info("terminating controller", {{"pid", pid}});
  if (auto terminated = terminate(pid); !terminated) {
    log_.Warn("terminate failed, trying taskkill", {{"err", terminated.error()}});
    if (auto killed = platform_->KillTree(pid); !killed) {
      log_.Error("taskkill failed", {{"err", killed.error()}});
    }
  }
}

Pid Controller::findRunning() {
  {
    std::lock_guard lock(mu_);
    if (run_ && !run_->exited.Closed()) return pid_;
  }
  const auto running = processesByName(imageName());
  return running.empty() ? 0 : running.front();
}

std::expected<void, std::string> Controller::launch(bool verbose) {
  const std::string args = EffectiveArgs(options_.args, verbose);
  log_.Info("starting controller",
            {{"exe", options_.exe}, {"args", args}, {"visible", options_.visible}});

  auto started = platform_->Start({.exe = options_.exe,
                                   .commandLine = JoinCommandLine(options_.exe, args),
                                   .hidden = !options_.visible});
  if (!started) {
    if (started.error().stage == StartFailure::Stage::kPipe)
      return std::unexpected(started.error().message);
    return std::unexpected("start " + options_.exe + ": " + started.error().message);
  }
  auto run = std::make_shared<Run>(std::move(*started));
  {
    std::lock_guard lock(mu_);
    run_ = run;
    pid_ = run->pid;
    stopping_ = false;
  }
  log_.Info("controller started", {{"pid", run->pid}});

  tasks_.Go([this, run] { pump(run->process->Stdout(), false, *run); });
  tasks_.Go([this, run] { pump(run->process->Stderr(), true, *run); });
  tasks_.Go([this, run] { wait(run); });
  return {};
}

void Controller::pump(OutputStream& stream, bool is_stderr, Run& run) {
  LineSplitter lines(kMaxLineBytes, [&](std::string_view line) {
    if (line.empty()) return;
    if (!is_stderr) {
      log_.Debug("controller stdout", {{"line", line}});
      return;
    }
    log_.Info("controller stderr", {{"line", line}});
    std::lock_guard lock(mu_);
    run.stderrTail.emplace_back(line);
    if (run.stderrTail.size() > kStderrTailLines) run.stderrTail.pop_front();
  });
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    const auto got = stream.Read(buffer);
    if (!got || *got == 0) break;
    lines.Feed(std::string_view(buffer.data(), *got));
  }
  lines.Finish();
  run.pumpsDone.count_down();
}

void Controller::wait(const std::shared_ptr<Run>& run) {
  run->pumpsDone.wait();
  const Exit exit = run->process->Wait();
  if (exit.released) return;  // the supervisor is going away; nothing is known
  run->exited.Close();

  std::vector<std::string> tail;
  bool expected = false;
  CrashHandler on_crash;
  {
    std::lock_guard lock(mu_);
    tail.assign(run->stderrTail.begin(), run->stderrTail.end());
    expected = stopping_;
    // Taken and counted in one hold, so unregistering cannot slip between.
    if (!expected && onCrash_ && !tail.empty()) {
      on_crash = onCrash_;
      ++crashCalls_;
    }
  }
  log_.Info("controller exited", {{"pid", run->pid},
                                  {"err", exit.error.empty() ? "<nil>" : exit.error},
                                  {"expected", expected}});
  if (!on_crash) return;
  t_in_crash_handler = true;
  on_crash(tail);
  t_in_crash_handler = false;
  on_crash = nullptr;
  {
    std::lock_guard lock(mu_);
    --crashCalls_;
  }
  crashCallsDone_.notify_all();
}

std::vector<Pid> Controller::processesByName(const std::string& image) const {
  std::vector<Pid> own;
  for (const Pid pid : platform_->ProcessesNamed(image)) {
    // Another user's program of the same name is not ours to talk to, wait
    // for or end.
    if (platform_->IsOwnProcess(pid)) {
      own.push_back(pid);
    } else {
      log_.Warn("controller of another user ignored", {{"pid", pid}});
    }
  }
  return own;
}

bool Controller::waitPID(Pid pid, std::chrono::milliseconds timeout) {
  return platform_->WaitPID(pid, timeout);
}

std::expected<void, std::string> Controller::terminate(Pid pid) {
  return platform_->Terminate(pid);
}

std::vector<int> Controller::listeningPorts(const std::set<Pid>& pids) {
  std::vector<int> ports;
  if (pids.empty()) return ports;
  for (const auto family : {AddressFamily::kIPv4, AddressFamily::kIPv6}) {
    for (const auto& row : platform_->ListeningTcp(family, pids)) {
      if (row.port == 0 || !pids.contains(row.owner)) continue;
      if (std::find(ports.begin(), ports.end(), row.port) == ports.end()) ports.push_back(row.port);
    }
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

std::string Controller::imageName() const {
  if (!options_.imageName.empty()) return text::ToLower(options_.imageName);
  const auto slash = options_.exe.find_last_of("/\\");
  return text::ToLower(slash == std::string::npos ? options_.exe : options_.exe.substr(slash + 1));
}

}  // namespace kestru::controller
