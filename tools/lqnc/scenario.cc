#include "tools/lqnc/scenario.h"

#include <fstream>
#include <initializer_list>
#include <sstream>

#include "launcher/controllergrpc/controllergrpc.pb.h"
#include "tools/lqnc/render.h"

namespace kestru::lqnc {
namespace {

namespace cg = controllergrpc;
namespace pb = google::protobuf;
using json = nlohmann::json;

using Error = std::unexpected<std::string>;

// Reads one JSON object, refusing members it does not know so that a typo
// in a scenario is reported instead of silently ignored.
class ObjectReader {
 public:
  ObjectReader(const json& object, std::string path) : object_(object), path_(std::move(path)) {}

  std::expected<void, std::string> Check(std::initializer_list<std::string_view> known) const {
    if (!object_.is_object()) return Error(path_ + ": expected an object");
    for (const auto& [key, value] : object_.items()) {
      bool found = false;
      for (std::string_view k : known) found = found || k == key;
      if (!found) return Error(path_ + ": unknown member \"" + key + "\"");
    }
    return {};
  }

  const json* Find(std::string_view key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  std::string Path(std::string_view key) const { return path_ + "." + std::string(key); }

  template <typename T>
  std::expected<void, std::string> Read(std::string_view key, T& out) const {
    const json* value = Find(key);
    if (!value) return {};
    try {
      out = value->get<T>();
    } catch (const json::exception&) {
      return Error(Path(key) + ": wrong type");
    }
    return {};
  }

  std::expected<void, std::string> ReadMillis(std::string_view key, Millis& out) const {
    std::int64_t ms = out.count();
    if (auto r = Read(key, ms); !r) return r;
    if (ms < 0) return Error(Path(key) + ": must not be negative");
    out = Millis(ms);
    return {};
  }

 private:
  const json& object_;
  std::string path_;
};

#define LQNC_TRY(expr)                                   \
  do {                                                   \
    if (auto r_ = (expr); !r_) return Error(r_.error()); \
  } while (0)

std::expected<Print, std::string> ParsePrint(const ObjectReader& r) {
  Print print;
  const json* out = r.Find("stdout");
  const json* err = r.Find("stderr");
  if ((out == nullptr) == (err == nullptr)) {
    return Error(r.Path("stdout") + ": give exactly one of \"stdout\" and \"stderr\"");
  }
  print.stream = out ? Stream::kStdout : Stream::kStderr;
  LQNC_TRY(r.Read(out ? "stdout" : "stderr", print.text));
  LQNC_TRY(r.Read("repeat", print.repeat));
  LQNC_TRY(r.Read("length", print.length));
  if (print.repeat < 0) return Error(r.Path("repeat") + ": must not be negative");
  return print;
}

std::expected<std::vector<Print>, std::string> ParseOutput(const json* list,
                                                           const std::string& path) {
  std::vector<Print> prints;
  if (!list) return prints;
  if (!list->is_array()) return Error(path + ": expected a list");
  for (std::size_t i = 0; i < list->size(); ++i) {
    ObjectReader r((*list)[i], path + "[" + std::to_string(i) + "]");
    LQNC_TRY(r.Check({"stdout", "stderr", "repeat", "length"}));
    auto print = ParsePrint(r);
    if (!print) return Error(print.error());
    prints.push_back(std::move(*print));
  }
  return prints;
}

std::expected<Failure, std::string> ParseFailure(const json& value, const std::string& path) {
  ObjectReader r(value, path);
  LQNC_TRY(r.Check({"code", "message"}));
  Failure failure;
  if (const json* code = r.Find("code")) {
    auto parsed = ParseStatusCode(*code);
    if (!parsed) return Error(path + ".code: " + parsed.error());
    failure.code = *parsed;
  }
  LQNC_TRY(r.Read("message", failure.message));
  return failure;
}

// Checks that `fields` render into `type` (names and value types), with
// every variable standing for a placeholder.
std::expected<void, std::string> CheckFields(const json& fields, const pb::Descriptor& type,
                                             const std::string& path) {
  if (fields.is_null()) return {};
  std::unique_ptr<pb::Message> probe(
      pb::MessageFactory::generated_factory()->GetPrototype(&type)->New());
  auto filled = ApplyFields(fields, Variables{}, *probe);
  if (!filled) return Error(path + ": " + filled.error());
  return {};
}

std::expected<StreamItem, std::string> ParseItem(const json& value, const std::string& path,
                                                 const pb::Descriptor& type) {
  ObjectReader r(value, path);
  LQNC_TRY(r.Check({"afterMs", "code", "message", "response", "repeat", "exit"}));
  StreamItem item;
  LQNC_TRY(r.ReadMillis("afterMs", item.after));
  if (const json* code = r.Find("code")) {
    auto parsed = ParseResponseCode(*code);
    if (!parsed) return Error(r.Path("code") + ": " + parsed.error());
    item.code = *parsed;
  }
  LQNC_TRY(r.Read("message", item.message));
  if (const json* fields = r.Find("response")) item.fields = *fields;
  LQNC_TRY(CheckFields(item.fields, type, r.Path("response")));
  LQNC_TRY(r.Read("repeat", item.repeat));
  if (const json* exit = r.Find("exit")) {
    int code = 0;
    LQNC_TRY(r.Read("exit", code));
    item.exit_code = code;
    (void)exit;
  }
  return item;
}

std::expected<std::vector<StreamItem>, std::string> ParseItems(const json* list,
                                                               const std::string& path,
                                                               const pb::Descriptor& type) {
  std::vector<StreamItem> items;
  if (!list) return items;
  if (!list->is_array()) return Error(path + ": expected a list");
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto item = ParseItem((*list)[i], path + "[" + std::to_string(i) + "]", type);
    if (!item) return Error(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

std::expected<Reply, std::string> ParseReply(const json& value, const std::string& path,
                                             const pb::MethodDescriptor& method) {
  ObjectReader r(value, path);
  LQNC_TRY(r.Check({"output", "delayMs", "exit", "status", "code", "message", "response", "notify",
                    "keepRunning", "messages", "generate", "intervalMs", "count", "end"}));
  Reply reply;
  auto output = ParseOutput(r.Find("output"), r.Path("output"));
  if (!output) return Error(output.error());
  reply.output = std::move(*output);
  LQNC_TRY(r.ReadMillis("delayMs", reply.delay));
  if (r.Find("exit")) {
    int code = 0;
    LQNC_TRY(r.Read("exit", code));
    reply.exit_code = code;
  }
  if (const json* status = r.Find("status")) {
    auto failure = ParseFailure(*status, r.Path("status"));
    if (!failure) return Error(failure.error());
    reply.status = std::move(*failure);
  }
  if (const json* code = r.Find("code")) {
    auto parsed = ParseResponseCode(*code);
    if (!parsed) return Error(r.Path("code") + ": " + parsed.error());
    reply.code = *parsed;
  }
  LQNC_TRY(r.Read("message", reply.message));
  if (const json* fields = r.Find("response")) reply.fields = *fields;
  LQNC_TRY(CheckFields(reply.fields, *method.output_type(), r.Path("response")));

  const pb::Descriptor& notification = *cg::StreamNotificationResponse::descriptor();
  auto notify = ParseItems(r.Find("notify"), r.Path("notify"), notification);
  if (!notify) return Error(notify.error());
  reply.notify = std::move(*notify);
  LQNC_TRY(r.Read("keepRunning", reply.keep_running));

  const bool streams = method.server_streaming();
  for (std::string_view key : {"messages", "generate", "intervalMs", "count", "end"}) {
    if (!streams && r.Find(key)) {
      return Error(r.Path(key) + ": only streams have \"" + std::string(key) + "\"");
    }
  }
  auto messages = ParseItems(r.Find("messages"), r.Path("messages"), *method.output_type());
  if (!messages) return Error(messages.error());
  reply.messages = std::move(*messages);
  LQNC_TRY(r.Read("generate", reply.generate));
  if (r.Find("intervalMs")) {
    Millis interval{0};
    LQNC_TRY(r.ReadMillis("intervalMs", interval));
    reply.interval = interval;
  }
  LQNC_TRY(r.Read("count", reply.count));
  if (const json* end = r.Find("end")) {
    if (*end == "hold") {
      reply.end = StreamEnd::kHold;
    } else if (*end == "close") {
      reply.end = StreamEnd::kClose;
    } else if (end->is_object()) {
      auto failure = ParseFailure(*end, r.Path("end"));
      if (!failure) return Error(failure.error());
      reply.end = StreamEnd::kFail;
      reply.end_status = std::move(*failure);
    } else {
      return Error(r.Path("end") + ": expected \"hold\", \"close\" or a status object");
    }
  }
  return reply;
}

std::expected<void, std::string> ParseRoute(const json* value, const std::string& path,
                                            RouteModel& route) {
  if (!value) return {};
  ObjectReader r(*value, path);
  LQNC_TRY(r.Check(
      {"rttMs", "jitterMs", "spikeRate", "spikeMs", "lossRate", "estimateRate", "warmupSamples"}));
  LQNC_TRY(r.Read("rttMs", route.rtt_ms));
  LQNC_TRY(r.Read("jitterMs", route.jitter_ms));
  LQNC_TRY(r.Read("spikeRate", route.spike_rate));
  LQNC_TRY(r.Read("spikeMs", route.spike_ms));
  LQNC_TRY(r.Read("lossRate", route.loss_rate));
  LQNC_TRY(r.Read("estimateRate", route.estimate_rate));
  LQNC_TRY(r.Read("warmupSamples", route.warmup_samples));
  return {};
}

std::expected<void, std::string> ParseStats(const json* value, StatsParams& stats) {
  if (!value) return {};
  ObjectReader r(*value, "stats");
  LQNC_TRY(r.Check({"seed", "intervalMs", "direct", "kestru", "route", "multipath", "display",
                    "inBitsPerSecond", "outBitsPerSecond", "packetBytes", "sourceIP", "targetIP"}));
  LQNC_TRY(r.Read("seed", stats.seed));
  LQNC_TRY(r.ReadMillis("intervalMs", stats.interval));
  if (stats.interval.count() == 0) return Error("stats.intervalMs: must be positive");
  LQNC_TRY(ParseRoute(r.Find("direct"), "stats.direct", stats.direct));
  LQNC_TRY(ParseRoute(r.Find("kestru"), "stats.kestru", stats.kestru));
  LQNC_TRY(r.Read("route", stats.route));
  LQNC_TRY(r.Read("multipath", stats.multipath));
  LQNC_TRY(r.Read("display", stats.display));
  LQNC_TRY(r.Read("inBitsPerSecond", stats.in_bits_per_second));
  LQNC_TRY(r.Read("outBitsPerSecond", stats.out_bits_per_second));
  LQNC_TRY(r.Read("packetBytes", stats.packet_bytes));
  LQNC_TRY(r.Read("sourceIP", stats.source_ip));
  LQNC_TRY(r.Read("targetIP", stats.target_ip));
  return {};
}

std::expected<std::vector<Step>, std::string> ParseTimeline(const json* list) {
  std::vector<Step> steps;
  if (!list) return steps;
  if (!list->is_array()) return Error("timeline: expected a list");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string path = "timeline[" + std::to_string(i) + "]";
    ObjectReader r((*list)[i], path);
    LQNC_TRY(r.Check({"afterMs", "stdout", "stderr", "repeat", "length", "notify", "exit"}));
    Step step;
    LQNC_TRY(r.ReadMillis("afterMs", step.after));
    const int kinds =
        (r.Find("stdout") || r.Find("stderr")) + !!r.Find("notify") + !!r.Find("exit");
    if (kinds != 1)
      return Error(path + ": give one of \"stdout\", \"stderr\", \"notify\", \"exit\"");
    if (r.Find("stdout") || r.Find("stderr")) {
      auto print = ParsePrint(r);
      if (!print) return Error(print.error());
      step.print = std::move(*print);
    } else if (const json* notify = r.Find("notify")) {
      auto item =
          ParseItem(*notify, path + ".notify", *cg::StreamNotificationResponse::descriptor());
      if (!item) return Error(item.error());
      step.notify = std::move(*item);
    } else {
      int code = 0;
      LQNC_TRY(r.Read("exit", code));
      step.exit_code = code;
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace

std::expected<std::int32_t, std::string> ParseResponseCode(const json& value) {
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return Error("code out of range");
    return static_cast<std::int32_t>(n);
  }
  if (value.is_string()) {
    const pb::EnumValueDescriptor* code =
        cg::ResponseCode_descriptor()->FindValueByName(value.get<std::string>());
    if (!code) return Error("unknown response code \"" + value.get<std::string>() + "\"");
    return code->number();
  }
  return Error("expected a response code name or number");
}

std::expected<grpc::StatusCode, std::string> ParseStatusCode(const json& value) {
  static constexpr std::pair<std::string_view, grpc::StatusCode> kNames[] = {
      {"OK", grpc::StatusCode::OK},
      {"CANCELLED", grpc::StatusCode::CANCELLED},
      {"UNKNOWN", grpc::StatusCode::UNKNOWN},
      {"INVALID_ARGUMENT", grpc::StatusCode::INVALID_ARGUMENT},
      {"DEADLINE_EXCEEDED", grpc::StatusCode::DEADLINE_EXCEEDED},
      {"NOT_FOUND", grpc::StatusCode::NOT_FOUND},
      {"ALREADY_EXISTS", grpc::StatusCode::ALREADY_EXISTS},
      {"PERMISSION_DENIED", grpc::StatusCode::PERMISSION_DENIED},
      {"RESOURCE_EXHAUSTED", grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"FAILED_PRECONDITION", grpc::StatusCode::FAILED_PRECONDITION},
      {"ABORTED", grpc::StatusCode::ABORTED},
      {"OUT_OF_RANGE", grpc::StatusCode::OUT_OF_RANGE},
      {"UNIMPLEMENTED", grpc::StatusCode::UNIMPLEMENTED},
      {"INTERNAL", grpc::StatusCode::INTERNAL},
      {"UNAVAILABLE", grpc::StatusCode::UNAVAILABLE},
      {"DATA_LOSS", grpc::StatusCode::DATA_LOSS},
      {"UNAUTHENTICATED", grpc::StatusCode::UNAUTHENTICATED},
  };
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0 || n > 16) return Error("gRPC status code out of range");
    return static_cast<grpc::StatusCode>(n);
  }
  if (value.is_string()) {
    for (const auto& [name, code] : kNames) {
      if (name == value.get<std::string>()) return code;
    }
    return Error("unknown gRPC status code \"" + value.get<std::string>() + "\"");
  }
  return Error("expected a gRPC status code name or number");
}

std::expected<Scenario, std::string> ParseScenario(std::string_view text) {
  const json root =
      json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (root.is_discarded()) return Error("scenario is not valid JSON");
  ObjectReader r(root, "scenario");
  LQNC_TRY(
      r.Check({"name", "description", "listen", "listenAfterMs", "timeline", "stats", "methods"}));
  Scenario scenario;
  LQNC_TRY(r.Read("name", scenario.name));
  LQNC_TRY(r.Read("listen", scenario.listen));
  LQNC_TRY(r.ReadMillis("listenAfterMs", scenario.listen_after));
  auto timeline = ParseTimeline(r.Find("timeline"));
  if (!timeline) return Error(timeline.error());
  scenario.timeline = std::move(*timeline);
  LQNC_TRY(ParseStats(r.Find("stats"), scenario.stats));

  const pb::ServiceDescriptor& service =
      *cg::InitRequest::descriptor()->file()->FindServiceByName("ControllergRPCService");
  if (const json* methods = r.Find("methods")) {
    if (!methods->is_object()) return Error("methods: expected an object");
    for (const auto& [name, value] : methods->items()) {
      const pb::MethodDescriptor* method = service.FindMethodByName(name);
      if (!method) return Error("methods: unknown method \"" + name + "\"");
      MethodPlan plan;
      const std::string path = "methods." + name;
      if (value.is_array()) {
        if (value.empty()) return Error(path + ": needs at least one reply");
        for (std::size_t i = 0; i < value.size(); ++i) {
          auto reply = ParseReply(value[i], path + "[" + std::to_string(i) + "]", *method);
          if (!reply) return Error(reply.error());
          plan.replies.push_back(std::move(*reply));
        }
      } else {
        auto reply = ParseReply(value, path, *method);
        if (!reply) return Error(reply.error());
        plan.replies.push_back(std::move(*reply));
      }
      scenario.methods.emplace(name, std::move(plan));
    }
  }
  return scenario;
}

std::expected<Scenario, std::string> LoadScenario(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read scenario " + path);
  std::ostringstream text;
  text << in.rdbuf();
  auto scenario = ParseScenario(text.str());
  if (!scenario) return Error(path + ": " + scenario.error());
  return scenario;
}

}  // namespace kestru::lqnc
