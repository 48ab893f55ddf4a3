#include "Morvane/live/ruleset.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <nftables/libnftables.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "launcher/internal/fdio/process.h"

namespace kestru::morvane::live {
namespace {

// The system's own tools, by their fixed paths: this runs as root, and a PATH
// it inherited could name any program.
constexpr const char* kIptables = "/usr/sbin/iptables";
constexpr const char* kNft = "/usr/sbin/nft";

// Where each queue chain hangs: table, built-in chain, our chain, its rule.
struct QueueChain {
  const char* table;
  const char* hook;
  const char* chain;
  std::vector<std::string> match;
};
// Outgoing datagrams and incoming packets before connection tracking, so it
// sees them as rewritten; a new TCP connection's first packet after it.
std::vector<QueueChain> queueChains() {
  return {
      {"raw", "OUTPUT", "MORVANE_DATAGRAMS", {"-p", "udp"}},
      {"raw", "PREROUTING", "MORVANE_PACKETS", {"-p", "udp"}},
      {"mangle",
       "OUTPUT",
       "MORVANE_CONNECTS",
       {"-p", "tcp", "--syn", "-m", "conntrack", "--ctstate", "NEW"}},
  };
}

// Runs a program to its end with its output discarded; whether it succeeded.
bool run(const std::vector<std::string>& argv) {
  const auto pid = fdio::Spawn(
      {.program = argv[0], .argv = argv, .fds = {{1, fdio::DevNull{}}, {2, fdio::DevNull{}}}});
  if (!pid) return false;
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void removeQueueChains() {
  for (const auto& command : QueueRemovalCommands()) run(command);
}

std::string deleteTableCommand() { return std::string("delete table ip ") + kTableName + "\n"; }

// A child that waits for this process to end (its pipe closes) and then
// removes the queue chains. It leaves the process group, so a signal meant
// for the group does not end it first. The write end, or -1.
int startGuard() {
  int ends[2] = {-1, -1};
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) {
    close(ends[0]);
    close(ends[1]);
    return -1;
  }
  if (pid == 0) {
    setsid();
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    // Only the pipe stays open: a copy of the table's netlink socket here
    // would keep the table alive after the host is gone.
    if (dup2(ends[0], 3) != 3) _exit(1);
    close_range(4, ~0U, 0);
    char byte = 0;
    while (read(3, &byte, 1) != 0) {
      if (errno != EINTR) break;
    }
    removeQueueChains();
    // Normally gone with the host's socket already; whatever is left goes too.
    run({kNft, deleteTableCommand()});
    _exit(0);
  }
  close(ends[0]);
  return ends[1];
}

}  // namespace

std::vector<std::vector<std::string>> QueueRemovalCommands() {
  std::vector<std::vector<std::string>> commands;
  for (const QueueChain& c : queueChains()) {
    commands.push_back({kIptables, "-w", "-t", c.table, "-D", c.hook, "-j", c.chain});
    commands.push_back({kIptables, "-w", "-t", c.table, "-F", c.chain});
    commands.push_back({kIptables, "-w", "-t", c.table, "-X", c.chain});
  }
  return commands;
}

struct Ruleset::Context {
  nft_ctx* nft = nullptr;
  bool installed = false;
  int guard = -1;  // closing it lets the guard remove the queue chains
  ~Context() {
    if (nft != nullptr) nft_ctx_free(nft);
    if (guard >= 0) close(guard);
  }
};

Ruleset::Ruleset(std::unique_ptr<Context> context) : context_(std::move(context)) {}
Ruleset::Ruleset(Ruleset&&) noexcept = default;
Ruleset::~Ruleset() { Remove(); }

std::expected<void, std::string> Ruleset::Run(const std::string& commands) {
  if (!context_ || context_->nft == nullptr) return std::unexpected("no packet-filter context");
  if (nft_run_cmd_from_buffer(context_->nft, commands.c_str()) != 0) {
    const char* error = nft_ctx_get_error_buffer(context_->nft);
    return std::unexpected(std::string("packet filter: ") + (error != nullptr ? error : "failed"));
  }
  return {};
}

std::expected<Ruleset, std::string> Ruleset::Install(std::uint16_t queue) {
  auto context = std::make_unique<Context>();
  context->nft = nft_ctx_new(NFT_CTX_DEFAULT);
  if (context->nft == nullptr) return std::unexpected("no packet-filter context");
  nft_ctx_buffer_output(context->nft);
  nft_ctx_buffer_error(context->nft);
  Ruleset rules(std::move(context));
  // Priorities: datagrams are queued before connection tracking (-300) so it
  // sees them as rewritten; a new TCP connection's first packet after it
  // (-150), where its state is known; translation follows at -100.
  const std::string q = std::to_string(queue);
  char mark[16] = {};
  std::snprintf(mark, sizeof mark, "%#x", kRedirectMark);
  const std::string table =
      std::string("table ip ") + kTableName + " {\n" +
      "  flags owner\n"
      "  map targets { type inet_proto . inet_service : ipv4_addr . inet_service; flags timeout; "
      "}\n"
      "  chain redirect_out { type nat hook output priority -100; policy accept;\n"
      "    meta mark " +
      mark +
      " dnat ip to meta l4proto . th sport map @targets; }\n"
      "}\n";
  if (auto done = rules.Run(table); !done) return std::unexpected(done.error());
  rules.context_->installed = true;
  rules.context_->guard = startGuard();
  if (rules.context_->guard < 0) return std::unexpected("no guard process for the queue rules");
  for (const QueueChain& c : queueChains()) {
    std::vector<std::string> rule = {kIptables, "-w", "-t", c.table, "-A", c.chain};
    rule.insert(rule.end(), c.match.begin(), c.match.end());
    for (const char* word : {"-j", "NFQUEUE", "--queue-num"}) rule.emplace_back(word);
    rule.push_back(q);
    // Without a reader the traffic goes on unredirected rather than stopping.
    rule.emplace_back("--queue-bypass");
    if (!run({kIptables, "-w", "-t", c.table, "-N", c.chain}) || !run(rule) ||
        !run({kIptables, "-w", "-t", c.table, "-I", c.hook, "1", "-j", c.chain})) {
      return std::unexpected(std::string("cannot add the queue rules to the ") + c.table +
                             " table (iptables)");
    }
  }
  return rules;
}

std::expected<void, std::string> Ruleset::Redirect(std::uint8_t protocol, std::uint16_t source_port,
                                                   std::uint32_t address, std::uint16_t port) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  const std::string key =
      std::string(protocol == 6 ? "tcp" : "udp") + " . " + std::to_string(source_port);
  const std::string map = std::string(" element ip ") + kTableName + " targets { ";
  // An entry left by an earlier connection from the same port (its proxy may
  // have moved since) gives way: the kernel refuses to add a key that exists
  // with another target. Usually there is none, and deleting it fails.
  (void)Run("delete" + map + key + " }\n");
  return Run("add" + map + key + " timeout 30s : " + text + " . " + std::to_string(port) + " }\n");
}

void Ruleset::Remove() {
  if (!context_ || !context_->installed) return;
  context_->installed = false;
  removeQueueChains();
  (void)Run(deleteTableCommand());
}

}  // namespace kestru::morvane::live
