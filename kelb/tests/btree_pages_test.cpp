// Page layouts, views, checksums, builders, editors and separators of the tree pages.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <xxhash.h>

#include "kelb/tree_store/btree_base.hpp"
#include "kelb/tree_store/btree_builders.hpp"
#include "support/btree_fixture.hpp"
#include "support/memory_page_store.hpp"

namespace kelb {
namespace {

using testing::b;
using testing::MemoryPageStore;
using testing::str;

// Pins the exact bytes of leaf and branch pages and the decisions made while filling, splitting,
// editing and checking them. The tests take pages from an in-memory store, fill them through the
// builders, and read them back through views or by fixed byte offsets. In-place edits are checked
// by building a second page from the resulting entries and comparing the used bytes of the two.
// Sizes are picked to land on either side of a limit, so the expected numbers follow from the
// layout arithmetic. This constant leaves both widths unset, which gives a leaf one table of key
// ends and one of value ends.
const TreeWidths VAR{};

// Copies the leading bytes, so a result stays valid after the page is edited again. Comparisons
// stop at the used length because bytes beyond it are no part of the layout: after a remove they
// may still hold old data. The length must not exceed the page size.
std::vector<uint8_t> used(const MutablePage& page, size_t length) {
  auto bytes = page.bytes();
  return {bytes.begin(), bytes.begin() + length};
}

// Spells the little-endian order out by hand, so expected pages do not depend on the store and
// load helpers of the code being tested.
std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// The pairs must already be in page order, because the builder writes them in the order they are
// pushed. The pair count is given up front and has to match the number of pushes. A
// value-returning function cannot use ASSERT_TRUE, hence the EXPECT_TRUE.
MutablePage build_leaf(MemoryPageStore& store, TreeWidths widths,
                        const std::vector<std::pair<std::string, std::string>>& pairs) {
  LeafPageBuilder builder(store, pairs.size(), widths);
  for (auto& [k, v] : pairs) builder.push(b(k), b(v));
  auto page = std::move(builder).build();
  EXPECT_TRUE(page.has_value());
  return std::move(*page);
}

// With fixed keys there is no key-end table. The header takes 4 bytes and the single value end 4
// more, so the key occupies 8 to 13 and the value 13 to 23. Offsets count from the start of the
// page, which is why the stored end is 23 and not 10.
TEST(BtreePages, LeafWithFixedKeysAndVariableValues) {
  MemoryPageStore store(4096);
  TreeWidths widths{5, std::nullopt};
  auto page = build_leaf(store, widths, {{"ABCDE", "0123456789"}});
  std::vector<uint8_t> expect{1, 0, 1, 0};
  append(expect, le32(23));
  for (char c : std::string("ABCDE0123456789")) expect.push_back(uint8_t(c));
  EXPECT_EQ(used(page, 23), expect);
  auto view = LeafPageView::make(page.bytes(), widths);
  EXPECT_EQ(view->total_length(), 23u);
  EXPECT_EQ(view->value_start(0), 13u);
  EXPECT_EQ(str(*view->key(0)), "ABCDE");
  EXPECT_EQ(str(view->entry(0)->second), "0123456789");
}

// The header is 4 bytes and the two tables take 2 * 4 each, so keys start at 20. Key ends are 21
// and 23, and value ends 25 and 25, the second one repeated because that value is empty. The
// shared bytes are const; tests that damage them work on a copy.
const std::vector<uint8_t>& two_entry_leaf() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out{1, 0, 2, 0};
    append(out, le32(21));
    append(out, le32(23));
    append(out, le32(25));
    append(out, le32(25));
    for (char c : std::string("abcxy")) out.push_back(uint8_t(c));
    return out;
  }();
  return bytes;
}

TEST(BtreePages, LeafWithVariableWidthsAndAnEmptyValue) {
  MemoryPageStore store(4096);
  auto page = build_leaf(store, VAR, {{"a", "xy"}, {"bc", ""}});
  EXPECT_EQ(used(page, 25), two_entry_leaf());
  auto view = LeafPageView::make(page.bytes(), VAR);
  EXPECT_EQ(view->total_length(), 25u);
  // An empty value is a range whose start equals its end, not a missing one. Its start is the end
  // of the value before it, here 25.
  EXPECT_EQ(view->value_range(1), (std::pair<uint64_t, uint64_t>{25, 25}));
  // The lengths cover a half-open span of entries and count content only, without tables: keys 1 +
  // 2 = 3, and with the value bytes 3 + 2 = 5. An empty span gives 0.
  EXPECT_EQ(view->keys_length(0, 2), 3u);
  EXPECT_EQ(view->pairs_length(0, 2), 5u);
  EXPECT_EQ(view->pairs_length(0, 0), 0u);
}

