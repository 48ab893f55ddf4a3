#include "launcher/internal/grpcclient/result.h"

#include <gtest/gtest.h>

namespace kestru::grpcclient {
namespace {

using namespace std::chrono_literals;

TEST(ResultMsgTest, NamesWithoutUnderscoresAndNumbersForUnknownCodes) {
  const struct {
    std::int32_t code;
    const char* want;
  } cases[] = {
      {0, "ERROR"},
      {1, "SUCCESS"},
      {3000, "AUTHTOKENINVALID"},
      {30004, "QUANDRELERRORCODESTREAMUPDATEISRUNNING"},
      {19101, "DSCPNOTSUPPORT"},  // out of numeric order in the schema
      {500021, "CRITICALQUANDRELERRORCODEUNKNOWNERROR"},
      {123456, "123456"},
      {-7, "-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResultMsg(c.code), c.want) << c.code;
  EXPECT_EQ(CodeName(3000), "AUTH_TOKEN_INVALID");
  EXPECT_EQ(CodeName(424242), "424242");
  EXPECT_EQ(NotificationTypeName(13), "NEW_CONNECTION");
  EXPECT_EQ(NotificationTypeName(99), "99");
}

TEST(DurationTextTest, SecondsOrWholeMinutes) {
  const struct {
    std::chrono::milliseconds timeout;
    const char* want;
  } cases[] = {
      {1s, "1"},   {2s, "2"},   {10s, "10"},  {59s, "59"}, {60s, "1"},    {90s, "90"},
      {120s, "2"}, {240s, "4"}, {600s, "10"}, {0s, "0"},   {1500ms, "1"}, {300ms, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.timeout), c.want) << c.timeout.count();
}

TEST(CallErrorTest, StatusErrorsReadLikeRpcErrorsAndHostErrorsCarryNoStatus) {
  const CallError status =
      CallError::FromStatus(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "too slow"));
  ASSERT_TRUE(status.status());
  EXPECT_EQ(*status.status(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(status.Text(), "rpc error: code = DeadlineExceeded desc = too slow");

  const CallError host = CallError::Host(kNotInitialised);
  EXPECT_FALSE(host.status());
  EXPECT_EQ(host.Text(), "gRPC Client has not been initialised");
}

}  // namespace
}  // namespace kestru::grpcclient
