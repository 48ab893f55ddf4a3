// morvane-host: loads the driver into the simulated machine and serves its
// control device on a Unix socket until SIGTERM, then unloads it.
//
//   morvane-host [--device PATH] [--admin-group GROUP] [--sim PATH | --live QUEUE]
//
// With --sim, a second socket at PATH lets tests feed the simulated filtering
// engine with connection attempts and packets (Morvane/README.md). With
// --live, the kernel's own traffic in this network namespace is fed to it
// through packet queue QUEUE, and the driver's decisions are carried out.
//
// Exit codes: 0 clean unload; 1 the pool reported a leak or the driver left
// objects registered; 2 bad command line or socket; 3 the driver failed to load.

#include <grp.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "Morvane/driver/entry.h"
#include "Morvane/host/server.h"
#include "Morvane/live/platform.h"
#include "Morvane/sim/sim.h"

namespace {

using namespace kestru::morvane;

struct Options {
  std::string device;
  std::optional<gid_t> adminGroup;
  std::string sim;
  std::optional<std::uint16_t> liveQueue;
};

int usage(const char* message) {
  std::fprintf(stderr,
               "morvane-host: %s\nusage: morvane-host [--device PATH] [--admin-group GROUP] "
               "[--sim PATH | --live QUEUE]\n",
               message);
  return 2;
}

std::optional<gid_t> groupId(const std::string& name) {
  std::string buffer(16384, '\0');
  group entry{};
  group* found = nullptr;
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--device" || arg == "--admin-group" || arg == "--sim" || arg == "--live") &&
        i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--live") {
        char* end = nullptr;
        const unsigned long queue = std::strtoul(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || queue > 65535) return usage("bad queue number");
        options.liveQueue = static_cast<std::uint16_t>(queue);
      } else if (arg == "--device") {
        options.device = value;
      } else if (arg == "--sim") {
        options.sim = value;
      } else {
        options.adminGroup = groupId(value);
        if (!options.adminGroup) return usage(("no group " + value).c_str());
      }
    } else {
      return usage(("unknown argument " + std::string(arg)).c_str());
    }
  }
  if (options.liveQueue && !options.sim.empty())
    return usage("--sim and --live exclude each other");
  if (options.device.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
      return usage("XDG_RUNTIME_DIR is not set; name the socket with --device");
    }
    options.device = std::string(runtime) + "/Morvane";
  }

  // SIGTERM and SIGINT arrive as a readable descriptor in the serving loop.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  host::Fd stop(signalfd(-1, &stopSignals, SFD_CLOEXEC));
  if (!stop) return usage("no signal descriptor");

  sim::Machine machine;
  machine.EchoTraces(stderr);
  const kp::NTSTATUS loaded = machine.Load(DriverEntry);
  if (!kp::NT_SUCCESS(loaded)) {
    std::fprintf(stderr, "morvane-host: the driver failed to load: 0x%08X\n",
                 static_cast<unsigned>(loaded));
    return 3;
  }

  auto listener = host::ListenAt(options.device, options.adminGroup);
  if (!listener) {
    std::fprintf(stderr, "morvane-host: %s\n", listener.error().c_str());
    machine.Unload();
    return 2;
  }
  std::optional<host::Fd> feed;
  if (!options.sim.empty()) {
    auto feedListener = host::ListenAt(options.sim, options.adminGroup);
    if (!feedListener) {
      std::fprintf(stderr, "morvane-host: %s\n", feedListener.error().c_str());
      unlink(options.device.c_str());
      machine.Unload();
      return 2;
    }
    feed.emplace(std::move(*feedListener));
  }
  std::unique_ptr<live::LivePlatform> platform;
  host::Fd liveStop;
  std::thread liveThread;
  if (options.liveQueue) {
    auto started = live::LivePlatform::Start(machine, *options.liveQueue);
    liveStop = host::Fd(eventfd(0, EFD_CLOEXEC));
    if (!started || !liveStop) {
      std::fprintf(stderr, "morvane-host: %s\n",
                   started ? "no event descriptor" : started.error().c_str());
      unlink(options.device.c_str());
      machine.Unload();
      return 2;
    }
    platform = std::move(*started);
    liveThread = std::thread([&platform, &liveStop] {
      if (auto served = platform->Serve(liveStop.get()); !served) {
        std::fprintf(stderr, "morvane-host: live traffic: %s\n", served.error().c_str());
        // Nobody would decide the queued packets any more: stop the host,
        // which removes the rules, rather than hold the namespace's traffic.
        kill(getpid(), SIGTERM);
      }
    });
  }
  std::fprintf(stderr, "morvane-host: serving %s\n", options.device.c_str());

  host::Serve(*listener, stop, machine, {geteuid(), options.adminGroup}, feed ? &*feed : nullptr);

  if (platform) {
    const std::uint64_t one = 1;
    (void)!write(liveStop.get(), &one, sizeof one);
    liveThread.join();
    // The rules go before the queue: nothing may be queued to a closed queue.
    platform->Remove();
    platform.reset();
  }

  unlink(options.device.c_str());
  if (feed) unlink(options.sim.c_str());
  const sim::UnloadReport report = machine.Unload();
  std::fputs(report.leaks.c_str(), stderr);
  for (const std::string& leftover : report.leftovers) {
    std::fprintf(stderr, "morvane-host: %s\n", leftover.c_str());
  }
  std::fprintf(stderr, "morvane-host: unloaded%s\n", report.Clean() ? "" : " with leaks");
  return report.Clean() ? 0 : 1;
}