// When both widths are known, positions are computed from the count, so keys begin right after the
// 4-byte header: 4 + 3 * 2 + 3 * 3 = 19 bytes.
TEST(BtreePages, LeafWithBothWidthsFixedHasNoOffsetTables) {
  MemoryPageStore store(4096);
  TreeWidths widths{2, 3};
  auto page = build_leaf(store, widths, {{"aa", "111"}, {"bb", "222"}, {"cc", "333"}});
  EXPECT_EQ(str(page.bytes().subspan(4, 15)), "aabbcc111222333");
  auto view = LeafPageView::make(page.bytes(), widths);
  EXPECT_EQ(view->total_length(), 4u + 3 * 5);
  // A count far beyond the memory still never reports a missing offset for fixed widths.
  auto sum = leaf_checksum(page.bytes().first(19), page.number(), widths);
  ASSERT_TRUE(sum.has_value());
  // The expected checksum is computed directly with XXH3 over the 19 used bytes, which fixes both
  // the covered range and the order in which the low and high halves are passed on.
  auto h = XXH3_128bits(page.bytes().data(), 19);
  EXPECT_EQ(*sum, make_checksum(h.low64, h.high64));
}

// The branch layout is an 8-byte header, a 16-byte checksum for each child, an 8-byte packed page
// number for each child, then the keys. With two children the checksums sit at 8 and 24, the
// numbers at 40 and 48, and the key at 56 to 72. The fixed key width leaves out the key-end table.
TEST(BtreePages, BranchWithFixedSixteenByteKey) {
  MemoryPageStore store(4096);
  BranchPageBuilder builder(store, 2, 16);
  PageNumber c0{0, 7, 0}, c1{1, 3, 2};
  // Children and keys are pushed alternately, starting and ending with a child, so a branch holds
  // one child more than it has keys. The count stored in the header is that of the keys.
  builder.push_child(c0, make_checksum(0x1111, 0x2222));
  std::string key = "0123456789abcdef";
  builder.push_key(b(key));
  builder.push_child(c1, make_checksum(0x3333, 0x4444));
  auto page = std::move(builder).build();
  ASSERT_TRUE(page.has_value());
  auto bytes = std::as_const(*page).bytes();
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(load_u16(bytes.data() + 2), 1);
  EXPECT_EQ(load_checksum(bytes.data() + 8), (make_checksum(0x1111, 0x2222)));
  EXPECT_EQ(load_checksum(bytes.data() + 24), (make_checksum(0x3333, 0x4444)));
  EXPECT_EQ(load_u64(bytes.data() + 40), c0.to_packed());
  EXPECT_EQ(load_u64(bytes.data() + 48), c1.to_packed());
  EXPECT_EQ(str(bytes.subspan(56, 16)), key);
  auto view = BranchPageView::make(bytes, 16);
  EXPECT_EQ(view->total_length(), 72u);
  EXPECT_EQ(view->child_page(1), c1);
  EXPECT_FALSE(view->child_page(2).has_value());
}

// Variable keys add a table of key ends between the page numbers and the key bytes. Three children
// take 8 + 3 * 16 + 3 * 8 = 80 bytes, the two ends lie at 80 and 84, and the key bytes start at
// 88, so the ends read 89 and 90.
TEST(BtreePages, BranchWithVariableKeys) {
  MemoryPageStore store(4096);
  BranchPageBuilder builder(store, 3, std::nullopt);
  for (uint32_t i = 0; i < 3; ++i) {
    builder.push_child(PageNumber{0, i, 0}, make_checksum(i, 0));
    if (i == 0) builder.push_key(b("m"));
    if (i == 1) builder.push_key(b("t"));
  }
  auto page = std::move(builder).build();
  ASSERT_TRUE(page.has_value());
  auto bytes = std::as_const(*page).bytes();
  EXPECT_EQ(load_u32(bytes.data() + 80), 89u);
  EXPECT_EQ(load_u32(bytes.data() + 84), 90u);
  EXPECT_EQ(str(bytes.subspan(88, 2)), "mt");
  EXPECT_EQ(load_u64(bytes.data() + 56 + 16), (PageNumber{0, 2, 0}.to_packed()));
  auto view = BranchPageView::make(bytes, std::nullopt);
  EXPECT_EQ(view->total_length(), 90u);
  EXPECT_EQ(str(*view->key(1)), "t");
  EXPECT_EQ(view->child_checksum(2), (make_checksum(2, 0)));
}

TEST(BtreePages, HeaderDeferredChecksumAndSubtreeValue) {
  std::array<uint8_t, 16> deferred{};
  store_checksum(deferred.data(), DEFERRED_CHECKSUM);
  std::array<uint8_t, 16> expect{0xE7, 0x03};
  EXPECT_EQ(deferred, expect);

  BtreeHeader h{PageNumber{2, 17, 1}, make_checksum(0x0102030405060708ull, 0x1112131415161718ull), 42};
  auto bytes = h.to_bytes();
  // The packed number keeps the page index in the low bits, the region from bit 20 and the page
  // order from bit 59. Stored trees depend on these positions, so changing them changes the
  // format.
  EXPECT_EQ(load_u64(bytes.data()), (uint64_t(2) << 20) | 17 | (uint64_t(1) << 59));
  EXPECT_EQ(bytes[8], 0x08);   // low half first, little-endian
  EXPECT_EQ(bytes[16], 0x18);  // then the high half
  EXPECT_EQ(load_u64(bytes.data() + 24), 42u);
  EXPECT_EQ(BtreeHeader::from_bytes(bytes), h);
  // A header is 8 bytes of root page, 16 of checksum and 8 of length, 32 in total, and one byte
  // less is refused instead of being read short.
  EXPECT_FALSE(BtreeHeader::from_bytes(Bytes(bytes).first(31)).has_value());

  auto value = subtree_value(h);
  // A subtree value is one tag byte followed by the 32-byte header. The size is asserted, not
  // merely expected, because the lines below index into the vector.
  ASSERT_EQ(value.size(), 33u);
  EXPECT_EQ(value[0], 3);
  EXPECT_EQ(multimap_subtree(value), h);
  value[0] = 1;
  EXPECT_FALSE(multimap_subtree(value).has_value());
  // The right tag is put back before the last byte is dropped, so the second refusal can come from
  // the length alone.
  value[0] = 3;
  value.pop_back();
  EXPECT_FALSE(multimap_subtree(value).has_value());
}

