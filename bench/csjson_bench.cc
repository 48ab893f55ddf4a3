// Rendering a two-minute statistics window (120 samples) for the page, against
// the protocol library's own JSON mapping of the same message; and member
// names, which must be built without allocation up to 32 bytes. At the end
// the program prints the time ratio and the allocations per short name; the
// exit status is 2 when a short name allocated or a figure was not measured.

// g++ 12 takes the replaced global operators below for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "launcher/controllergrpc/controllergrpc.pb.h"
#include "launcher/internal/csjson/csjson.h"

// Every replaceable allocation function counts, so that no form of new
// escapes the count.
namespace {
std::atomic<std::size_t> g_allocations{0};

void* Allocate(std::size_t size, std::size_t alignment) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  // aligned_alloc wants a multiple of the alignment.
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  if (void* p = Allocate(size, alignment)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return AllocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return AllocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

namespace cg = controllergrpc;

cg::WindowedStatsResponse Window() {
  cg::WindowedStatsResponse w;
  w.mutable_response()->set_code(cg::SUCCESS);
  w.mutable_windowsize()->set_seconds(120);
  for (int i = 0; i < 120; ++i) {
    cg::NSCPOutputMetric* m = w.add_metrics();
    m->mutable_timestamp()->set_seconds(1'700'000'000 + i);
    m->set_quality(92.5f);
    m->mutable_direct()->set_rtt(48.3f + i % 7);
    m->mutable_direct()->set_class_("normal");
    m->mutable_kestru()->set_rtt(31.1f + i % 3);
    m->mutable_kestru()->set_class_(i % 40 ? "normal" : "spike");
    m->mutable_counters()->set_inoctets(150'000ull * i);
    m->add_kestrurtts(31.0f);
    m->add_kestrurtts(31.4f);
    m->set_chains(R"(["fra-1" "ams-2"])");
    m->set_sourceip("192.168.1.20:50123");
    m->set_targetip("203.0.113.45:27015");
    cg::NSCPMultipathMetric* path = m->add_multipathmetric();
    for (float leg : {9.3f, 10.9f, 10.9f}) path->add_routertts(leg);
    path->add_routenames("fra-1");
    path->add_routenames("ams-2");
  }
  (*w.mutable_totals()->mutable_kestruclasscounts())["normal"] = 117;
  (*w.mutable_totals()->mutable_kestruclasscounts())["spike"] = 3;
  w.mutable_totals()->set_inoctets(18'000'000);
  w.mutable_meanrates()->set_inbitspersecond(1'200'000);
  return w;
}

void BM_CsjsonWindow(benchmark::State& state) {
  const cg::WindowedStatsResponse window = Window();
  for (auto _ : state) {
    std::string text = kestru::csjson::Message(window).Dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_CsjsonWindow);

void BM_ProtobufJsonWindow(benchmark::State& state) {
  const cg::WindowedStatsResponse window = Window();
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = true;
  for (auto _ : state) {
    std::string text;
    (void)google::protobuf::util::MessageToJsonString(window, &text, options);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ProtobufJsonWindow);

// Allocations in the measured loops of BM_PropertyNameShort, summed over
// every run the library makes of it; names built, likewise. No names means
// the figure was not measured.
std::size_t g_short_name_allocations = 0;
std::size_t g_short_names = 0;

void BM_PropertyNameShort(benchmark::State& state) {
  kestru::csjson::PropertyNameBuffer buffer;
  std::size_t names = 0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer.Build("kestru_median_jitter_of_window", "NSCPTotals"));
    benchmark::DoNotOptimize(buffer.Build("GameSessionID", "LaunchResponse"));
    names += 2;
  }
  const std::size_t allocations = g_allocations.load() - before;
  g_short_name_allocations += allocations;
  g_short_names += names;
  state.counters["allocs_per_name"] =
      names ? static_cast<double>(allocations) / static_cast<double>(names) : 0.0;
}
BENCHMARK(BM_PropertyNameShort);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!run.error_occurred) seconds_[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
  }
  // False when a short name allocated or a figure was not measured.
  bool Print() const {
    bool ok = true;
    const auto ours = seconds_.find("BM_CsjsonWindow");
    const auto theirs = seconds_.find("BM_ProtobufJsonWindow");
    if (ours != seconds_.end() && theirs != seconds_.end() && theirs->second > 0) {
      std::printf("BM_CsjsonWindow / BM_ProtobufJsonWindow = %.3f\n",
                  ours->second / theirs->second);
    } else {
      std::printf("BM_CsjsonWindow / BM_ProtobufJsonWindow: NOT MEASURED\n");
      ok = false;
    }
    if (g_short_names == 0) {
      std::printf("allocations per member name of up to 32 bytes: NOT MEASURED\n");
      return false;
    }
    std::printf("allocations per member name of up to 32 bytes: %.3f (%zu in %zu names)%s\n",
                static_cast<double>(g_short_name_allocations) / static_cast<double>(g_short_names),
                g_short_name_allocations, g_short_names,
                g_short_name_allocations == 0 ? "" : " -- MUST BE 0");
    return ok && g_short_name_allocations == 0;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.Print() ? 0 : 2;
}
