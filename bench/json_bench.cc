// Our JSON writer against nlohmann::json::dump on a typical page event: a
// statistics event with nested records and lists, strings that need escapes,
// and fractional numbers. Before measuring, the program checks that our text
// is exactly what the page expects; at the end it prints the time ratio.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "launcher/internal/json/value.h"

namespace {

using kestru::json::Value;

struct Route {
  const char* name;
  const char* address;
  double latency_ms;
  double loss;
  std::int64_t bytes;
};

constexpr Route kRoutes[] = {
    {"Frankfurt \"FRA-2\"", "10.20.30.40:27015", 23.456, 0.0125, 1048576},
    {"Amsterdam <backup>", "10.20.31.41:27015", 31.5, 0, 524288},
    {"Paris & Lyon", "[2001:db8::1]:27015", 40.1, 0.1, 4096},
};

constexpr const char* kMessage =
    "Route <b>FRA-2</b> chosen & \"stable\"\nnext check in 5s\u2028done";

Value OurPayload() {
  Value event = Value::Map();
  event.Set("type", "statistics");
  event.Set("result", 1);
  event.Set("resultMsg", "SUCCESS");
  event.Set("GameSessionID", "6f1c2a7e-3b4d-4e5f-9a8b-7c6d5e4f3a2b");
  event.Set("AppMetaID", "1172470");
  event.Set("msg", kMessage);
  event.Set("elapsed", 1234.5);
  event.Set("ratio", 1.0 / 3.0);
  event.Set("tiny", 1e-7);
  event.Set("multipath", true);
  event.Set("pending", nullptr);
  event.Set("tags", Value(kestru::json::Array{"fps", "udp", "a/b\\c"}));
  Value stats = Value::Record();
  stats.Set("UpBytes", std::uint64_t{9876543210});
  stats.Set("DownBytes", std::int64_t{123456789012});
  stats.Set("AvgLatency", 27.75);
  stats.Set("Jitter", 0.3);
  event.Set("stats", std::move(stats));
  Value routes = Value::List();
  for (const Route& r : kRoutes) {
    Value route = Value::Record();
    route.Set("Name", r.name);
    route.Set("Address", r.address);
    route.Set("LatencyMs", r.latency_ms);
    route.Set("Loss", r.loss);
    route.Set("Bytes", r.bytes);
    routes.Add(std::move(route));
  }
  event.Set("routes", std::move(routes));
  return event;
}

nlohmann::json TheirPayload() {
  nlohmann::json event = nlohmann::json::object();
  event["type"] = "statistics";
  event["result"] = 1;
  event["resultMsg"] = "SUCCESS";
  event["GameSessionID"] = "6f1c2a7e-3b4d-4e5f-9a8b-7c6d5e4f3a2b";
  event["AppMetaID"] = "1172470";
  event["msg"] = kMessage;
  event["elapsed"] = 1234.5;
  event["ratio"] = 1.0 / 3.0;
  event["tiny"] = 1e-7;
  event["multipath"] = true;
  event["pending"] = nullptr;
  event["tags"] = {"fps", "udp", "a/b\\c"};
  // nlohmann's objects are always sorted; the record's order differs, the
  // amount of work does not.
  event["stats"] = {{"UpBytes", std::uint64_t{9876543210}},
                    {"DownBytes", std::int64_t{123456789012}},
                    {"AvgLatency", 27.75},
                    {"Jitter", 0.3}};
  nlohmann::json routes = nlohmann::json::array();
  for (const Route& r : kRoutes) {
    routes.push_back({{"Name", r.name},
                      {"Address", r.address},
                      {"LatencyMs", r.latency_ms},
                      {"Loss", r.loss},
                      {"Bytes", r.bytes}});
  }
  event["routes"] = std::move(routes);
  return event;
}

// What the page must receive: sorted map members, record fields in order,
// \u escapes for < > & and U+2028, shortest round-trip numbers.
constexpr std::string_view kExpected =
    R"({"AppMetaID":"1172470","GameSessionID":"6f1c2a7e-3b4d-4e5f-9a8b-7c6d5e4f3a2b",)"
    R"("elapsed":1234.5,)"
    R"("msg":"Route \u003cb\u003eFRA-2\u003c/b\u003e chosen \u0026 \"stable\"\nnext check in 5s\u2028done",)"
    R"("multipath":true,"pending":null,"ratio":0.3333333333333333,"result":1,"resultMsg":"SUCCESS",)"
    R"("routes":[)"
    R"({"Name":"Frankfurt \"FRA-2\"","Address":"10.20.30.40:27015","LatencyMs":23.456,"Loss":0.0125,"Bytes":1048576},)"
    R"({"Name":"Amsterdam \u003cbackup\u003e","Address":"10.20.31.41:27015","LatencyMs":31.5,"Loss":0,"Bytes":524288},)"
    R"({"Name":"Paris \u0026 Lyon","Address":"[2001:db8::1]:27015","LatencyMs":40.1,"Loss":0.1,"Bytes":4096}],)"
    R"("stats":{"UpBytes":9876543210,"DownBytes":123456789012,"AvgLatency":27.75,"Jitter":0.3},)"
    R"("tags":["fps","udp","a/b\\c"],"tiny":1e-7,"type":"statistics"})";

void BM_OurDump(benchmark::State& state) {
  const Value payload = OurPayload();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = payload.Dump();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_OurDump);

void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json payload = TheirPayload();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = payload.dump();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDump);

void BM_OurBuildAndDump(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = OurPayload().Dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_OurBuildAndDump);

void BM_NlohmannBuildAndDump(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = TheirPayload().dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NlohmannBuildAndDump);

// Prints as usual and keeps each benchmark's time per iteration for the
// closing comparison.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      // With --benchmark_repetitions the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        seconds_[name] = run.GetAdjustedCPUTime();
        medians_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && !medians_.contains(name)) {
        // CPU time: the machine is shared, so wall time is noisy.
        seconds_[name] = run.GetAdjustedCPUTime();
      }
    }
  }

  // Our CPU time divided by nlohmann's; false when our dump is slower or
  // when either side of a ratio was not measured (filtered out or failed).
  bool PrintRatios() const {
    bool ok = true;
    for (const auto& [ours, theirs] :
         {std::pair{"BM_OurDump", "BM_NlohmannDump"},
          std::pair{"BM_OurBuildAndDump", "BM_NlohmannBuildAndDump"}}) {
      const auto a = seconds_.find(ours);
      const auto b = seconds_.find(theirs);
      if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) {
        std::printf("%s / %s: NOT MEASURED\n", ours, theirs);
        ok = false;
        continue;
      }
      const double ratio = a->second / b->second;
      std::printf("%s / %s = %.3f (%s)\n", ours, theirs, ratio,
                  ratio <= 1.0 ? "ours is at least as fast" : "ours is SLOWER");
      if (std::string_view(ours) == "BM_OurDump" && ratio > 1.0) ok = false;
    }
    return ok;
  }

 private:
  std::map<std::string, double> seconds_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string ours = OurPayload().Dump();
  if (ours != kExpected) {
    std::fprintf(stderr,
                 "json_bench: writer output differs from the expected text\n got: %s\nwant: %.*s\n",
                 ours.c_str(), static_cast<int>(kExpected.size()), kExpected.data());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.PrintRatios() ? 0 : 2;
}