// Byte 1 of the header changes the checksum but not what a view reads. The checksum stops at the
// used length, 25 here, so byte 100 has no influence on it.
TEST(BtreePages, ReservedBytesAreCoveredByTheChecksumOnly) {
  MemoryPageStore store(4096);
  auto page = build_leaf(store, VAR, {{"a", "xy"}, {"bc", ""}});
  auto before = *leaf_checksum(page.bytes(), page.number(), VAR);
  page.bytes()[1] = 0x5A;
  auto after = *leaf_checksum(page.bytes(), page.number(), VAR);
  EXPECT_NE(before, after);
  auto view = LeafPageView::make(page.bytes(), VAR);
  EXPECT_EQ(str(*view->key(1)), "bc");
  // Bytes after the used length are not covered.
  page.bytes()[100] = 0x77;
  EXPECT_EQ(*leaf_checksum(page.bytes(), page.number(), VAR), after);
}

// One damaged page and the full error text it must give. The name labels a failing case, and
// branch cases use only the key width, since branches hold no values.
struct ChecksumCase {
  const char* name;
  bool leaf;
  std::vector<uint8_t> page;
  TreeWidths widths;
  const char* message;
};

TEST(BtreePages, ChecksumCorruptionTexts) {
  // Eight bytes that claim three pairs. The last value end would lie at 4 + 3 * 4 + 2 * 4 = 24,
  // past the data, and the message names the pair by its zero-based index, 2.
  std::vector<uint8_t> short_offsets{1, 0, 3, 0, 9, 0, 0, 0};
  std::vector<uint8_t> beyond = two_entry_leaf();
  beyond[16] = 200;  // last value end offset
  // With two keys and three children the last key end lies at 84, inside these 90 bytes, so the
  // offset can be read and its value, 1000, is what gets refused. In the 40-byte page below the
  // same offset cannot be read at all, which gives the other message.
  std::vector<uint8_t> branch_beyond(90, 0);
  branch_beyond[0] = 2;
  branch_beyond[2] = 2;
  store_u32(branch_beyond.data() + 84, 1000);
  std::vector<uint8_t> branch_short(40, 0);
  branch_short[0] = 2;
  branch_short[2] = 2;
  std::vector<ChecksumCase> cases{
      {"leaf count zero", true, {1, 0, 0, 0, 5, 5}, VAR,
       "DB corrupted: Leaf page r0.17/0 corrupted. Number of pairs is zero"},
      {"leaf missing offset", true, short_offsets, VAR,
       "DB corrupted: Leaf page r0.17/0 corrupted. Couldn't find offset for pair 2"},
      {"leaf beyond end", true, beyond, VAR,
       "DB corrupted: Leaf page r0.17/0 corrupted. Last offset 200 beyond end of data 25"},
      {"branch count zero", false, {2, 0, 0, 0}, VAR,
       "DB corrupted: Branch page r0.17/0 corrupted. Number of keys is zero"},
      {"branch missing offset", false, branch_short, VAR,
       "DB corrupted: Branch page r0.17/0 corrupted. Can't find offset for key 1"},
      {"branch beyond end", false, branch_beyond, VAR,
       "DB corrupted: Branch page r0.17/0 corrupted. Last offset 1000 beyond end of data 90"},
  };
  PageNumber number{0, 17, 0};
  // The corruption checks depend on the length of the span passed in, so these short vectors stand
  // for whole pages. All six cases must fail before anything is hashed past the end of the data.
  for (auto& c : cases) {
    auto r = c.leaf ? leaf_checksum(c.page, number, c.widths) : branch_checksum(c.page, number, c.widths.key);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
}

TEST(BtreePages, ViewsAnswerNoneForOffsetsOutsideThePage) {
  std::vector<uint8_t> page = two_entry_leaf();
  auto view = LeafPageView::make(page, VAR);
  ASSERT_TRUE(view->entry(1).has_value());
  EXPECT_FALSE(view->entry(2).has_value());
  EXPECT_FALSE(view->value_start(3).has_value());
  // Index 2 is one past the last entry and still has an answer, the end of the last value, 25.
  // Index 3 has none.
  EXPECT_EQ(view->value_start(2), 25u);
  store_u32(page.data() + 8, 0xFFFFFFF0);  // key end of entry 1 far outside
  view = LeafPageView::make(page, VAR);
  // A damaged offset removes the entry that uses it and leaves the others readable: key 0 has its
  // own end and still resolves.
  EXPECT_FALSE(view->key(1).has_value());
  EXPECT_FALSE(view->entry(1).has_value());
  EXPECT_TRUE(view->key(0).has_value());
  store_u32(page.data() + 4, 30);  // key 0 ends after key 1 starts: out of order
  view = LeafPageView::make(page, VAR);
  // Key 0 would now run from 20 to 30, beyond the 25 bytes of the page as well as past the start
  // of key 1.
  EXPECT_FALSE(view->entry(0).has_value());
  EXPECT_FALSE(view->well_formed());
  // Three bytes cannot hold the 4-byte header, so no view is made.
  EXPECT_FALSE(LeafPageView::make(std::span<const uint8_t>(page).first(3), VAR).has_value());

  // Making the view succeeds on a header alone, whatever count it claims. The count of 0xFFFF is
  // reported as stored, and each lookup checks its own position against the 8 bytes present and
  // answers none.
  std::vector<uint8_t> branch{2, 0, 0xFF, 0xFF, 0, 0, 0, 0};
  auto bview = BranchPageView::make(branch, std::nullopt);
  EXPECT_EQ(bview->num_keys(), 0xFFFFu);
  EXPECT_FALSE(bview->key(0).has_value());
  EXPECT_FALSE(bview->child_page(0).has_value());
  EXPECT_FALSE(bview->child_checksum(1).has_value());
  EXPECT_FALSE(bview->total_length().has_value());
}

TEST(BtreePages, CopyEntriesExceptSkipsAndOrdersTheQueue) {
  MemoryPageStore store(4096);
  auto page = build_leaf(store, VAR, {{"a", "1"}, {"bb", "22"}, {"c", ""}, {"d", "4"}});
  auto view = LeafPageView::make(page.bytes(), VAR);
  // The queue starts with one entry so that the test shows where new ranges go relative to earlier
  // work.
  std::deque<EntryRanges> queue{{100, 101, 101, 102}};
  std::vector<uint8_t> buffer;
  std::vector<uint32_t> skip{1, 3};
  // Entries 1 and 3 are skipped, leaving "a1" and "c". The ranges are positions in the buffer, not
  // in the page. With the flag false they go in front of the queue, still in page order.
  ASSERT_TRUE(view->copy_entries_except(skip, false, queue, buffer));
  EXPECT_EQ(str(buffer), "a1c");
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0], (EntryRanges{0, 1, 1, 2}));
  EXPECT_EQ(queue[1], (EntryRanges{2, 3, 3, 3}));
  EXPECT_EQ(queue[2].key_start, 100u);  // what the queue held comes after
  // With the flag true the ranges go to the back. The buffer already holds 3 bytes, so the first
  // new key starts at 3; the last entry, "d" and "4", lands at 10 to 12, and the queue grows from
  // 3 to 7.
  ASSERT_TRUE(view->copy_entries_except({}, true, queue, buffer));
  EXPECT_EQ(str(buffer), "a1ca1bb22cd4");
  ASSERT_EQ(queue.size(), 7u);
  EXPECT_EQ(queue[3], (EntryRanges{3, 4, 4, 5}));
  EXPECT_EQ(queue[6], (EntryRanges{10, 11, 11, 12}));
}

