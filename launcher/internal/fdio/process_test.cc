#include "launcher/internal/fdio/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>

#include "launcher/internal/fdio/fdio.h"

namespace kestru::fdio {
namespace {

namespace fs = std::filesystem;

// Every child below gets the test's pipe as descriptor 3 and reports there.
constexpr int kReport = 3;

// `text` with "$TMP", "$PID" and "$GROUP" replaced.
std::string Expand(std::string text, const std::string& tmp, pid_t pid) {
  const std::pair<std::string_view, std::string> words[] = {
      {"$TMP", tmp}, {"$PID", std::to_string(pid)}, {"$GROUP", std::to_string(::getpgrp())}};
  for (const auto& [word, value] : words) {
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
      text.replace(at, word.size(), value);
      at += value.size();
    }
  }
  return text;
}

struct Report {
  pid_t pid = -1;
  std::string text{};
  int status = -1;
};

// Starts `request` with the report pipe added first, collects what the child
// writes there until it ends, and reaps it.
std::expected<Report, int> RunReporting(SpawnRequest request) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd read_end(ends[0]);
  // Above the descriptors the plans name, so placing it cannot clash.
  UniqueFd write_end(::fcntl(ends[1], F_DUPFD_CLOEXEC, 10));
  ::close(ends[1]);
  request.fds.insert(request.fds.begin(), ChildFd{kReport, CopyOf{write_end.get()}});
  const auto pid = Spawn(request);
  write_end.reset();
  if (!pid) return std::unexpected(pid.error());
  Report report{.pid = *pid};
  char buffer[4096];
  for (ssize_t n; (n = ::read(read_end.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.text.append(buffer, static_cast<std::size_t>(n));
  }
  while (::waitpid(*pid, &report.status, 0) < 0 && errno == EINTR) {
  }
  return report;
}

std::vector<std::string> Shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

TEST(Spawn, DescriptorsEnvironmentPathAndProcessGroupAreAsRequested) {
  ASSERT_EQ(::setenv("KESTRU_PROCESS_TEST_OURS", "ours", 1), 0);
  struct Case {
    const char* name;
    SpawnRequest request;
    std::string expected;  // on the report pipe
  };
  const Case cases[] = {
      {"standard output into a pipe",
       {.program = "/bin/sh", .argv = Shell("echo out"), .fds = {{1, CopyOf{kReport}}}},
       "out\n"},
      {"standard error as a copy of standard output",
       {.program = "/bin/sh",
        .argv = Shell("echo err >&2"),
        .fds = {{1, CopyOf{kReport}}, {2, CopyOf{1}}}},
       "err\n"},
      {"/dev/null, read-only as input and write-only as output",
       {.program = "/bin/sh",
        .argv = Shell("ends=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); echo \"$ends\" >&3;"
                      "echo lost;"
                      "{ echo x >&0; } 2>/dev/null || echo input-is-read-only >&3"),
        .fds = {{0, DevNull{}}, {1, DevNull{}}}},
       "/dev/null\n/dev/null\ninput-is-read-only\n"},
      {"files opened with their flags and mode",
       {.program = "/bin/sh",
        .argv = Shell("echo one; echo two >&4; cat /proc/$$/fd/4 >&3;"
                      "stat -L -c %a /proc/$$/fd/4 >&3"),
        .fds = {{1, OpenFile{"$TMP/out", O_WRONLY | O_CREAT | O_TRUNC, 0600}},
                {4, OpenFile{"$TMP/out", O_WRONLY | O_APPEND, 0}}}},
       "one\ntwo\n600\n"},
      {"program looked up in PATH",
       {.program = "sh", .argv = {"sh", "-c", "echo found >&3"}, .searchPath = true},
       "found\n"},
      {"our environment by default",
       {.program = "/bin/sh", .argv = Shell("echo \"$KESTRU_PROCESS_TEST_OURS\" >&3")},
       "ours\n"},
      {"a given environment replaces ours",
       {.program = "/bin/sh",
        .argv = Shell("echo \"${KESTRU_PROCESS_TEST_OURS:-unset} $PROBE\" >&3"),
        .env = std::vector<std::string>{"PROBE=given"}},
       "unset given\n"},
      {"a process group of its own",
       {.program = "/bin/sh",
        .argv = Shell("read -r _ _ _ _ group _ </proc/$$/stat; echo $group >&3"),
        .newProcessGroup = true},
       "$PID\n"},
      {"our process group by default",
       {.program = "/bin/sh",
        .argv = Shell("read -r _ _ _ _ group _ </proc/$$/stat; echo $group >&3")},
       "$GROUP\n"},
  };
  const fs::path tmp =
      fs::path(::testing::TempDir()) / ("fdio_process_" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnRequest request = c.request;
    for (auto& plan : request.fds) {
      if (auto* file = std::get_if<OpenFile>(&plan.source)) {
        file->path = Expand(file->path, tmp.string(), 0);
      }
    }
    const auto report = RunReporting(request);
    ASSERT_TRUE(report) << std::strerror(report.error());
    EXPECT_EQ(report->text, Expand(c.expected, tmp.string(), report->pid));
    EXPECT_TRUE(WIFEXITED(report->status) && WEXITSTATUS(report->status) == 0) << report->status;
  }
  fs::remove_all(tmp);
  ::unsetenv("KESTRU_PROCESS_TEST_OURS");
}

// A signal set line of /proc/<pid>/status ("SigBlk:\t0000000000000200").
std::uint64_t SignalSet(const std::string& status, std::string_view field) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << field << " missing from " << status;
  return 0;
}

constexpr std::uint64_t Bit(int sig) { return std::uint64_t{1} << (sig - 1); }

TEST(Spawn, ResetSignalsUnblocksAllAndKeepsOnlyTheNamedDispositions) {
  // Ours while the children start: SIGUSR1 blocked, SIGUSR2 and SIGPIPE ignored.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {
  }, old_usr2{}, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &old_usr2);
  ::sigaction(SIGPIPE, &ignore, &old_pipe);

  struct Case {
    const char* name;
    std::optional<SignalReset> reset;
    std::uint64_t blocked;  // of SIGUSR1, SIGUSR2 and SIGPIPE
    std::uint64_t ignored;
  };
  const Case cases[] = {
      {"inherited", std::nullopt, Bit(SIGUSR1), Bit(SIGUSR2) | Bit(SIGPIPE)},
      {"reset keeping SIGPIPE", SignalReset{{SIGPIPE}}, 0, Bit(SIGPIPE)},
      {"reset keeping nothing", SignalReset{}, 0, 0},
  };
  const std::uint64_t watched = Bit(SIGUSR1) | Bit(SIGUSR2) | Bit(SIGPIPE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = RunReporting({.program = "/bin/cat",
                                      .argv = {"cat", "/proc/self/status"},
                                      .fds = {{1, CopyOf{kReport}}},
                                      .resetSignals = c.reset});
    ASSERT_TRUE(report) << std::strerror(report.error());
    EXPECT_EQ(SignalSet(report->text, "SigBlk:") & watched, c.blocked);
    EXPECT_EQ(SignalSet(report->text, "SigIgn:") & watched, c.ignored);
    if (c.reset) {
      EXPECT_EQ(SignalSet(report->text, "SigBlk:"), 0u) << "nothing blocked at all";
    }
  }

  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(Spawn, WhatCannotStartIsAnErrnoAndNoChild) {
  struct Case {
    const char* name;
    SpawnRequest request;
    int error;
  };
  const Case cases[] = {
      {"missing program", {.program = "/nonexistent/program", .argv = {"program"}}, ENOENT},
      {"a bare name is not looked up without PATH search",
       {.program = "sh", .argv = {"sh", "-c", "true"}},
       ENOENT},
      {"not in PATH",
       {.program = "kestru-no-such-program", .argv = {"x"}, .searchPath = true},
       ENOENT},
      {"not a program", {.program = "/dev/null", .argv = {"null"}}, EACCES},
      {"output file in a missing folder",
       {.program = "/bin/true",
        .argv = {"true"},
        .fds = {{1, OpenFile{"/nonexistent/folder/out", O_WRONLY | O_CREAT, 0600}}}},
       ENOENT},
      {"copy of an invalid descriptor",
       {.program = "/bin/true", .argv = {"true"}, .fds = {{1, CopyOf{-1}}}},
       EBADF},
      {"no arguments at all", {.program = "/bin/true"}, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pid = Spawn(c.request);
    ASSERT_FALSE(pid) << "started " << *pid;
    EXPECT_EQ(pid.error(), c.error) << std::strerror(pid.error());
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child left to reap";
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kestru::fdio
