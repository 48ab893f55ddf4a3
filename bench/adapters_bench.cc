// The "adapters" call on a machine with many interfaces: a namespace this
// benchmark makes holds N veth interfaces (N/2 pairs, all up, each with an
// IPv4 and an IPv6 address) and a default route.
//
//   BM_AdaptersCall/N  the whole inventory (link dump, addresses, ethtool
//                      per link, route, interface table, empty simulation)
//   BM_LinkDump/N      one rtnetlink link dump alone, as the baseline the
//                      call's cost is compared with
//
// At the end the ratio of the call to the bare dump at 50 interfaces and of
// the call at 50 to the call at 10 is printed. Needs root; skips without.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "launcher/internal/adapters/inventory.h"
#include "launcher/internal/adapters/linux_net.h"
#include "launcher/internal/adapters/linux_system.h"
#include "launcher/internal/nettest/testnet.h"

namespace {

using namespace kestru;
namespace testnet = nettest::testnet;

std::map<std::string, double> nsPerCall;

// A namespace with `interfaces` veths, made once per size.
std::shared_ptr<testnet::Namespace> namespaceWith(int interfaces) {
  static std::map<int, std::shared_ptr<testnet::Namespace>> made;
  if (auto it = made.find(interfaces); it != made.end()) return it->second;
  auto ns = std::make_shared<testnet::Namespace>("kadp-bench-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(interfaces));
  if (!ns->created()) return nullptr;
  const std::string batch = "/tmp/kadp-bench-" + std::to_string(::getpid()) + ".batch";
  {
    std::ofstream out(batch);
    for (int i = 0; i < interfaces / 2; ++i) {
      const std::string a = "va" + std::to_string(i), b = "vb" + std::to_string(i);
      out << "link add " << a << " type veth peer name " << b << "\n";
      out << "link set " << a << " up\nlink set " << b << " up\n";
      out << "addr add 10." << (i / 200) << "." << (i % 200) << ".1/24 dev " << a << "\n";
      out << "addr add 2001:db8:" << i << "::1/64 dev " << a << " nodad\n";
    }
    out << "route add default via 10.0.0.2 dev va0\n";
  }
  const bool ok = ns->Exec({"ip", "-batch", batch}) == 0;
  std::remove(batch.c_str());
  if (!ok) return nullptr;
  made[interfaces] = ns;
  return ns;
}

template <typename Body>
void inNamespace(benchmark::State& state, const char* name, Body body) {
  if (auto why = testnet::Unavailable(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  auto ns = namespaceWith(n);
  if (!ns) {
    state.SkipWithError("namespace not made");
    return;
  }
  testnet::Enter inside(*ns);
  if (!inside.ok()) {
    state.SkipWithError("namespace not entered");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  std::int64_t calls = 0;
  for (auto _ : state) {
    body(state);
    ++calls;
  }
  const double ns_ =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  if (calls > 0)
    nsPerCall[std::string(name) + "/" + std::to_string(n)] = ns_ / static_cast<double>(calls);
}

void BM_AdaptersCall(benchmark::State& state) {
  adapters::LinuxSystem sys{adapters::Simulation()};
  inNamespace(state, "call", [&](benchmark::State& st) {
    auto r = adapters::Adapters(sys, {});
    if (r.adapters.size() != static_cast<std::size_t>(st.range(0))) st.SkipWithError("wrong count");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_AdaptersCall)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

void BM_LinkDump(benchmark::State& state) {
  inNamespace(state, "dump", [](benchmark::State&) {
    auto r = adapters::linuxnet::ifTable();
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_LinkDump)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto ratio = [](const char* a, const char* b) {
    if (!nsPerCall.contains(a) || !nsPerCall.contains(b)) return;
    std::printf("%s / %s: %.2f\n", a, b, nsPerCall[a] / nsPerCall[b]);
  };
  ratio("call/50", "dump/50");
  ratio("call/50", "call/10");
  return 0;
}