// A separator is at least the smaller key and below the larger one. The cases fit this rule: take
// the larger key up to the first character that differs, and use it if it is shorter than the
// smaller key, otherwise use the smaller key itself. "apple" and "apricot" give "apr"; "ab" and
// "abc" give "ab". Cuts fall on whole UTF-8 characters: "cabin" is 5 bytes, so the 3-byte
// "c\xC3\xA9" wins, while "cab" is 3 bytes and stays.
TEST(BtreePages, ChooseSeparatorTable) {
  struct Case {
    std::string s, l, sep;
  } cases[] = {
      {"apple", "apricot", "apr"},
      {"ab", "abc", "ab"},
      {"cabin", "c\xC3\xA9z", "c\xC3\xA9"},
      {"cab", "c\xC3\xA9z", "cab"},
      {"table_alpha", "table_beta", "table_b"},
      {"log", "logs", "log"},
      {"ma\xC3\xADz", "ma\xC3\xB1" "ana", "ma\xC3\xB1"},
      {"aaaa", "a\xC3\xA9z", "a\xC3\xA9"},
      {"aa", "a\xC3\xA9z", "aa"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(str(choose_separator(b(c.s), b(c.l))), c.sep) << c.s << " / " << c.l;
  }
}

// Left counts of leaf splits by pair sizes (key + value bytes). The split at the byte half
// stands unless it leaves a side over a page where another point fits each side in one page:
// 1500 | 2900 + 500 fits two pages where 1500 + 2900 | 500 needs three; three pairs of 3000
// fit no split into one page each and keep the byte half.
TEST(BtreePages, LeafSplitPoints) {
  // In these cases the byte half falls after the pair that brings the running sum to half the
  // total, with a pair kept for the right. For 500, 2900, 1500 the total is 4900 and the sum
  // reaches 3400 at the second pair, so the left gets 2. For 10, 10, 100 half is reached only at
  // the last pair, so the left also gets 2.
  struct Case {
    std::vector<size_t> sizes;
    size_t left;
  } cases[] = {{{5, 5}, 1},
               {{10, 10, 100}, 2},
               {{100, 10, 10}, 1},
               {{1000, 1, 1, 1}, 1},
               {{1500, 2900, 500}, 1},
               {{500, 2900, 1500}, 2},
               {{3000, 3000, 3000}, 2}};
  for (auto& c : cases) {
    MemoryPageStore store(4096);
    // All strings are made before the first push. The builder reads the bytes when it builds, and
    // a growing vector would move short strings out from under it.
    std::vector<std::string> keys, values;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      keys.push_back(std::string(1, char('a' + i)));
      // The one-byte key is part of the pair size, so the value is one byte shorter.
      values.push_back(std::string(c.sizes[i] - 1, 'v'));
    }
    LeafPageBuilder builder(store, keys.size(), VAR);
    for (size_t i = 0; i < keys.size(); ++i) builder.push(b(keys[i]), b(values[i]));
    auto split = std::move(builder).build_split(true);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->left_count, c.left);
    EXPECT_EQ(LeafPageView::make(split->right.bytes(), VAR)->num_pairs(), c.sizes.size() - c.left);
  }
}

