#pragma once

// Connectivity checks for start-up and the connection watch: is any network
// interface up, does a check URL answer over HTTP, and does a URL's server
// accept a TCP connection. Every failure becomes a boolean answer.

#include <chrono>
#include <memory>
#include <string_view>

#include "launcher/internal/ctx/context.h"
#include "launcher/internal/netcheck/dial.h"
#include "launcher/internal/netcheck/http_client.h"
#include "launcher/internal/netcheck/interfaces.h"

namespace kestru::netcheck {

struct CheckerOptions {
  HttpOptions http;
  // Name resolution and connect of Reachable together.
  std::chrono::milliseconds dialLimit{5000};
  Resolver resolve = SystemResolver();
  std::chrono::milliseconds retryInterval{1000};
};

class Checker {
 public:
  explicit Checker(std::shared_ptr<const InterfaceSource> interfaces = SystemInterfaces(),
                   CheckerOptions options = {});

  // True when some interface other than loopback is up, or when the
  // interface list cannot be read.
  bool NetworkAvailable() const;

  // False without a network or when an http(s) URL with a host gets no HTTP
  // answer (any status counts as an answer); true for anything it cannot test.
  bool TestConnection(const ctx::Context& ctx, std::string_view url) const;

  // Repeats TestConnection until it passes (true) or ctx ends (false).
  bool WaitForConnection(const ctx::Context& ctx, std::string_view url) const;

  // Whether the URL's server accepts a TCP connection (see DialTargetOf).
  bool Reachable(std::string_view url) const;

 private:
  std::shared_ptr<const InterfaceSource> interfaces_;
  CheckerOptions options_;
  HttpClient http_;
};

// The module-wide checker over the system's interfaces, made on first use.
const Checker& DefaultChecker();

bool NetworkAvailable();
bool TestConnection(const ctx::Context& ctx, std::string_view url);
bool WaitForConnection(const ctx::Context& ctx, std::string_view url);
bool Reachable(std::string_view url);

}  // namespace kestru::netcheck
