// Linked into test programs that make windows: each test case starts as a
// fresh process would, so the cases of one program can run in one process.

#include <gtest/gtest.h>

#include "launcher/internal/win/window_testing.h"

namespace kestru::win::testing {
namespace {

class FreshWindowPerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { AllowAnotherWindow(); }
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshWindowPerTest);
  return true;
}();

}  // namespace
}  // namespace kestru::win::testing