TEST(BtreePages, FivePairsOfAThousandBytesSplitThreeToTwo) {
  MemoryPageStore store(4096);
  std::string value(1000, 'x');
  std::vector<std::string> keys{"a", "b", "c", "d", "e"};
  LeafPageBuilder builder(store, 5, VAR);
  for (auto& k : keys) builder.push(b(k), b(value));
  // This is 4 + 5 * 8 + 5 * 1001 = 5049, tables included. Half of the 5005 content bytes is
  // reached at the third pair, so the halves are 4 + 24 + 3003 = 3031 and 4 + 16 + 2002 = 2022.
  EXPECT_EQ(builder.content_size(), 5049u);
  ASSERT_TRUE(builder.should_split(4096));
  auto split = std::move(builder).build_split(true);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->left_count, 3u);
  EXPECT_EQ(LeafPageView::make(split->left.bytes(), VAR)->total_length(), 3031u);
  EXPECT_EQ(LeafPageView::make(split->right.bytes(), VAR)->total_length(), 2022u);
  EXPECT_EQ(str(split->separator), "c");
}

TEST(BtreePages, SplitOfManyPairsKeepsBothHalvesWithinTheCount) {
  MemoryPageStore store(4096);
  // The first pair weighs 1 + 139997 = 139998 bytes, exactly as much as the other 69999 pairs of 2
  // bytes, so the byte half alone would leave 69999 pairs on the right. The pair count is a 16-bit
  // field, so the split moves to 70000 - 65535 = 4465. Equal keys do no harm here, since only
  // sizes and counts matter.
  std::string big(139997, 'x');
  std::string k = "k", v = "v";
  LeafPageBuilder builder(store, 70000, VAR);
  builder.push(b(k), b(big));
  for (int i = 1; i < 70000; ++i) builder.push(b(k), b(v));
  auto split = std::move(builder).build_split(false);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->left_count, 4465u);
  EXPECT_EQ(LeafPageView::make(split->right.bytes(), VAR)->num_pairs(), 65535u);

  // Zero widths make entries that take no bytes, which isolates the count limit: 131070 is twice
  // 65535, the most that two leaves can hold, so the only possible split is into two full halves.
  LeafPageBuilder full(store, 131070, TreeWidths{0, 0});
  for (int i = 0; i < 131070; ++i) full.push({}, {});
  EXPECT_TRUE(full.should_split(1u << 20));  // fits one page, but too many entries
  auto halves = std::move(full).build_split(false);
  ASSERT_TRUE(halves.has_value());
  EXPECT_EQ(halves->left_count, 65535u);
}

TEST(BtreePages, OnePairIsNeverSplitAndGetsARunOfItsSize) {
  MemoryPageStore store(4096);
  std::string value(10000, 'v');
  LeafPageBuilder builder(store, 1, VAR);
  builder.push(b("0123456789"), b(value));
  EXPECT_FALSE(builder.should_split(4096));
  // The size is 4 + 8 + 10 + 10000 = 10022. A run of order 1 has 8192 bytes, too few, so the page
  // gets order 2, four pages of 4096.
  EXPECT_EQ(builder.content_size(), 10022u);
  auto page = std::move(builder).build();
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->number().page_order, 2);
  EXPECT_EQ(page->size(), 16384u);
}

// Of four keys, index 2 ("f") goes to the parent and is kept in neither half. The left keeps two
// keys and three children, the right one key and two children, so both still have one child more
// than keys.
TEST(BtreePages, BranchSplitMovesTheMiddleKeyUp) {
  MemoryPageStore store(4096);
  BranchPageBuilder builder(store, 5, std::nullopt);
  const char* keys[] = {"b", "d", "f", "h"};
  for (uint32_t i = 0; i < 5; ++i) {
    builder.push_child(PageNumber{0, 100 + i, 0}, make_checksum(i, i));
    if (i < 4) builder.push_key(b(keys[i]));
  }
  auto split = std::move(builder).build_split();
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(str(split->separator), "f");
  auto left = BranchPageView::make(split->left.bytes(), std::nullopt);
  auto right = BranchPageView::make(split->right.bytes(), std::nullopt);
  ASSERT_EQ(left->num_keys(), 2u);
  EXPECT_EQ(str(*left->key(0)), "b");
  EXPECT_EQ(str(*left->key(1)), "d");
  EXPECT_EQ(left->child_page(2), (PageNumber{0, 102, 0}));
  ASSERT_EQ(right->num_keys(), 1u);
  EXPECT_EQ(str(*right->key(0)), "h");
  EXPECT_EQ(right->child_page(0), (PageNumber{0, 103, 0}));
  EXPECT_EQ(right->child_checksum(1), (make_checksum(4, 4)));
}

