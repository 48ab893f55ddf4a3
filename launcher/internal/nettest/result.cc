#include "launcher/internal/nettest/result.h"

#include <cmath>

namespace kestru::nettest {

void Result::WriteTo(json::Value& out) const {
  out.Set("code", code);
  if (!message.empty()) out.Set("message", message);
}

json::Value Result::ToJson() const {
  json::Value out = json::Value::Record();
  WriteTo(out);
  return out;
}

double Round3(double v) { return std::round(v * 1000.0) / 1000.0; }

}  // namespace kestru::nettest
