#include "Tarnwell/version_record.h"

#include <gtest/gtest.h>

namespace kestru::tarnwell {
namespace {

std::string Block(const std::string& record) {
  return record.substr(0, record.size() - kVersionTrailerSize);
}

TEST(VersionRecord, ReadsBackWhatWasWritten) {
  const std::string record = EncodeVersionRecord(
      {{std::string(kFileVersionKey), "1.14.2"}, {std::string(kFileDescriptionKey), "x64 Win8"}});
  const auto size = VersionBlockSize(record.substr(record.size() - kVersionTrailerSize));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, record.size() - kVersionTrailerSize);
  const std::string block = Block(record);
  EXPECT_EQ(QueryVersionValue(block, kFileDescriptionKey), "x64 Win8");
  EXPECT_EQ(QueryVersionValue(block, "\\stringfileinfo\\040904B0\\fileversion"), "1.14.2");
  EXPECT_EQ(QueryVersionValue(block, "\\StringFileInfo\\040904b0\\ProductName"),
            std::unexpected(kErrorResourceTypeNotFound));
}

TEST(VersionRecord, AFileWithoutRecordOrABrokenBlockIsAnErrorNotACrash) {
  EXPECT_EQ(VersionBlockSize("short"), std::unexpected(kErrorResourceTypeNotFound));
  EXPECT_EQ(VersionBlockSize(std::string(12, '\0')), std::unexpected(kErrorResourceTypeNotFound));
  const std::string block = Block(EncodeVersionRecord({{"key", "value"}}));
  for (std::size_t cut = 1; cut < block.size(); ++cut) {
    const auto value = QueryVersionValue(block.substr(0, cut), "other");
    ASSERT_FALSE(value) << cut;
    EXPECT_EQ(value.error(), kErrorInvalidData) << cut;
  }
  // A length that claims more than the block holds.
  EXPECT_EQ(QueryVersionValue(std::string("\xff\xff"
                                          "abc",
                                          5),
                              "abc"),
            std::unexpected(kErrorInvalidData));
}

}  // namespace
}  // namespace kestru::tarnwell
