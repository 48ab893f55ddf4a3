#include "Morvane/driver/control.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Morvane/driver/testing.h"

namespace kestru::morvane {
namespace {

using namespace testing;
using kp::NTSTATUS;

// Everything a refused request must leave as it was.
struct Snapshot {
  bool active;
  Bytes config;
  Bytes processList;
  Bytes include;
  Bytes exclude;
  UINT32 pending;
  UINT32 flows;

  static Bytes rules(const RULE_BLOCK& block) {
    if (block.Words == nullptr) return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.Words);
    return Bytes(bytes, bytes + block.Length);
  }
  static Snapshot Take() {
    const DRIVER_STATE& s = State();
    return {s.Active.load(),
            BytesOf(s.Config),
            BytesOf(s.ProcessList),
            rules(s.IncludeRules),
            rules(s.ExcludeRules),
            s.PendingCount,
            s.FlowCount};
  }
  bool operator==(const Snapshot&) const = default;
};

ENGINE_CONFIG ConfigWith(const std::function<void(ENGINE_CONFIG&)>& change) {
  ENGINE_CONFIG config = ValidConfig();
  change(config);
  return config;
}

Bytes Resized(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

const char16_t kPatterns[] = u"game?.exe\0launcher.exe\0";

// What an accepted request changes.
enum class Effect { kNone, kStarted, kConfigOnly, kProcessList, kInclude, kExclude };

struct ControlCase {
  std::string name;
  kp::ULONG code;
  Bytes input;
  std::uint32_t outputCapacity;
  NTSTATUS status;
  std::uint32_t returned;
  Effect effect = Effect::kNone;
};

std::string CaseName(const ::testing::TestParamInfo<ControlCase>& info) { return info.param.name; }
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

std::vector<ControlCase> ControlCases() {
  const Bytes config = BytesOf(ValidConfig());
  const Bytes list = BytesOf(ProcessListWith(kPatterns, 24, 2));
  return {
      // Version query.
      {"VersionFourBytes", IOCTL_ENGINE_GET_VERSION, {}, 4, kp::STATUS_SUCCESS, 4},
      {"VersionLargeBuffer", IOCTL_ENGINE_GET_VERSION, {}, 64, kp::STATUS_SUCCESS, 4},
      {"VersionThreeBytes", IOCTL_ENGINE_GET_VERSION, {}, 3, kp::STATUS_BUFFER_TOO_SMALL, 0},
      {"VersionNoBuffer", IOCTL_ENGINE_GET_VERSION, {}, 0, kp::STATUS_BUFFER_TOO_SMALL, 0},
      // Start, in the order of its checks.
      {"StartAccepted", IOCTL_ENGINE_START, config, 4, kp::STATUS_SUCCESS, 4, Effect::kStarted},
      {"StartInput99", IOCTL_ENGINE_START, Resized(config, 99), 4, kp::STATUS_INVALID_BUFFER_SIZE,
       0},
      {"StartInput101", IOCTL_ENGINE_START, Resized(config, 101), 4, kp::STATUS_INVALID_BUFFER_SIZE,
       0},
      {"StartNoInput", IOCTL_ENGINE_START, {}, 4, kp::STATUS_INVALID_BUFFER_SIZE, 0},
      {"StartSize99", IOCTL_ENGINE_START,
       BytesOf(ConfigWith([](ENGINE_CONFIG& c) { c.Size = 99; })), 4,
       kp::STATUS_INVALID_PARAMETER_1, 0},
      {"StartSizeCheckedBeforeFamilies", IOCTL_ENGINE_START, BytesOf(ConfigWith([](auto& c) {
         c.Size = 0;
         c.TcpProxyV4.Family = 0;
         c.TcpProxyV6.Family = 0;
       })),
       4, kp::STATUS_INVALID_PARAMETER_1, 0},
      {"StartTcpProxyV4Family23", IOCTL_ENGINE_START,
       BytesOf(ConfigWith([](auto& c) { c.TcpProxyV4.Family = 23; })), 4,
       kp::STATUS_INVALID_PARAMETER_2, 0},
      {"StartUdpRelayV4Family0", IOCTL_ENGINE_START,
       BytesOf(ConfigWith([](auto& c) { c.UdpRelayV4.Family = 0; })), 4,
       kp::STATUS_INVALID_PARAMETER_2, 0},
      {"StartV4CheckedBeforeV6", IOCTL_ENGINE_START, BytesOf(ConfigWith([](auto& c) {
         c.UdpRelayV4.Family = 23;
         c.UdpRelayV6.Family = 2;
       })),
       4, kp::STATUS_INVALID_PARAMETER_2, 0},
      {"StartTcpProxyV6Family2", IOCTL_ENGINE_START,
       BytesOf(ConfigWith([](auto& c) { c.TcpProxyV6.Family = 2; })), 4,
       kp::STATUS_INVALID_PARAMETER_3, 0},
      {"StartUdpRelayV6Family2", IOCTL_ENGINE_START,
       BytesOf(ConfigWith([](auto& c) { c.UdpRelayV6.Family = 2; })), 4,
       kp::STATUS_INVALID_PARAMETER_3, 0},
      // The configuration is taken before the output buffer is asked for.
      {"StartOutput3KeepsConfigOnly", IOCTL_ENGINE_START, config, 3, kp::STATUS_BUFFER_TOO_SMALL, 0,
       Effect::kConfigOnly},
      {"StartNoOutputKeepsConfigOnly", IOCTL_ENGINE_START, config, 0, kp::STATUS_BUFFER_TOO_SMALL,
       0, Effect::kConfigOnly},
      // Stop and collect while nothing runs.
      {"StopWhileInactive", IOCTL_ENGINE_STOP, {}, 0, kp::STATUS_SERVER_DISABLED, 0},
      {"CollectNoneWaiting", IOCTL_ENGINE_GET_CONNECTION, {}, 592, kp::STATUS_SUCCESS, 0},
      {"Collect591", IOCTL_ENGINE_GET_CONNECTION, {}, 591, kp::STATUS_BUFFER_TOO_SMALL, 0},
      // Process list.
      {"ProcessListAccepted", IOCTL_ENGINE_SET_PROCESS_LIST, list, 0, kp::STATUS_SUCCESS, 0,
       Effect::kProcessList},
      {"ProcessListCount200", IOCTL_ENGINE_SET_PROCESS_LIST,
       BytesOf(ProcessListWith(kPatterns, 24, 200)), 0, kp::STATUS_SUCCESS, 0,
       Effect::kProcessList},
      {"ProcessList3611", IOCTL_ENGINE_SET_PROCESS_LIST, Resized(list, 3611), 0,
       kp::STATUS_INVALID_BUFFER_SIZE, 0},
      {"ProcessList3613", IOCTL_ENGINE_SET_PROCESS_LIST, Resized(list, 3613), 0,
       kp::STATUS_INVALID_BUFFER_SIZE, 0},
      {"ProcessListSize0", IOCTL_ENGINE_SET_PROCESS_LIST,
       [] {
         PROCESS_LIST l = ProcessListWith(kPatterns, 24, 2);
         l.Size = 0;
         return BytesOf(l);
       }(),
       0, kp::STATUS_INVALID_PARAMETER_1, 0},
      {"ProcessListCount201", IOCTL_ENGINE_SET_PROCESS_LIST,
       BytesOf(ProcessListWith(kPatterns, 24, 201)), 0, kp::STATUS_INVALID_PARAMETER_2, 0},
      // Rule-set head checks, before any entry is walked.
      {"RulesInput15", IOCTL_ENGINE_SET_RULES, Resized(WordsOf({1, 4, 1, 0}), 15), 0,
       kp::STATUS_INVALID_BUFFER_SIZE, 0},
      {"RulesVersion2", IOCTL_ENGINE_SET_RULES, WordsOf({2, 4, 1, 0}), 0, kRulesBadVersion, 0},
      {"RulesVersionBeforeWordCount", IOCTL_ENGINE_SET_RULES, WordsOf({0, 99, 7, 0}), 0,
       kRulesBadVersion, 0},
      {"RulesWordCountTooSmall", IOCTL_ENGINE_SET_RULES, WordsOf({1, 4, 1, 0, 0}), 0,
       kp::STATUS_INVALID_BUFFER_SIZE, 0},
      {"RulesWordCountTooLarge", IOCTL_ENGINE_SET_RULES, WordsOf({1, 5, 1, 0}), 0,
       kp::STATUS_INVALID_BUFFER_SIZE, 0},
      {"RulesLengthNotWords", IOCTL_ENGINE_SET_RULES, Resized(WordsOf({1, 4, 1, 0}), 17), 0,
       kp::STATUS_INVALID_BUFFER_SIZE, 0},
      {"RulesListKind2", IOCTL_ENGINE_SET_RULES, WordsOf({1, 4, 2, 0}), 0, kRulesBadListKind, 0},
      {"RulesIncludeEmpty", IOCTL_ENGINE_SET_RULES, WordsOf({1, 4, 1, 0}), 0, kp::STATUS_SUCCESS, 0,
       Effect::kInclude},
      {"RulesExcludeEmpty", IOCTL_ENGINE_SET_RULES, WordsOf({1, 4, 0, 0}), 0, kp::STATUS_SUCCESS, 0,
       Effect::kExclude},
      // Codes outside the six.
      {"CodeFunction0", 0x120000, {}, 64, kp::STATUS_INVALID_PARAMETER, 0},
      {"CodeFunction7", 0x12001C, {}, 64, kp::STATUS_INVALID_PARAMETER, 0},
      {"CodeOtherDeviceType", 0x220004, {}, 64, kp::STATUS_INVALID_PARAMETER, 0},
      {"CodeOtherMethod", 0x120005, {}, 64, kp::STATUS_INVALID_PARAMETER, 0},
      {"CodeOtherAccess", 0x124004, {}, 64, kp::STATUS_INVALID_PARAMETER, 0},
  };
}

class ControlCodeTest : public DriverTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlCodeTest, AnswersAndChangesOnlyWhatItShould) {
  const ControlCase& c = GetParam();
  const Snapshot before = Snapshot::Take();
  machine.ClearTraces();

