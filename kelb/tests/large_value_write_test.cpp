// Writing a value into a leaf of one or many pages: the run a committed leaf occupies in the file
// holds exactly the leaf's header, key and value, and zeros from the end of the value to the end
// of the run, whatever the file and the page buffers held at that place before; the value reads
// back the same before and after a reopen, and the file passes the integrity check. Values are
// taken around page and run boundaries, and around the size at which the unwritten end of a run
// is left to zeroed memory instead of being cleared after the copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kelb/db.hpp"
#include "kelb/table.hpp"
#include "kelb/testing.hpp"
#include "kelb/tree_store/btree_base.hpp"
#include "kelb/tree_store/page_store/page_buffer.hpp"
#include "kelb/tree_store/btree_builders.hpp"
#include "support/database_model.hpp"
#include "support/memory_backend.hpp"
#include "support/memory_page_store.hpp"

namespace kelb {
namespace {

using testing::MemoryBackend;
using testing::MemoryFile;

constexpr uint64_t PS = 4096;
constexpr uint64_t MIB = uint64_t{1} << 20;
const std::string KEY = "k";
// A leaf of one entry with text keys and byte values: type, spare byte, u16 count, the u32 end
// of the key, the u32 end of the value, then the key and the value.
constexpr uint64_t HEADER = 12;

uint64_t value_length_for(uint64_t content) { return content - HEADER - KEY.size(); }

// The run of pages a leaf of `content` bytes occupies: the smallest power of two pages.
uint64_t run_bytes(uint64_t content) {
  uint64_t run = PS;
  while (run < content) run *= 2;
  return run;
}

// No byte is zero and neighbouring bytes differ, so a value copied short or shifted shows.
std::string pattern(uint64_t length, uint32_t seed) {
  std::string out(length, '\0');
  for (uint64_t i = 0; i < length; ++i) out[i] = static_cast<char>(1 + (i * 131 + seed + i / PS) % 251);
  return out;
}

struct Bed {
  std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>();
  std::optional<Database> db;

  void open(bool create) {
    db.reset();
    auto opened = DatabaseBuilder().open_backend(std::make_unique<MemoryBackend>(file), create);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    db.emplace(std::move(*opened));
  }

  // One transaction: each step inserts (a value) or removes (none) `key`.
  void commit(const testing::KeySteps& steps) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value()) << txn.error().to_string();
    testing::apply_steps(*txn, "t", steps);
    if (::testing::Test::HasFatalFailure()) return;
    auto done = txn->commit();
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
  }

  std::optional<std::string> read(const std::string& key) {
    auto txn = db->begin_read();
    EXPECT_TRUE(txn.has_value());
    if (!txn) return std::nullopt;
    auto table = txn->open_table("t");
    EXPECT_TRUE(table.has_value());
    if (!table) return std::nullopt;
    auto got = table->get(key);
    EXPECT_TRUE(got.has_value());
    if (!got || !*got) return std::nullopt;
    Bytes bytes = (*got)->value();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // Checks the committed leaf of the only entry `KEY` = `value` byte for byte in the file.
  void expect_leaf_in_file(const std::string& value) {
    auto place = testing::table_root_page_range(*db, "t");
    ASSERT_TRUE(place.has_value());
    const auto [offset, run] = *place;
    const uint64_t content = HEADER + KEY.size() + value.size();
    ASSERT_GE(run, content);
    const std::vector<uint8_t> disk = file->snapshot();
    ASSERT_LE(offset + run, disk.size());
    const uint8_t* leaf = disk.data() + offset;
    EXPECT_EQ(leaf[0], LEAF_PAGE);
    EXPECT_EQ(leaf[1], 0);
    EXPECT_EQ(load_u16(leaf + 2), 1);
    EXPECT_EQ(load_u32(leaf + 4), HEADER + KEY.size());  // where the key ends
    EXPECT_EQ(load_u32(leaf + 8), content);              // where the value ends
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(leaf + HEADER), KEY.size()), KEY);
    EXPECT_TRUE(std::equal(value.begin(), value.end(), reinterpret_cast<const char*>(leaf + HEADER + KEY.size())))
        << "the value in the file differs from the value written";
    const uint8_t* tail = leaf + content;
    const auto stray = std::find_if(tail, leaf + run, [](uint8_t b) { return b != 0; });
    EXPECT_EQ(stray, leaf + run) << "byte " << (stray - leaf) << " of a run of " << run
                                 << " after a content of " << content << " is not zero";
  }

  void expect_reopened_whole(const std::string& value) {
    open(false);
    auto checked = db->check_integrity();
    ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
    EXPECT_TRUE(*checked) << "the integrity check repaired something";
    EXPECT_EQ(read(KEY), value);
  }
};