TEST(BtreePages, BranchSizesDecideSplitAndRebuildOutcome) {
  std::string key(16, 'k');
  // The sizes here follow 8 + 24 * (keys + 1) + 16 * keys, or 32 + 40 * keys: 4072 for 101 keys
  // and 4112 for 102, on either side of the 4096-byte page.
  auto builder_with = [&](MemoryPageStore& store, uint32_t keys) {
    BranchPageBuilder builder(store, keys + 1, 16);
    for (uint32_t i = 0; i <= keys; ++i) {
      builder.push_child(PageNumber{0, i, 0}, Checksum{0});
      if (i < keys) builder.push_key(b(key));
    }
    return builder;
  };
  MemoryPageStore store(4096);
  EXPECT_FALSE(builder_with(store, 101).should_split(4096));
  EXPECT_TRUE(builder_with(store, 102).should_split(4096));
  EXPECT_EQ(builder_with(store, 101).content_size(), 4072u);
  // An underfull branch comes back as loose keys and children, for the caller to join with a
  // neighbour. 33 keys make 1352 bytes and 34 make 1392, so the boundary lies between them, where
  // a third of the page, about 1365, falls.
  auto r33 = builder_with(store, 33).rebuild(4096);
  EXPECT_EQ(r33->kind, BranchRebuild::Kind::UnderfullBranch);
  EXPECT_EQ(r33->keys.size(), 33u);
  EXPECT_EQ(r33->children.size(), 34u);
  auto before = store.allocations();
  // A balanced rebuild takes exactly one page from the store, and its checksum stays deferred, to
  // be computed later.
  auto r34 = builder_with(store, 34).rebuild(4096);
  EXPECT_EQ(r34->kind, BranchRebuild::Kind::Balanced);
  EXPECT_EQ(store.allocations(), before + 1);
  EXPECT_EQ(r34->checksum, DEFERRED_CHECKSUM);

  // A branch with a single child and no key needs no page of its own. The rebuild answers with
  // that child's number and its original checksum, and allocates nothing.
  BranchPageBuilder one(store, 1, 16);
  one.push_child(PageNumber{0, 9, 1}, make_checksum(5, 6));
  before = store.allocations();
  auto collapsed = std::move(one).rebuild(4096);
  EXPECT_EQ(collapsed->kind, BranchRebuild::Kind::CollapsedBranch);
  EXPECT_EQ(collapsed->page, (PageNumber{0, 9, 1}));
  EXPECT_EQ(collapsed->checksum, (make_checksum(5, 6)));
  EXPECT_EQ(store.allocations(), before);

  // Fewer than three keys never split, however large.
  BranchPageBuilder two(store, 3, std::nullopt);
  std::string huge(5000, 'z');
  two.push_child(PageNumber{}, Checksum{0});
  two.push_key(b(huge));
  two.push_child(PageNumber{}, Checksum{0});
  two.push_key(b(huge + "z"));
  two.push_child(PageNumber{}, Checksum{0});
  EXPECT_FALSE(two.should_split(4096));
}

TEST(BtreePages, InsertFitsAndSetValueFits) {
  MemoryPageStore store(4096);
  // The page uses 4 + 8 + 1 + 3987 = 4000 bytes, leaving 96. An insert costs 8 bytes of table
  // entries besides its content, so 10 + 78 fits exactly and 10 + 79 is one byte too many.
  auto one = build_leaf(store, VAR, {{"k", std::string(3987, 'v')}});
  ASSERT_EQ(LeafPageView::make(one.bytes(), VAR)->total_length(), 4000u);
  EXPECT_TRUE(LeafPageEditor::insert_fits(one.bytes(), one.number(), 1, VAR, 10, 78));
  EXPECT_FALSE(LeafPageEditor::insert_fits(one.bytes(), one.number(), 1, VAR, 10, 79));

  auto two = build_leaf(store, VAR, {{"a", std::string(50, 'v')}, {"b", std::string(3928, 'w')}});
  ASSERT_EQ(LeafPageView::make(two.bytes(), VAR)->total_length(), 4000u);
  // Replacing a value adds no table entry, so only the growth counts: from 50 to 146 bytes is 96,
  // exactly the free space. Shrinking to an empty value is fine too.
  EXPECT_TRUE(LeafPageEditor::set_value_fits(two.bytes(), 0, VAR, 146));
  EXPECT_FALSE(LeafPageEditor::set_value_fits(two.bytes(), 0, VAR, 147));
  EXPECT_TRUE(LeafPageEditor::set_value_fits(two.bytes(), 0, VAR, 0));

  MemoryPageStore small(256);
  // The entries need 323 bytes, so the page is a run of two 256-byte pages. The 10 bytes for the
  // new pair would fit in the rest, yet on such a run the insert is refused in the middle and
  // accepted at the end. This is why insert_fits takes the page number and the position.
  auto multi = build_leaf(small, VAR, {{"a", "1"}, {"c", std::string(300, 'x')}});
  ASSERT_EQ(multi.number().page_order, 1);
  EXPECT_FALSE(LeafPageEditor::insert_fits(multi.bytes(), multi.number(), 1, VAR, 1, 1));
  EXPECT_TRUE(LeafPageEditor::insert_fits(multi.bytes(), multi.number(), 2, VAR, 1, 1));

  MemoryPageStore big(4096);
  // The entries take no bytes, so space is not the limit: one pair more than 65535 would overflow
  // the 16-bit count.
  LeafPageBuilder builder(big, 65535, TreeWidths{0, 0});
  for (int i = 0; i < 65535; ++i) builder.push({}, {});
  auto full = std::move(builder).build();
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(LeafPageEditor::insert_fits(full->bytes(), full->number(), 65535, TreeWidths{0, 0}, 0, 0));
}

