#pragma once

// The envelope every diagnostic answers with, its codes, and the rounding
// rule shared by every time the diagnostics report.

#include <string>

#include "launcher/internal/json/value.h"

namespace kestru::nettest {

// The numbers are part of the contract with the page.
enum Code : int {
  kOK = 1,
  kInvalid = 24000,
  kInSession = 24001,
  kBusy = 24002,
  kUnresolved = 24003,
  kNotAllowed = 24004,
  kAccessDenied = 24005,
  kUnavailable = 24006,
  kCancelled = 24007,
  kNoIcmpAnswer = 24008,
  kUnsupported = 24009,
};

struct Result {
  int code = kOK;
  std::string message;

  bool ok() const { return code == kOK; }
  // Adds "code" and, when not empty, "message" to the record `out`.
  void WriteTo(json::Value& out) const;
  // A record holding only this envelope.
  json::Value ToJson() const;
};

// Rounded half away from zero to three decimals, as every figure of the
// diagnostics goes out (milliseconds, seconds, megabits per second).
double Round3(double v);
inline double RoundMs(double ms) { return Round3(ms); }

}  // namespace kestru::nettest