// Leaf content sizes (header, key and value) around the boundaries that decide how a run is
// written.
struct SizeCase {
  const char* name;
  uint64_t content;
};

const std::vector<SizeCase>& size_cases() {
  static const std::vector<SizeCase> cases = {
      {"one byte under a page", PS - 1},
      {"exactly a page", PS},
      {"one byte over a page", PS + 1},
      {"one byte under two pages", 2 * PS - 1},
      {"exactly two pages", 2 * PS},
      {"one byte over two pages", 2 * PS + 1},
      {"one byte over four pages", 4 * PS + 1},
      {"exactly a 1 MiB run", MIB},
      // A 2 MiB run with a byte less than 1 MiB unwritten.
      {"one byte over a 1 MiB run", MIB + 1},
      // 4 MiB runs: 1 MiB unwritten and a byte less, then nearly 2 MiB.
      {"4 MiB run, exactly 1 MiB after the value", 3 * MIB},
      {"4 MiB run, a byte under 1 MiB after the value", 3 * MIB + 1},
      {"one byte over a 2 MiB run", 2 * MIB + 1},
  };
  return cases;
}

TEST(LargeValueWrite, TheLeafRunHoldsTheValueAndZerosToItsEnd) {
  for (const SizeCase& c : size_cases()) {
    SCOPED_TRACE(c.name);
    Bed bed;
    bed.open(true);
    const uint64_t length = value_length_for(c.content);
    // The places the value's run may take held other bytes before, in the file and in the
    // page buffers: a leaf that fills a run of the same size with 0xA5 is written and removed
    // first.
    bed.commit({{"g", std::string(value_length_for(run_bytes(c.content)), '\xA5')}});
    ASSERT_TRUE(bed.read("g").has_value());
    bed.commit({{"g", std::nullopt}});
    // The run is given back only once no commit a reader may still see names it.
    bed.commit({{"z", "z"}});
    bed.commit({{"z", std::nullopt}});
    const std::string value = pattern(length, 3);
    bed.commit({{KEY, value}});
    EXPECT_EQ(bed.read(KEY), value);
    auto place = testing::table_root_page_range(*bed.db, "t");
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->second, run_bytes(c.content)) << "a new leaf takes the smallest run that holds it";
    bed.expect_leaf_in_file(value);
    bed.expect_reopened_whole(value);
  }
}

TEST(LargeValueWrite, AValueRewrittenInOneTransactionLeavesOnlyItsLastForm) {
  struct RewriteCase {
    const char* name;
    std::vector<uint64_t> contents;  // leaf content of each successive value of the key
    // A smaller key "j" shares the leaf from the start and is removed at the end.
    bool neighbour_removed = false;
  };
  const std::vector<RewriteCase> cases = {
      {"large, then smaller within the run", {3 * MIB + 1, 2 * MIB + 1}},
      {"large, then one page", {2 * MIB + 1, PS - 1}},
      {"one page, then large", {PS, 2 * MIB + 1}},
      {"smaller, then larger, then smaller", {2 * PS + 1, 3 * MIB, MIB + 1}},
      {"the same size twice", {2 * MIB + 1, 2 * MIB + 1}},
      {"a neighbour removed from a one-page leaf", {PS / 2}, true},
      {"a neighbour removed from a large leaf", {2 * MIB + 1}, true},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    bed.open(true);
    std::vector<std::pair<std::string, std::optional<std::string>>> steps;
    std::string last;
    if (c.neighbour_removed) steps.emplace_back("j", pattern(PS / 4, 7));
    for (size_t i = 0; i < c.contents.size(); ++i) {
      last = pattern(value_length_for(c.contents[i]), static_cast<uint32_t>(i * 17 + 1));
      steps.emplace_back(KEY, last);
    }
    if (c.neighbour_removed) steps.emplace_back("j", std::nullopt);
    bed.commit(steps);
    EXPECT_EQ(bed.read(KEY), last);
    bed.expect_leaf_in_file(last);
    // And once more over a committed leaf: the first form replaced by the last in a new
    // transaction.
    bed.commit({{KEY, pattern(value_length_for(c.contents.front()), 99)}});
    bed.commit({{KEY, last}});
    bed.expect_leaf_in_file(last);
    bed.expect_reopened_whole(last);
  }
}