  const sim::Reply reply = Call(c.code, c.input, c.outputCapacity);

  EXPECT_EQ(static_cast<std::uint32_t>(reply.status), static_cast<std::uint32_t>(c.status));
  EXPECT_EQ(reply.information, c.returned);
  char trace[64];
  std::snprintf(trace, sizeof trace, "KesEngine: KesEngineEvtDeviceControl 0x%x\n", c.code);
  ASSERT_FALSE(machine.Traces().empty());
  EXPECT_EQ(machine.Traces().front(), trace);
  if (c.returned == 4) {
    EXPECT_EQ(reply.output, WordsOf({334}));
  }

  Snapshot expected = before;
  switch (c.effect) {
    case Effect::kNone:
      break;
    case Effect::kStarted:
      expected.active = true;
      expected.config = Resized(c.input, 100);
      break;
    case Effect::kConfigOnly:
      expected.config = c.input;
      break;
    case Effect::kProcessList:
      expected.processList = c.input;
      break;
    case Effect::kInclude:
      expected.include = c.input;
      break;
    case Effect::kExclude:
      expected.exclude = c.input;
      break;
  }
  EXPECT_TRUE(Snapshot::Take() == expected);
}

INSTANTIATE_TEST_SUITE_P(Codes, ControlCodeTest, ::testing::ValuesIn(ControlCases()), CaseName);

// The rule-set walk. p is the index of the next word to read; a refused set
// answers 0xE0000000 + p - 1 with p where the walk stopped. Each row notes
// how p ends.
struct RuleCase {
  std::string name;
  Bytes words;
  std::uint32_t status;
};

std::string RuleCaseName(const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; }
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint32_t kAccepted = 0;
// 10.0.0.0 .. 10.255.255.255 as host-order numbers.
constexpr std::uint32_t kNet10Low = 0x0A000000, kNet10High = 0x0AFFFFFF;

std::vector<RuleCase> RuleCases() {
  return {
      {"NoEntries", WordsOf({1, 4, 1, 0}), kAccepted},
      // EntryCount 0 with a word more: p stays 4.
      {"NoEntriesExtraWord", WordsOf({1, 5, 1, 0, 7}), 0xE0000003},
      // Protocol 4 at word 4: p = 5.
      {"Protocol4", WordsOf({1, 5, 1, 1, 4}), 0xE0000004},
      {"Protocol0", WordsOf({1, 5, 1, 1, 0}), 0xE0000004},
      // Protocol ok at 4, the port-range count missing: p = 5.
      {"PortCountMissing", WordsOf({1, 5, 1, 1, 1}), 0xE0000004},
      // One port pair announced, its high word missing: p stays at the low word, 6.
      {"PortHighMissing", WordsOf({1, 7, 1, 1, 1, 1, 80}), 0xE0000005},
      // One port pair announced, both words missing: p = 6.
      {"PortPairMissing", WordsOf({1, 6, 1, 1, 1, 1}), 0xE0000005},
      // Port pair 90 > 80 at words 6, 7: p = 8, just past the pair.
      {"PortLowAboveHigh", WordsOf({1, 8, 1, 1, 1, 1, 90, 80}), 0xE0000007},
      // Ports fine, the address-range count missing: p = 8.
      {"AddressCountMissing", WordsOf({1, 8, 1, 1, 1, 1, 80, 90}), 0xE0000007},
      {"OneEntry", WordsOf({1, 11, 1, 1, 1, 1, 80, 90, 1, kNet10Low, kNet10High}), kAccepted},
      {"EqualBounds", WordsOf({1, 11, 1, 1, 2, 1, 53, 53, 1, kNet10Low, kNet10Low}), kAccepted},
      // Address pair reversed at words 9, 10: p = 11.
      {"AddressLowAboveHigh", WordsOf({1, 11, 1, 1, 3, 1, 80, 90, 1, kNet10High, kNet10Low}),
       0xE000000A},
      // A well-formed entry followed by a stray word: the walk ends at p = 11 of 12.
      {"TrailingWord", WordsOf({1, 12, 1, 1, 1, 1, 80, 90, 1, kNet10Low, kNet10High, 0}),
       0xE000000A},
      // Two entries announced, one present: the second's protocol word is
      // missing at p = 11, which is a refusal even though p reached WordCount.
      {"SecondEntryMissing", WordsOf({1, 11, 1, 2, 1, 1, 80, 90, 1, kNet10Low, kNet10High}),
       0xE000000A},
      // No ranges at all is well formed (such an entry never matches).
      {"EntryWithoutRanges", WordsOf({1, 7, 1, 1, 3, 0, 0}), kAccepted},
      {"TwoEntries", WordsOf({1, 16, 1, 2, 1, 1, 80, 90, 1, kNet10Low, kNet10High, 2, 0, 1, 1, 2}),
       kAccepted},
      // Second entry's protocol 5 at word 11: p = 12.
      {"SecondEntryBadProtocol", WordsOf({1, 13, 1, 2, 1, 1, 80, 90, 1, 1, 2, 5, 0}), 0xE000000B},
      // Two port pairs, the second reversed at words 8, 9: p = 10.
      {"SecondPortPairReversed", WordsOf({1, 13, 1, 1, 1, 2, 1, 2, 9, 8, 1, 1, 2}), 0xE0000009},
      // A huge pair count cannot walk past the end: stops at the missing low word 6.
      {"HugePairCount", WordsOf({1, 6, 1, 1, 1, 0xFFFFFFFF}), 0xE0000005},
      // A huge entry count: the first entry is fine, the second is missing at p = 7.
      {"HugeEntryCount", WordsOf({1, 7, 1, 0xFFFFFFFF, 1, 0, 0}), 0xE0000006},
  };
}

class RuleSetTest : public DriverTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RuleSetTest, WalkStopsWhereExpected) {
  const RuleCase& c = GetParam();
  const sim::Reply reply = Call(IOCTL_ENGINE_SET_RULES, c.words, 0);
  EXPECT_EQ(static_cast<std::uint32_t>(reply.status), c.status);
  EXPECT_EQ(reply.information, 0u);
  const RULE_BLOCK& include = State().IncludeRules;
  if (c.status == kAccepted) {
    ASSERT_NE(include.Words, nullptr);
    ASSERT_EQ(include.Length, c.words.size());
    EXPECT_EQ(std::memcmp(include.Words, c.words.data(), c.words.size()), 0);
  } else {
    EXPECT_EQ(include.Words, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Walk, RuleSetTest, ::testing::ValuesIn(RuleCases()), RuleCaseName);

// Every length around the valid one, for every code that checks one.
TEST_F(DriverTest, EveryWrongLengthIsRefusedAndChangesNothing) {
  struct Sweep {
    kp::ULONG code;
    Bytes valid;                   // the accepted input, resized for each length
    std::size_t validLength;       // skipped; 0 when every length is wrong
    std::size_t upTo;              // lengths 0 .. upTo - 1
    std::uint32_t outputCapacity;  // enough for the code
  };
  const Sweep sweeps[] = {
      {IOCTL_ENGINE_START, BytesOf(ValidConfig()), 100, 400, 4},
      {IOCTL_ENGINE_SET_PROCESS_LIST, BytesOf(ProcessListWith(kPatterns, 24, 2)), 3612, 3700, 0},
      {IOCTL_ENGINE_SET_RULES, WordsOf({1, 4, 1, 0}), 16, 64, 0},
  };
  const Snapshot before = Snapshot::Take();
  for (const Sweep& sweep : sweeps) {
    for (std::size_t length = 0; length < sweep.upTo; ++length) {
      if (length == sweep.validLength) continue;
      const sim::Reply reply = Call(sweep.code, Resized(sweep.valid, length), sweep.outputCapacity);
      ASSERT_EQ(reply.status, kp::STATUS_INVALID_BUFFER_SIZE) << sweep.code << " " << length;
      ASSERT_EQ(reply.information, 0u);
    }
  }
  for (std::uint32_t capacity = 0; capacity < 4; ++capacity) {
    ASSERT_EQ(Call(IOCTL_ENGINE_GET_VERSION, {}, capacity).status, kp::STATUS_BUFFER_TOO_SMALL);
  }
  QueueRecord(9);
  for (std::uint32_t capacity = 0; capacity < 592; ++capacity) {
    ASSERT_EQ(Call(IOCTL_ENGINE_GET_CONNECTION, {}, capacity).status, kp::STATUS_BUFFER_TOO_SMALL);
  }
  EXPECT_EQ(State().PendingCount.load(), 1u);
  EXPECT_EQ(RecordProcessId(Call(IOCTL_ENGINE_GET_CONNECTION, {}, 592)), 9u);
  EXPECT_TRUE(Snapshot::Take() == before);
}

TEST_F(DriverTest, AcceptedRuleSetReplacesOnlyItsOwnList) {
  const Bytes include = WordsOf({1, 11, 1, 1, 1, 1, 80, 90, 1, kNet10Low, kNet10High});
  const Bytes exclude = WordsOf({1, 4, 0, 0});
  ASSERT_EQ(Call(IOCTL_ENGINE_SET_RULES, include).status, kp::STATUS_SUCCESS);
  ASSERT_EQ(Call(IOCTL_ENGINE_SET_RULES, exclude).status, kp::STATUS_SUCCESS);
  const Bytes replacement = WordsOf({1, 4, 1, 0});
  ASSERT_EQ(Call(IOCTL_ENGINE_SET_RULES, replacement).status, kp::STATUS_SUCCESS);

  EXPECT_EQ(Snapshot::rules(State().IncludeRules), replacement);
  EXPECT_EQ(Snapshot::rules(State().ExcludeRules), exclude);
  // A refused set keeps what was there.
  ASSERT_EQ(Call(IOCTL_ENGINE_SET_RULES, WordsOf({1, 5, 1, 1, 4})).status, kp::Status(0xE0000004));
  EXPECT_EQ(Snapshot::rules(State().IncludeRules), replacement);
  const std::vector<sim::TagUsage> pool = machine.PoolInUse();
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(sim::TagText(pool[0].tag), "Ruls");
  EXPECT_EQ(pool[0].blocks, 2u);
  EXPECT_EQ(pool[0].bytes, replacement.size() + exclude.size());
}

TEST_F(DriverTest, RuleSetWithoutMemoryLeavesTheListAbsent) {
  ASSERT_EQ(Call(IOCTL_ENGINE_SET_RULES, WordsOf({1, 4, 1, 0})).status, kp::STATUS_SUCCESS);
  machine.FailNext(sim::Step::kPoolAllocate, kp::STATUS_INSUFFICIENT_RESOURCES);

  EXPECT_EQ(Call(IOCTL_ENGINE_SET_RULES, WordsOf({1, 4, 1, 0})).status, kp::STATUS_SUCCESS);
  EXPECT_EQ(State().IncludeRules.Words, nullptr);
  EXPECT_TRUE(machine.PoolInUse().empty());
}

TEST_F(DriverTest, CollectingReturnsRecordsOldestFirst) {
  QueueRecord(1);
  QueueRecord(2);
  const sim::Reply first = Call(IOCTL_ENGINE_GET_CONNECTION, {}, 600);
  ASSERT_EQ(first.status, kp::STATUS_SUCCESS);
  ASSERT_EQ(first.information, 592u);
  EXPECT_EQ(RecordProcessId(first), 1u);
  // Too small a buffer takes nothing.
  EXPECT_EQ(Call(IOCTL_ENGINE_GET_CONNECTION, {}, 591).status, kp::STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(RecordProcessId(Call(IOCTL_ENGINE_GET_CONNECTION, {}, 592)), 2u);
  EXPECT_EQ(Call(IOCTL_ENGINE_GET_CONNECTION, {}, 592).information, 0u);
  EXPECT_EQ(State().PendingCount.load(), 0u);
}

TEST_F(DriverTest, RecordIsKeptWhenTheOutputBufferCannotBeHad) {
  QueueRecord(1);
  QueueRecord(2);
  machine.FailNext(sim::Step::kRetrieveOutputBuffer, kp::STATUS_INSUFFICIENT_RESOURCES);

  const sim::Reply failed = Call(IOCTL_ENGINE_GET_CONNECTION, {}, 592);
  EXPECT_EQ(failed.status, kp::STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(failed.information, 0u);
  EXPECT_EQ(State().PendingCount.load(), 2u);
  // The same record is the next one collected, and the order holds.
  EXPECT_EQ(RecordProcessId(Call(IOCTL_ENGINE_GET_CONNECTION, {}, 592)), 1u);
  EXPECT_EQ(RecordProcessId(Call(IOCTL_ENGINE_GET_CONNECTION, {}, 592)), 2u);
}

TEST_F(DriverTest, StartWithoutOutputBufferKeepsTheTables) {
  QueueRecord(1);
  machine.FailNext(sim::Step::kRetrieveOutputBuffer, kp::STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Start().status, kp::STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(Active());
  EXPECT_EQ(State().PendingCount.load(), 1u);
}

TEST_F(DriverTest, InputBufferFailureIsTheAnswer) {
  for (kp::ULONG code :
       {IOCTL_ENGINE_START, IOCTL_ENGINE_SET_PROCESS_LIST, IOCTL_ENGINE_SET_RULES}) {
    const Bytes input = code == IOCTL_ENGINE_START ? BytesOf(ValidConfig())
                        : code == IOCTL_ENGINE_SET_PROCESS_LIST
                            ? BytesOf(ProcessListWith(kPatterns, 24, 2))
                            : WordsOf({1, 4, 1, 0});
    const Snapshot before = Snapshot::Take();
    machine.FailNext(sim::Step::kRetrieveInputBuffer, kp::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Call(code, input, 4).status, kp::STATUS_INSUFFICIENT_RESOURCES) << code;
    EXPECT_TRUE(Snapshot::Take() == before) << code;
  }
}

}  // namespace
}  // namespace kestru::morvane
