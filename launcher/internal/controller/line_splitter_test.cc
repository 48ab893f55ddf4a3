#include "launcher/internal/controller/line_splitter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestru::controller {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> Split(std::size_t max_line, const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  LineSplitter splitter(max_line, [&](std::string_view l) { lines.emplace_back(l); });
  for (const auto& c : chunks) splitter.Feed(c);
  splitter.Finish();
  return lines;
}

TEST(LineSplitterTest, SplitsOnLineFeedsAcrossChunks) {
  EXPECT_THAT(Split(100, {"a\nb", "c\r\n", "\n", "d"}), ElementsAre("a", "bc", "", "d"));
  EXPECT_THAT(Split(100, {"one\r", "\ntwo\r"}), ElementsAre("one", "two"));
  EXPECT_THAT(Split(100, {"x\r\ry\n"}), ElementsAre("x\r\ry"));
  EXPECT_THAT(Split(100, {}), ElementsAre());
}

TEST(LineSplitterTest, LongLinesAreCutAndTheRestSkipped) {
  // Exactly at the limit, with and without a carriage return.
  EXPECT_THAT(Split(4, {"abcd\nefgh\r\nij\n"}), ElementsAre("abcd", "efgh", "ij"));
  EXPECT_THAT(Split(4, {"abcdef\nnext\n"}), ElementsAre("abcd", "next"));
  EXPECT_THAT(Split(4, {"ab", "cd", "e", "fgh", "ijk\nok"}), ElementsAre("abcd", "ok"));
  EXPECT_THAT(Split(4, {"abcde\n"}), ElementsAre("abcd"));
  EXPECT_THAT(Split(4, {"abcde"}), ElementsAre("abcd"));
  EXPECT_THAT(Split(4, {"abcdefgh"}), ElementsAre("abcd"));
}

TEST(LineSplitterTest, MegabyteLinesKeepTheStreamMoving) {
  const std::size_t limit = 1 << 20;
  const std::string huge(3 * limit + 17, 'x');
  std::vector<std::string> chunks;
  const std::string stream = "before\n" + huge + "\r\nafter\n" + std::string(limit, 'y') + "\n";
  for (std::size_t i = 0; i < stream.size(); i += 65536) chunks.push_back(stream.substr(i, 65536));
  const auto lines = Split(limit, chunks);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "before");
  EXPECT_EQ(lines[1], std::string(limit, 'x'));
  EXPECT_EQ(lines[2], "after");
  EXPECT_EQ(lines[3], std::string(limit, 'y'));
}

}  // namespace
}  // namespace kestru::controller