// A page store whose runs taken unset hold stale bytes, as recycled memory does, and which
// counts how each run was taken.
class StalePageStore final : public testing::MemoryPageStore {
 public:
  StalePageStore() : MemoryPageStore(PS) {}
  Result<MutablePage> allocate(uint64_t bytes) override {
    ++zeroed;
    return MemoryPageStore::allocate(bytes);
  }
  Result<MutablePage> allocate_unset(uint64_t bytes) override {
    ++unset;
    auto page = MemoryPageStore::allocate(bytes);
    if (page) std::fill(page->bytes().begin(), page->bytes().end(), uint8_t{0xEE});
    return page;
  }
  int zeroed = 0;
  int unset = 0;
};

// The builder alone, over memory that is not zero: every byte of the run is the leaf's content
// or zero, however the run was taken. A run whose end after the content is at least
// ZEROED_BLOCK_BYTES is taken zeroed, any other unset (and then cleared where not written).
TEST(LargeValueWrite, TheBuilderSetsEveryByteOfTheRunOverStaleMemory) {
  for (const SizeCase& c : size_cases()) {
    SCOPED_TRACE(c.name);
    StalePageStore store;
    const std::string value = pattern(value_length_for(c.content), 5);
    LeafPageBuilder builder(store, 1, TreeWidths{});
    builder.push(as_bytes(KEY), as_bytes(value));
    auto page = std::move(builder).build();
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    const uint64_t run = run_bytes(c.content);
    ASSERT_EQ(page->size(), run);
    const bool large_end = run - c.content >= ZEROED_BLOCK_BYTES;
    EXPECT_EQ(store.zeroed, large_end ? 1 : 0);
    EXPECT_EQ(store.unset, large_end ? 0 : 1);
    std::span<const uint8_t> bytes = std::as_const(*page).bytes();
    EXPECT_EQ(bytes[0], LEAF_PAGE);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(load_u16(bytes.data() + 2), 1);
    EXPECT_EQ(load_u32(bytes.data() + 4), HEADER + KEY.size());
    EXPECT_EQ(load_u32(bytes.data() + 8), c.content);
    EXPECT_TRUE(std::equal(value.begin(), value.end(),
                           reinterpret_cast<const char*>(bytes.data() + HEADER + KEY.size())));
    const auto stray = std::find_if(bytes.begin() + static_cast<std::ptrdiff_t>(c.content), bytes.end(),
                                    [](uint8_t b) { return b != 0; });
    EXPECT_EQ(stray, bytes.end()) << "byte " << (stray - bytes.begin()) << " after the content is not zero";
  }
}

// A zero buffer is zero whatever the memory held before, on both sides of the size from which
// it comes from zeroed allocations; its bytes lie aligned as every buffer's, and each byte of
// it can be written (a short allocation shows under the address checker).
TEST(LargeValueWrite, ZeroBuffersAreZeroOnBothSidesOfTheZeroedAllocationSize) {
  const std::vector<size_t> lengths = {ZEROED_BLOCK_BYTES - PS, ZEROED_BLOCK_BYTES, ZEROED_BLOCK_BYTES + PS,
                                       4 * ZEROED_BLOCK_BYTES};
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    for (int round = 0; round < 3; ++round) {
      PageBuffer dirty = make_page_buffer(length, false, nullptr);
      std::fill(dirty->begin(), dirty->end(), uint8_t{0xFF});
      dirty.reset();
      PageBuffer zero = make_page_buffer(length, true, nullptr);
      ASSERT_EQ(zero->size(), length);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(zero->data()) % PageBytes::HEADER_BYTES, 0u);
      EXPECT_TRUE(std::all_of(zero->begin(), zero->end(), [](uint8_t b) { return b == 0; }));
      std::fill(zero->begin(), zero->end(), uint8_t{0x11});
      EXPECT_EQ((*zero)[length - 1], 0x11);
    }
  }
}

}  // namespace
}  // namespace kelb