TEST(BtreePages, InPlaceInsertAndRemoveMatchTheBuilder) {
  MemoryPageStore store(4096);
  auto page = build_leaf(store, VAR, {{"a", "xy"}, {"bc", ""}});
  LeafPageEditor editor(page.bytes(), VAR);
  // The new pair adds 4 bytes to both tables, so the keys move from 20 to 28, and the offsets of
  // earlier entries change as well: the end of "a" goes from 21 to 29. The values start at 32,
  // after the 4 key bytes.
  editor.insert(1, b("b"), b("z"));
  std::vector<uint8_t> expect{1, 0, 3, 0};
  for (uint32_t v : {29u, 30u, 32u, 34u, 35u, 35u}) append(expect, le32(v));
  for (char c : std::string("abbcxyz")) expect.push_back(uint8_t(c));
  EXPECT_EQ(used(page, 35), expect);
  auto rebuilt = build_leaf(store, VAR, {{"a", "xy"}, {"b", "z"}, {"bc", ""}});
  EXPECT_EQ(used(rebuilt, 35), expect);
  editor.remove(1);
  EXPECT_EQ(used(page, 25), two_entry_leaf());
}

// Every in-place edit leaves the bytes a builder writes for the same entries, for each width
// combination, position and growth.
TEST(BtreePages, EditorsAgreeWithBuilderAcrossWidths) {
  std::mt19937 rng(7);
  for (TreeWidths widths : {TreeWidths{}, TreeWidths{3, std::nullopt}, TreeWidths{std::nullopt, 4}, TreeWidths{3, 4}}) {
    for (int round = 0; round < 40; ++round) {
      MemoryPageStore store(4096);
      std::vector<std::pair<std::string, std::string>> pairs;
      // Existing entries use odd numbers, so an insert at position p can use 2 * p, which is not
      // taken yet. Variable keys get a random prefix and may be out of order, which is fine
      // because the editor works by position and does not compare keys.
      auto key = [&](int i) { return widths.key ? fmt::format("{:03}", i) : std::string(size_t(rng() % 6), 'k') + fmt::format("{:04}", i); };
      auto value = [&]() { return widths.value ? std::string(4, char('a' + rng() % 26)) : std::string(rng() % 12, char('a' + rng() % 26)); };
      int n = 1 + int(rng() % 8);
      for (int i = 0; i < n; ++i) pairs.emplace_back(key(i * 2 + 1), value());
      auto page = build_leaf(store, widths, pairs);
      LeafPageEditor editor(page.bytes(), widths);
      // A remove drawn for a single pair becomes a value change, since remove requires more than
      // one pair. At most nine small pairs are on a page, so no fit check is needed before these
      // edits.
      int op = int(rng() % 3);
      if (op == 0) {
        uint32_t pos = rng() % (pairs.size() + 1);
        std::string k = key(int(pos) * 2), v = value();
        editor.insert(pos, b(k), b(v));
        pairs.insert(pairs.begin() + pos, {k, v});
      } else if (op == 1 && pairs.size() > 1) {
        uint32_t pos = rng() % pairs.size();
        editor.remove(pos);
        pairs.erase(pairs.begin() + pos);
      } else {
        uint32_t pos = rng() % pairs.size();
        std::string v = value();
        editor.set_value(pos, b(v));
        pairs[pos].second = v;
      }
      auto expect = build_leaf(store, widths, pairs);
      size_t len = *LeafPageView::make(expect.bytes(), widths)->total_length();
      EXPECT_EQ(*LeafPageView::make(page.bytes(), widths)->total_length(), len);
      // Only the used length is compared, since the edited page may hold leftovers beyond it.
      EXPECT_EQ(used(page, len), used(expect, len)) << "op " << op;
    }
  }
}

