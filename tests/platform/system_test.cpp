// System services: random UUIDs carry the version-4 and variant bits and differ, hexadecimal
// text, the process id, and system error texts.
#include <set>

#include <gtest/gtest.h>

#include "platform/system.hpp"

namespace trelm::platform {
namespace {

TEST(System, RandomUuidsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto uuid = random_uuid_v4();
    ASSERT_TRUE(uuid);
    EXPECT_EQ((*uuid)[6] >> 4, 4);
    EXPECT_EQ((*uuid)[8] >> 6, 2);
    seen.insert(to_hex(*uuid));
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(System, HexIsLowerCaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
  EXPECT_EQ(to_hex({}), "");
}

TEST(System, FillRandomFillsLargeBuffers) {
  std::vector<std::uint8_t> buffer(1 << 20, 0);
  ASSERT_TRUE(fill_random(buffer));
  std::size_t zeros = std::count(buffer.begin(), buffer.end(), 0);
  EXPECT_LT(zeros, buffer.size() / 128);  // about 1/256 expected
}

TEST(System, ProcessIdAndTime) {
  EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::getpid()));
  EXPECT_GT(unix_time_seconds(), 1700000000);
}

TEST(System, OsErrorNamesTextAndNumber) {
  EXPECT_EQ(errno_error(2).to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace trelm::platform
