#include "launcher/internal/app/net_service.h"

#include "launcher/internal/adapters/bridge_methods.h"
#include "launcher/internal/nettest/nat_test.h"
#include "launcher/internal/nettest/path_mtu.h"
#include "launcher/internal/nettest/ping.h"
#include "launcher/internal/nettest/ping_via.h"
#include "launcher/internal/nettest/udp_echo.h"
#include "launcher/internal/nettest/usage.h"
#include "launcher/internal/nettrace/usage_linux.h"

namespace kestru::app {

using bridge::Args;
using bridge::HandlerResult;

namespace {

// An options or route object that does not decode answers a bare result
// and starts nothing.
HandlerResult invalid(const std::string& why) {
  return bridge::Answer(nettest::Result{nettest::kInvalid, why}.ToJson());
}

}  // namespace

bridge::Service NetService(nettest::Service& net, const std::string& systemSimulationFile) {
  bridge::Service s{"net", "", {}};
  s.methods["ping"] = [&net](const Args& a) -> HandlerResult {
    nettest::PingOpts opts;
    if (auto decoded = a.Decode(2, opts); !decoded) return invalid(decoded.error());
    return bridge::Answer(nettest::Ping(net, a.String(0), a.Strings(1), opts).ToJson());
  };
  s.methods["pingVia"] = [&net](const Args& a) -> HandlerResult {
    nettest::Route route;
    if (auto decoded = a.Decode(1, route); !decoded) return invalid(decoded.error());
    nettest::PingOpts opts;
    if (auto decoded = a.Decode(3, opts); !decoded) return invalid(decoded.error());
    return bridge::Answer(nettest::PingVia(net, a.String(0), route, a.String(2), opts).ToJson());
  };
  s.methods["udpEcho"] = [&net](const Args& a) -> HandlerResult {
    nettest::UDPEchoOpts opts;
    if (auto decoded = a.Decode(2, opts); !decoded) return invalid(decoded.error());
    return bridge::Answer(nettest::UDPEcho(net, a.String(0), a.String(1), opts).ToJson());
  };
  s.methods["pathMtu"] = [&net](const Args& a) -> HandlerResult {
    return bridge::Answer(nettest::PathMTU(net, a.String(0), a.String(1)).ToJson());
  };
  s.methods["natTest"] = [&net](const Args& a) -> HandlerResult {
    nettest::NatEnv env;
    env.settings = net.stun();
    if (!env.settings.ssdpAddress.empty()) {
      env.upnp = [to = env.settings.ssdpAddress](const ctx::Context& c) {
        return nettest::upnpExternalIP(c, to);
      };
    }
    return bridge::Answer(nettest::NATTest(net, a.String(0), env).ToJson());
  };
  // One system interface for every run; it holds no kernel object between
  // runs.
  s.methods["usage"] = [&net, system = std::shared_ptr<nettest::UsageSystem>(
                                  nettrace::LinuxUsageSystem())](const Args& a) -> HandlerResult {
    return bridge::Answer(nettest::Usage(net, a.String(0), a.Int(1, 0), *system).ToJson());
  };
  adapters::AddBridgeMethods(s, net, adapters::PlatformSystem(systemSimulationFile, net.log()));
  s.methods["cancel"] = bridge::Action([&net](const Args& a) { net.Cancel(a.String(0)); });
  return s;
}

}  // namespace kestru::app