// A leaf filled by in-place inserts at random places, from one entry until the page is full,
// holds after each insert the bytes a builder writes for its entries.
TEST(BtreePages, InPlaceInsertsUntilFullMatchTheBuilder) {
  std::mt19937 rng(3);
  for (TreeWidths widths : {TreeWidths{}, TreeWidths{5, std::nullopt}, TreeWidths{std::nullopt, 6}, TreeWidths{5, 6}}) {
    MemoryPageStore store(4096);
    auto key = [&]() { return widths.key ? fmt::format("{:05}", rng() % 100000) : fmt::format("{}", rng()); };
    auto value = [&]() { return std::string(widths.value ? 6 : rng() % 40, char('a' + rng() % 26)); };
    std::map<std::string, std::string> entries{{key(), value()}};
    std::vector<std::pair<std::string, std::string>> pairs(entries.begin(), entries.end());
    auto page = build_leaf(store, widths, pairs);
    int inserts = 0;
    for (;;) {
      std::string k = key(), v = value();
      // A random key that is already present is drawn again, because an insert at its position
      // would put a duplicate in the leaf.
      if (entries.contains(k)) continue;
      // The position comes from the map before the new key is added to it, so it is the index in
      // the page as it stands now. The map and the page must stay in step for the next round.
      const auto pos = uint32_t(std::distance(entries.begin(), entries.lower_bound(k)));
      if (!LeafPageEditor::insert_fits(page.bytes(), page.number(), pos, widths, k.size(), v.size())) break;
      LeafPageEditor(page.bytes(), widths).insert(pos, b(k), b(v));
      entries.emplace(k, v);
      ++inserts;
      pairs.assign(entries.begin(), entries.end());
      auto expect = build_leaf(store, widths, pairs);
      size_t len = *LeafPageView::make(expect.bytes(), widths)->total_length();
      ASSERT_EQ(*LeafPageView::make(page.bytes(), widths)->total_length(), len);
      ASSERT_EQ(used(page, len), used(expect, len)) << "after " << inserts << " inserts";
    }
    // An entry costs at most 8 + 10 + 39 = 57 bytes, so at least 70 inserts succeed before the
    // page is full. The bound shows that the loop did not stop early.
    EXPECT_GT(inserts, 50);
  }
}

TEST(BtreePages, BranchEditorWritesTheLastChildBeforeTheKeys) {
  MemoryPageStore store(4096);
  BranchPageBuilder builder(store, 3, std::nullopt);
  builder.push_child(PageNumber{0, 1, 0}, Checksum{0});
  builder.push_key(b("m"));
  builder.push_child(PageNumber{0, 2, 0}, Checksum{0});
  builder.push_key(b("t"));
  builder.push_child(PageNumber{0, 3, 0}, Checksum{0});
  auto page = std::move(builder).build();
  BranchPageEditor editor(page->bytes());
  PageNumber fresh{3, 9, 1};
  // The last child's checksum lies at 8 + 2 * 16 = 40 and its number at 8 + 3 * 16 + 2 * 8 = 72,
  // directly before the key-end table at 80. A slip of one slot would overwrite the key ends. The
  // editor takes no key width, because the child slots come before the keys.
  editor.set_child(2, fresh, make_checksum(77, 88));
  auto bytes = std::as_const(*page).bytes();
  EXPECT_EQ(load_u64(bytes.data() + 24 + 24 * 2), fresh.to_packed());
  EXPECT_EQ(load_checksum(bytes.data() + 8 + 32), (make_checksum(77, 88)));
  EXPECT_EQ(str(bytes.subspan(88, 2)), "mt");
}

TEST(BtreePagesDeath, BrokenPreconditionsStopTheProcess) {
  // The threadsafe style runs the test again in a fresh process for each death check. The expected
  // texts are regular expressions, so parentheses and asterisks in them are escaped. In the
  // statements, commas have to stay inside parentheses, or the macro would split its argument
  // there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MemoryPageStore store(4096);
        auto page = build_leaf(store, VAR, {{"a", "b"}});
        LeafPageEditor(page.bytes(), VAR).remove(0);
      },
      "assertion failed: num_pairs > 1");
  EXPECT_DEATH(
      {
        MemoryPageStore store(4096);
        auto page = build_leaf(store, VAR, {{"a", "b"}, {"c", "d"}});
        LeafPageEditor(page.bytes(), VAR).remove(2);
      },
      "assertion failed: i < num_pairs");
  // One pair more than 2 * 65535 cannot be spread over two leaves, whichever split point is taken.
  EXPECT_DEATH(
      {
        MemoryPageStore store(4096);
        LeafPageBuilder builder(store, 131071, TreeWidths{0, 0});
        for (int i = 0; i < 131071; ++i) builder.push({}, {});
        (void)std::move(builder).build_split(false);
      },
      "assertion failed: self.pairs.len\\(\\) <= 2 \\* max_pairs");
  EXPECT_DEATH(
      {
        MemoryPageStore store(4096);
        BranchPageBuilder builder(store, 3, std::nullopt);
        builder.push_child(PageNumber{}, Checksum{0});
        builder.push_key(b("a"));
        builder.push_child(PageNumber{}, Checksum{0});
        (void)std::move(builder).build_split();
      },
      "assertion failed: self.keys.len\\(\\) >= 3");
}

TEST(BtreePages, BuilderAnswersValueTooLargeBeyondTheLargestRun) {
  MemoryPageStore store(256);
  // 2^20 pages of 256 bytes: 256 MiB is the largest run; a larger content is refused
  // without allocating anything.
  // The builder checks the size before it reads a byte, so the bytes need not exist.
  std::array<uint8_t, 1> one{};
  // The span claims one byte more than the largest run, 268435457, over an array of a single byte.
  // It must never be read, so the size check has to come before both the allocation and the copy.
  Bytes value(one.data(), (256u << 20) + 1);
  LeafPageBuilder builder(store, 1, VAR);
  builder.push(b("k"), value);
  auto page = std::move(builder).build();
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().is<StorageError::ValueTooLarge>(), true);
  EXPECT_EQ(store.allocations(), 0u);
}

}  // namespace
}  // namespace kelb
