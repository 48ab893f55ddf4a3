// The encryption work of one flush of an encrypted log file must not grow
// with the text already in the file: a flush after 20 MiB of earlier text
// costs at most twice a flush after 1 KiB. The file store discards what it
// is given, so the figures are the encryption work alone (the whole-file
// write that every flush also does is I/O, not measured here). For scale,
// encrypting the whole 20 MiB again, as a flush without kept cipher blocks
// would, is measured too. At the end the ratio is printed; the exit status
// is 2 when it is 2 or more or could not be measured.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "launcher/internal/logcrypt/key.h"
#include "launcher/internal/logcrypt/rsa.h"
#include "launcher/internal/logcrypt/writer.h"

namespace {

using namespace kestru::logcrypt;

constexpr std::int64_t kSmall = 1024;
constexpr std::int64_t kLarge = 20 * 1024 * 1024;

// Counts the bytes it is handed and keeps none of them.
class DiscardStore : public FileStore {
 public:
  std::expected<void, std::string> Replace(
      const std::string&, std::span<const std::span<const std::uint8_t>> parts) override {
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    benchmark::DoNotOptimize(total);
    return {};
  }
};

const PublicKey& BenchKey() {
  static const PublicKey key = [] {
    auto pair = GenerateKeyPair(kKeyBits);
    if (!pair) {
      std::fprintf(stderr, "logcrypt_bench: %s\n", pair.error().c_str());
      std::exit(1);
    }
    return pair->publicKey;
  }();
  return key;
}

// One log line written and flushed per iteration, after `range(0)` bytes
// of earlier text were written and flushed.
void BM_FlushAfter(benchmark::State& state) {
  auto writer =
      Writer::Create("bench.mlg", BenchKey(), {std::make_shared<DiscardStore>(), SystemRandom()});
  if (!writer) {
    state.SkipWithError(writer.error().c_str());
    return;
  }
  (void)(*writer)->Write(std::string(static_cast<std::size_t>(state.range(0)), 'e'));
  (void)(*writer)->Flush();
  const std::string line =
      "2025-03-14 08:15:02.047 +01:00 [INF] notification svc=grpc type=conestablished n=42\r\n";
  for (auto _ : state) {
    (void)(*writer)->Write(line);
    if (auto flushed = (*writer)->Flush(); !flushed) state.SkipWithError(flushed.error().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_FlushAfter)->Arg(kSmall)->Arg(kLarge);

// AES-256-CBC over the whole text: what every flush would cost without the
// kept cipher blocks.
void BM_WholeTextEncryption(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'e');
  std::string out(text.size() + 16, '\0');
  const std::uint8_t key[32] = {1}, iv[16] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<std::uint8_t*>(out.data()), &n,
                      reinterpret_cast<const std::uint8_t*>(text.data()),
                      static_cast<int>(text.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WholeTextEncryption)->Arg(kLarge);

// Prints as usual and keeps each run's CPU time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        const std::string base = run.run_name.str();
        seconds_[base] = run.GetAdjustedCPUTime();
        medians_.insert(base);
      } else if (run.run_type == Run::RT_Iteration && !medians_.contains(run.run_name.str())) {
        seconds_[run.run_name.str()] = run.GetAdjustedCPUTime();
      }
    }
  }

  // False when the flush after 20 MiB costs twice the one after 1 KiB or
  // more, or when either was not measured (filtered out or failed).
  bool PrintRatio() const {
    const auto small = seconds_.find("BM_FlushAfter/" + std::to_string(kSmall));
    const auto large = seconds_.find("BM_FlushAfter/" + std::to_string(kLarge));
    if (small == seconds_.end() || large == seconds_.end() || small->second <= 0) {
      std::printf("BM_FlushAfter/%lld / BM_FlushAfter/%lld: NOT MEASURED\n",
                  static_cast<long long>(kLarge), static_cast<long long>(kSmall));
      return false;
    }
    const double ratio = large->second / small->second;
    std::printf("BM_FlushAfter/%lld / BM_FlushAfter/%lld = %.3f (%s)\n",
                static_cast<long long>(kLarge), static_cast<long long>(kSmall), ratio,
                ratio < 2.0 ? "below 2" : "NOT below 2");
    return ratio < 2.0;
  }

 private:
  std::map<std::string, double> seconds_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.PrintRatio() ? 0 : 2;
}
