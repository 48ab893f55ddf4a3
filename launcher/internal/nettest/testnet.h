#pragma once

// Network namespaces for the diagnostics' tests and benchmarks: a client, a
// router and a target joined by veth pairs, with addresses from the
// documentation ranges, and no route anywhere else, so every packet stays
// inside. Everything is removed when the objects go, also after a failure.

#include <string>
#include <vector>

namespace kestru::nettest::testnet {

// Runs argv (no shell, program looked up in PATH) to its end; its output
// goes to `output` when given. The exit code, or -1 when it did not start.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr);

// Why this process cannot make namespaces (not root, no "ip netns"), or
// empty when it can.
std::string Unavailable();

// A named network namespace, deleted on destruction.
class Namespace {
 public:
  explicit Namespace(std::string name);
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& name() const { return name_; }
  bool created() const { return created_; }
  // Runs a command inside; its exit code.
  int Exec(std::vector<std::string> argv, std::string* output = nullptr) const;

 private:
  std::string name_;
  bool created_ = false;
};

// Moves the calling thread into a namespace and back. Threads the caller
// starts meanwhile are born inside it, and sockets opened inside stay there.
class Enter {
 public:
  explicit Enter(const Namespace& ns);
  ~Enter();
  Enter(const Enter&) = delete;
  Enter& operator=(const Enter&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// client 192.0.2.2 — 192.0.2.1 router 198.51.100.1 — 198.51.100.10 target.
class RoutedPath {
 public:
  static constexpr const char* kClient = "192.0.2.2";
  static constexpr const char* kRouterNear = "192.0.2.1";
  static constexpr const char* kRouterFar = "198.51.100.1";
  static constexpr const char* kTarget = "198.51.100.10";
  // An address nobody holds: the router answers that it has no route.
  static constexpr const char* kNowhere = "203.0.113.99";

  // `tag` keeps the names of concurrent tests apart.
  explicit RoutedPath(const std::string& tag);

  // The first command that failed, or empty when the path is up.
  std::string Create();
  // Gives the target another address of 198.51.100.0/24.
  bool AddTargetAddress(const std::string& address);
  // Lets unprivileged ICMP datagram sockets work in the client (or not, so
  // that echoes go through a raw socket).
  bool AllowPingSockets(bool allow);

  const Namespace& client() const { return client_; }
  const Namespace& router() const { return router_; }
  const Namespace& target() const { return target_; }

 private:
  Namespace client_, router_, target_;
};

}  // namespace kestru::nettest::testnet
