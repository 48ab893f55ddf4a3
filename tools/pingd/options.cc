#include "tools/pingd/options.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace kestru::pingd {
namespace {

template <typename T>
bool ParseNumber(const std::string& text, T& out) {
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last;
}

bool ParsePercent(const std::string& text, double& out) {
  return ParseNumber(text, out) && std::isfinite(out) && out >= 0 && out <= 100;
}

bool ParseMs(const std::string& text, double& out) {
  return ParseNumber(text, out) && std::isfinite(out) && out >= 0 && out <= 60000;
}

}  // namespace

std::string Usage() {
  return "usage: pingd [options]\n"
         "  --listen ADDR        address to listen on (default 127.0.0.1)\n"
         "  --port N             UDP port (default 11580; 0 picks a free one)\n"
         "  --reply long|short   form of forward replies (default long)\n"
         "  --probe              really probe forwarded addresses (ICMP echo or UDP)\n"
         "  --model-rtt-us N     answer forwards with exactly this RTT (default: modelled)\n"
         "  --model-base-ms MS   base of the modelled RTT (default 20)\n"
         "  --probe-timeout-ms MS  how long a real probe waits (default 1000)\n"
         "  --probe-add-ms MS    added to every answered real probe's RTT\n"
         "  --udp-probe-port N   port a UDP forward is sent to (default 11580)\n"
         "  --delay-ms MS        added delay of every reply\n"
         "  --loss PCT           percentage of replies dropped\n"
         "  --duplicate PCT      percentage of replies sent twice\n"
         "  --reorder PCT        percentage of replies held back so later ones pass them\n"
         "  --reorder-ms MS      how long a held-back reply waits (default 20)\n"
         "  --seed N             seed of the fault choices (default 1)\n";
}

std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  using Setter = std::function<bool(const std::string&)>;
  const std::map<std::string, Setter> valued = {
      {"--listen", [&](const std::string& v) { return !(o.listen = v).empty(); }},
      {"--port", [&](const std::string& v) { return ParseNumber(v, o.port); }},
      {"--reply",
       [&](const std::string& v) {
         if (v == "long")
           o.reply = ReplyForm::kLong;
         else if (v == "short")
           o.reply = ReplyForm::kShort;
         else
           return false;
         return true;
       }},
      {"--model-rtt-us",
       [&](const std::string& v) {
         return ParseNumber(v, o.modelRttUs) && o.modelRttUs >= 0 && o.modelRttUs <= 60000000;
       }},
      {"--model-base-ms", [&](const std::string& v) { return ParseMs(v, o.modelBaseMs); }},
      {"--probe-timeout-ms",
       [&](const std::string& v) { return ParseMs(v, o.probeTimeoutMs) && o.probeTimeoutMs >= 1; }},
      {"--probe-add-ms", [&](const std::string& v) { return ParseMs(v, o.probeAddMs); }},
      {"--udp-probe-port",
       [&](const std::string& v) { return ParseNumber(v, o.udpProbePort) && o.udpProbePort > 0; }},
      {"--delay-ms", [&](const std::string& v) { return ParseMs(v, o.delayMs); }},
      {"--loss", [&](const std::string& v) { return ParsePercent(v, o.lossPct); }},
      {"--duplicate", [&](const std::string& v) { return ParsePercent(v, o.duplicatePct); }},
      {"--reorder", [&](const std::string& v) { return ParsePercent(v, o.reorderPct); }},
      {"--reorder-ms", [&](const std::string& v) { return ParseMs(v, o.reorderMs); }},
      {"--seed", [&](const std::string& v) { return ParseNumber(v, o.seed); }},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--probe") {
      o.probe = true;
      continue;
    }
    const auto it = valued.find(arg);
    if (it == valued.end()) return std::unexpected("unknown option " + arg);
    if (i + 1 >= args.size()) return std::unexpected(arg + " needs a value");
    const std::string& value = args[++i];
    if (!it->second(value)) return std::unexpected("bad value for " + arg + ": " + value);
  }
  return o;
}

}  // namespace kestru::pingd
