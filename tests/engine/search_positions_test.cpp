// SearchPositions: the position with the most matches not past the offset, least recently used
// dropped beyond the capacity, and the read-ahead bounded over all positions, newest kept.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/search_positions.hpp"

namespace trelm {
namespace {

std::shared_ptr<const SearchReadAhead> ahead_of(std::size_t bytes) {
  auto ahead = std::make_shared<SearchReadAhead>();
  ahead->bytes = bytes;
  return ahead;
}

TEST(SearchPositions, FindsTheLatestPositionNotPastTheOffset) {
  SearchPositions positions;
  positions.remember("k", SearchPosition{"a", 1, 10, 0, nullptr});
  positions.remember("k", SearchPosition{"b", 2, 20, 1, nullptr});
  positions.remember("other", SearchPosition{"c", 3, 15, 0, nullptr});
  EXPECT_FALSE(positions.find("k", 9));
  EXPECT_EQ(positions.find("k", 10)->path, "a");
  EXPECT_EQ(positions.find("k", 19)->path, "a");
  EXPECT_EQ(positions.find("k", 500)->path, "b");
  EXPECT_EQ(positions.find("other", 500)->path, "c");
  EXPECT_EQ(positions.hits(), 4u);
}

TEST(SearchPositions, ReadAheadIsBoundedOverAllPositionsNewestFirst) {
  SearchPositions positions;
  const std::size_t each = SearchPositions::MAX_READ_AHEAD_BYTES / 5 + 1;  // five do not fit
  for (std::uint64_t seen = 1; seen <= 8; ++seen) {
    positions.remember("k", SearchPosition{"p" + std::to_string(seen), 0, seen, 0, ahead_of(each)});
    EXPECT_LE(positions.read_ahead_bytes(), SearchPositions::MAX_READ_AHEAD_BYTES);
  }
  EXPECT_EQ(positions.read_ahead_bytes(), 4 * each);
  // The newest four keep theirs; the older ones keep the position alone.
  for (std::uint64_t seen = 1; seen <= 8; ++seen) {
    const auto found = positions.find("k", seen);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->seen, seen);
    EXPECT_EQ(found->ahead != nullptr, seen > 4) << seen;
  }
  // One with the same count of matches replaces the kept one, read-ahead and all.
  positions.remember("k", SearchPosition{"again", 0, 8, 0, nullptr});
  EXPECT_EQ(positions.find("k", 8)->path, "again");
  EXPECT_EQ(positions.read_ahead_bytes(), 3 * each);
}

}  // namespace
}  // namespace trelm
