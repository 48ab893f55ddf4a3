#pragma once

// The scenario: what the development controller answers, when, and how it
// fails. Loaded from JSON (format in README.md) and checked against the
// schema on load, so a typo fails at start instead of during a test.

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/lqnc/console.h"
#include "tools/lqnc/stats.h"

namespace kestru::lqnc {

using Millis = std::chrono::milliseconds;

struct Failure {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
};

// One message of a stream or one published notification.
struct StreamItem {
  Millis after{0};                   // wait after the previous item (or the start)
  std::optional<std::int32_t> code;  // Response.Code; the reply's code when unset
  std::string message;               // Response.Message
  nlohmann::json fields;             // response fields; null when none
  int repeat = 1;
  std::optional<int> exit_code;  // end the process here instead of sending
};

enum class StreamEnd { kDefault, kHold, kClose, kFail };

// How one call is answered.
struct Reply {
  std::vector<Print> output;       // printed when the call arrives
  Millis delay{0};                 // before answering; a deadline cuts it short
  std::optional<int> exit_code;    // end the process after the delay, unanswered
  std::optional<Failure> status;   // fail the call (a stream: fail at open)
  std::int32_t code = 1;           // Response.Code (SUCCESS)
  std::string message;             // Response.Message
  nlohmann::json fields;           // response fields over the built-in answer; null when none
  std::vector<StreamItem> notify;  // published to open notification streams after the answer
  bool keep_running = false;       // ExitApp only: answer but do not end

  // Streams.
  std::vector<StreamItem> messages;
  bool generate = true;            // StreamWindowedStats: model windows after `messages`
  std::optional<Millis> interval;  // between generated windows; the model's when unset
  int count = 0;                   // generated windows; 0 = no limit
  StreamEnd end = StreamEnd::kDefault;
  Failure end_status;  // with StreamEnd::kFail
};

// Replies for successive calls of one method; the last one repeats.
struct MethodPlan {
  std::vector<Reply> replies;
  const Reply& ForCall(std::size_t call) const {
    return replies[call < replies.size() ? call : replies.size() - 1];
  }
};

// A step of the timeline, run once from the start in order.
struct Step {
  Millis after{0};
  std::optional<Print> print;
  std::optional<StreamItem> notify;
  std::optional<int> exit_code;
};

struct Scenario {
  std::string name;
  bool listen = true;
  Millis listen_after{0};
  std::vector<Step> timeline;
  StatsParams stats;
  std::map<std::string, MethodPlan, std::less<>> methods;

  const MethodPlan* Plan(std::string_view method) const {
    const auto it = methods.find(method);
    return it == methods.end() ? nullptr : &it->second;
  }
};

std::expected<Scenario, std::string> ParseScenario(std::string_view text);
std::expected<Scenario, std::string> LoadScenario(const std::string& path);

// ResponseCode from a name ("SUCCESS") or a number (any, also unlisted ones).
std::expected<std::int32_t, std::string> ParseResponseCode(const nlohmann::json& value);
std::expected<grpc::StatusCode, std::string> ParseStatusCode(const nlohmann::json& value);

}  // namespace kestru::lqnc
