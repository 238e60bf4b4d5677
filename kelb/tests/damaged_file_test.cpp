// Whole files written by the engine, then damaged the way disks and careless copies damage
// them: bits flipped, pages zeroed or swapped, the file cut at every page boundary, a commit slot
// or the whole header taken from another file. Each damaged file is opened, read, written,
// committed, checked and compacted; every step must end in an error value or a repair, never in
// a crash, an assertion or a hang (the sanitizers watch the memory). Seeded; KELB_TEST_SCALE
// runs more rounds and KELB_TEST_SEED picks another seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelb/compaction.hpp"
#include "kelb/database_internals.hpp"
#include "kelb/db.hpp"
#include "kelb/integrity.hpp"
#include "kelb/tests/support/database_image.hpp"
#include "kelb/tests/support/memory_backend.hpp"
#include "kelb/tests/support/test_scale.hpp"
#include "kelb/tree_store/btree_base.hpp"
#include "kelb/tree_store/page_store/header.hpp"

namespace kelb {
namespace {

using detail::DatabaseInternals;
using testing::MemoryFile;

constexpr uint64_t PAGE = 4096;
const char* const TABLES[] = {"small", "large", "mixed"};

// A database of three tables: many small records, values of several pages, and a mix that was
// thinned out afterwards (so that freed pages and page lists exist). `closed` closes it cleanly
// (allocator state recorded); otherwise the image is taken while it is open, as after a crash.
std::vector<uint8_t> make_image(uint64_t seed, bool closed) {
  auto file = std::make_shared<MemoryFile>();
  std::mt19937_64 rng(seed);
  {
    auto db = testing::open_memory(file);
    EXPECT_TRUE(db.has_value());
    if (!db) return {};
    std::map<std::string, std::string> small, large, mixed;
    for (int i = 0; i < 600; ++i) small.emplace(fmt::format("s{:06}", rng() % 100000), std::string(rng() % 40, 'a'));
    for (int i = 0; i < 6; ++i) large.emplace(fmt::format("l{}", i), std::string(PAGE + rng() % (3 * PAGE), 'b'));
    for (int i = 0; i < 300; ++i) mixed.emplace(fmt::format("m{:06}", i), std::string(rng() % 600, 'c'));
    testing::commit_records(*db, "small", small);
    testing::commit_records(*db, "large", large);
    testing::commit_records(*db, "mixed", mixed);
    auto txn = db->begin_write();
    EXPECT_TRUE(txn.has_value());
    if (!txn) return {};
    {
      auto table = txn->open_table("mixed");
      EXPECT_TRUE(table.has_value());
      for (int i = 0; i < 300; i += 3) EXPECT_TRUE(table->remove(fmt::format("m{:06}", i)).has_value());
    }
    EXPECT_TRUE(txn->commit().has_value());
    if (!closed) return file->snapshot();
  }
  return file->snapshot();
}

// Every record of every table, and a few point reads; errors are allowed, not crashes.
void read_everything(Database& db) {
  auto txn = db.begin_read();
  if (!txn) return;
  for (const char* name : TABLES) {
    auto table = txn->open_table(name);
    if (!table) continue;
    auto range = table->range(OwnedBound::unbounded(), OwnedBound::unbounded());
    for (int steps = 0; steps < 100000; ++steps) {
      auto next = range.next();
      if (!next || !*next) break;
      (void)(*next)->key.value();
      (void)(*next)->value.value();
    }
    (void)table->get("s000042");
    (void)table->get("m000100");
    (void)table->len();
  }
}

// Changes every table and commits; any step may fail.
void write_and_commit(Database& db, uint64_t round) {
  auto txn = db.begin_write();
  if (!txn) return;
  for (const char* name : TABLES) {
    auto table = txn->open_table(name);
    if (!table) continue;
    for (int i = 0; i < 20; ++i) {
      if (!table->insert(fmt::format("w{}-{}", round, i), std::string(50 + 40 * i, 'w'))) break;
    }
    (void)table->remove("m000100");
    (void)table->remove("l2");
  }
  (void)txn->commit();
}

// The whole life of a damaged file: open (with repair), read, write, commit, check, compact.
void exercise(std::vector<uint8_t> image, uint64_t round, bool compact_too) {
  auto file = testing::file_from_image(std::move(image));
  auto db = testing::open_memory(file, {}, false);
  if (!db) return;  // refused with an error value
  read_everything(*db);
  write_and_commit(*db, round);
  read_everything(*db);
  auto checked = check_integrity(*db);
  if (checked && *checked) write_and_commit(*db, round + 1);
  if (compact_too) {
    (void)compact(*db);
    read_everything(*db);
  }
}

uint64_t used_length(const std::vector<uint8_t>& image) {
  for (uint64_t i = image.size(); i > 0; --i) {
    if (image[i - 1] != 0) return i;
  }
  return 0;
}

class DamagedFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clean_ = new std::vector<uint8_t>(make_image(1, true));
    crashed_ = new std::vector<uint8_t>(make_image(2, false));
    other_ = new std::vector<uint8_t>(make_image(3, true));
  }
  static void TearDownTestSuite() {
    delete clean_;
    delete crashed_;
    delete other_;
  }
  static std::vector<uint8_t>* clean_;
  static std::vector<uint8_t>* crashed_;
  static std::vector<uint8_t>* other_;
};
std::vector<uint8_t>* DamagedFile::clean_ = nullptr;
std::vector<uint8_t>* DamagedFile::crashed_ = nullptr;
std::vector<uint8_t>* DamagedFile::other_ = nullptr;

TEST_F(DamagedFile, TheUndamagedImagesOpenWithEveryRecord) {
  for (const auto* image : {clean_, crashed_, other_}) {
    auto db = testing::open_memory(testing::file_from_image(*image), {}, false);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    auto small = testing::read_table(*db, "small");
    ASSERT_TRUE(small.has_value());
    EXPECT_GT(small->size(), 500u);
    EXPECT_EQ(testing::read_table(*db, "mixed")->size(), 200u);
    auto checked = check_integrity(*db);
    ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
    EXPECT_TRUE(*checked);
  }
}

TEST_F(DamagedFile, RandomBitFlipsZeroedAndSwappedPages) {
  const uint64_t seed = test::test_seed(0xda3a6e);
  const uint64_t rounds = 60 * test::test_scale();
  std::mt19937_64 rng(seed);
  for (uint64_t round = 0; round < rounds; ++round) {
    const bool from_crash = rng() % 3 == 0;
    std::vector<uint8_t> image = from_crash ? *crashed_ : *clean_;
    const uint64_t used = used_length(image);
    const uint64_t pages = (used + PAGE - 1) / PAGE;
    const uint64_t kind = rng() % 3;
    std::string what;
    if (kind == 0) {
      const uint64_t flips = 1 + rng() % 12;
      for (uint64_t i = 0; i < flips; ++i) {
        // Half the flips go to the first bytes of a page, where the page type, counts and
        // offsets live; the rest anywhere in the used part of the file.
        const uint64_t at = rng() % 2 == 0 ? (rng() % pages) * PAGE + rng() % 64 : rng() % used;
        image[at] ^= uint8_t(1u << (rng() % 8));
      }
      what = fmt::format("{} bit flips", flips);
    } else if (kind == 1) {
      const uint64_t page = rng() % pages;
      std::memset(image.data() + page * PAGE, 0, PAGE);
      what = fmt::format("page {} zeroed", page);
    } else {
      const uint64_t a = rng() % pages;
      const uint64_t b = rng() % pages;
      std::swap_ranges(image.begin() + a * PAGE, image.begin() + (a + 1) * PAGE, image.begin() + b * PAGE);
      what = fmt::format("pages {} and {} swapped", a, b);
    }
    const std::string trace =
        fmt::format("round {} (seed {}): {} in the {} image", round, seed, what, from_crash ? "crashed" : "clean");
    SCOPED_TRACE(trace);
    // An abort shows no trace: KELB_DAMAGE_TRACE prints each case before it runs.
    if (std::getenv("KELB_DAMAGE_TRACE")) std::fprintf(stderr, "%s\n", trace.c_str());
    exercise(std::move(image), round, round % 4 == 0);
  }
}

TEST_F(DamagedFile, TruncatedAtEveryPageBoundary) {
  for (const auto* base : {clean_, crashed_}) {
    const uint64_t pages = base->size() / PAGE;
    for (uint64_t page = 0; page < pages; ++page) {
      SCOPED_TRACE(fmt::format("cut at page {} of {} ({} image)", page, pages, base == clean_ ? "clean" : "crashed"));
      std::vector<uint8_t> image(base->begin(), base->begin() + page * PAGE);
      exercise(std::move(image), page, false);
    }
  }
}

TEST_F(DamagedFile, HeaderOrCommitSlotFromAnotherFile) {
  struct Case {
    const char* name;
    size_t offset;
    size_t length;
  };
  const std::vector<Case> cases = {
      {"slot 0", header_layout::SLOT0, COMMIT_SLOT_SIZE},
      {"slot 1", header_layout::SLOT1, COMMIT_SLOT_SIZE},
      {"both slots", header_layout::SLOT0, 2 * COMMIT_SLOT_SIZE},
      {"whole header", 0, DB_HEADER_SIZE},
      {"flags", header_layout::FLAGS, 1},
      {"geometry", header_layout::PAGE_SIZE, header_layout::SLOT0 - header_layout::PAGE_SIZE},
  };
  for (const auto* base : {clean_, crashed_}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} from another file into the {} image", c.name, base == clean_ ? "clean" : "crashed"));
      std::vector<uint8_t> image = *base;
      std::memcpy(image.data() + c.offset, other_->data() + c.offset, c.length);
      exercise(std::move(image), 7, true);
    }
  }
}

// Every table of a database, by name; errors fail the test.
std::map<std::string, std::map<std::string, std::string>> every_table(Database& db) {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const char* name : TABLES) {
    auto table = testing::read_table(db, name);
    EXPECT_TRUE(table.has_value()) << name;
    if (table) out[name] = std::move(*table);
  }
  return out;
}

// A power loss that tears the write growing the file leaves a length that is not a whole number
// of pages (or whose last pages make no region). A file that was not closed cleanly is taken as
// the largest layout it holds and repaired with every commit; a cleanly closed file of such a
// length is refused, as any file whose length its header does not explain.
TEST_F(DamagedFile, TornGrowthOfTheFileLength) {
  std::map<std::string, std::map<std::string, std::string>> expected;
  {
    auto db = testing::open_memory(testing::file_from_image(*crashed_), {}, false);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    expected = every_table(*db);
  }
  for (uint64_t extra : {uint64_t{1}, uint64_t{100}, PAGE - 1, 3 * PAGE + 17}) {
    SCOPED_TRACE(fmt::format("{} bytes past the last whole page", extra));
    std::vector<uint8_t> torn = *crashed_;
    torn.resize(torn.size() + extra, 0xA5);
    const uint64_t whole = crashed_->size() + extra / PAGE * PAGE;
    auto file = testing::file_from_image(std::move(torn));
    {
      auto db = testing::open_memory(file, {}, false);
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      EXPECT_EQ(every_table(*db), expected);
      auto checked = check_integrity(*db);
      ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
      EXPECT_TRUE(*checked);
      // The open cut the torn tail only: a later commit may shrink the file further when its
      // end is free, as after any commit.
      EXPECT_GE(file->snapshot().size(), std::min<uint64_t>(whole, crashed_->size()));
      testing::commit_records(*db, "small", {{"after", "repair"}});
    }
    EXPECT_EQ(file->snapshot().size() % PAGE, 0u);
    auto reopened = testing::open_memory(file, {}, false);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    EXPECT_EQ(testing::read_table(*reopened, "small")->at("after"), "repair");

    std::vector<uint8_t> clean = *clean_;
    clean.resize(clean.size() + extra, 0xA5);
    auto refused = testing::open_memory(testing::file_from_image(clean), {}, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(testing::corruption_text(refused.error()),
              fmt::format("File length does not correspond to a valid region layout: file_len={}", clean.size()));
  }
}

// ---- damage must not be copied into pages with valid checksums ----

// The leaf page that holds `key` in a table of text keys, found by walking the image from the
// table's root.
PageNumber leaf_of(const std::vector<uint8_t>& image, const PageManager& pm, PageNumber root, std::string_view key) {
  PageNumber number = root;
  for (int depth = 0; depth < 8; ++depth) {
    EXPECT_EQ(number.page_order, 0u);
    Bytes page(image.data() + testing::page_offset(pm, number), PAGE);
    if (page[0] == LEAF_PAGE) return number;
    auto view = BranchPageView::make(page, std::nullopt);
    EXPECT_TRUE(view.has_value());
    if (!view) break;
    uint32_t child = view->num_keys();
    for (uint32_t i = 0; i < view->num_keys(); ++i) {
      Bytes separator = *view->key(i);
      if (key <= std::string_view(reinterpret_cast<const char*>(separator.data()), separator.size())) {
        child = i;
        break;
      }
    }
    number = *view->child_page(child);
  }
  ADD_FAILURE() << "no leaf found for " << key;
  return root;
}

// On a cleanly closed file a damaged page is read without error (checksums are checked by the
// repair and the integrity check), but a write that copies or rebuilds it must not give the
// damaged bytes a valid checksum: it fails with Corrupted, and the integrity check still finds
// the damage afterwards. A write that does not copy the damaged page goes on as usual.
TEST(DamageIsNotLaundered, AWriteThatCopiesADamagedPageFails) {
  auto key_of = [](int i) { return fmt::format("k{:04}", i); };
  auto value_of = [](int i) { return fmt::format("value-{:04}-", i) + std::string(40, 'v'); };
  auto file = std::make_shared<MemoryFile>();
  {
    auto db = testing::open_memory(file);
    ASSERT_TRUE(db.has_value());
    std::map<std::string, std::string> records;
    for (int i = 0; i < 400; ++i) records.emplace(key_of(i), value_of(i));
    testing::commit_records(*db, "t", records);
  }
  const std::vector<uint8_t> image = file->snapshot();
  const std::string target = key_of(200);

  // Where the target's leaf and the table's root lie, and an image of each damage.
  std::vector<uint8_t> leaf_damaged = image, branch_damaged = image;
  PageNumber leaf{}, root{};
  {
    auto db = testing::open_memory(testing::file_from_image(image), {}, false);
    ASSERT_TRUE(db.has_value());
    auto root_page = testing::table_root_page(DatabaseInternals::page_manager(*db), "t");
    ASSERT_TRUE(root_page.has_value());
    root = *root_page;
    const PageManager& pm = *DatabaseInternals::page_manager(*db);
    ASSERT_EQ(image[testing::page_offset(pm, root)], BRANCH_PAGE) << "the table needs a branch root";
    leaf = leaf_of(image, pm, root, target);
    ASSERT_NE(leaf, root);
    // One bit of the target's value.
    const uint64_t leaf_at = testing::page_offset(pm, leaf);
    auto view = LeafPageView::make(Bytes(image.data() + leaf_at, PAGE), TreeWidths{});
    ASSERT_TRUE(view.has_value());
    uint32_t index = view->num_pairs();
    for (uint32_t i = 0; i < view->num_pairs(); ++i) {
      Bytes key = *view->key(i);
      if (std::string_view(reinterpret_cast<const char*>(key.data()), key.size()) == target) index = i;
    }
    ASSERT_TRUE(index > 0 && index + 1 < view->num_pairs()) << "the target needs neighbours in its leaf";
    leaf_damaged[leaf_at + view->value_range(index)->first + 8] ^= 0x01;
    // One bit of the root's last separator: the page still reads as a branch.
    const uint64_t root_at = testing::page_offset(pm, root);
    auto branch = BranchPageView::make(Bytes(image.data() + root_at, PAGE), std::nullopt);
    ASSERT_TRUE(branch.has_value());
    Bytes last = *branch->key(branch->num_keys() - 1);
    const uint64_t last_at = root_at + uint64_t(last.data() - (image.data() + root_at));
    branch_damaged[last_at + last.size() - 1] ^= 0x40;
  }
  const std::string before = key_of(199), after = key_of(201);

  struct Case {
    const char* what;
    const std::vector<uint8_t>* image;
    std::function<Result<std::optional<AccessGuard>>(Table&)> write;
    bool copies_damage;
  };
  const std::vector<Case> cases = {
      {"new key into the damaged leaf", &leaf_damaged, [&](Table& t) { return t.insert(target + "a", "x"); }, true},
      {"same-length value beside the damage", &leaf_damaged,
       [&](Table& t) { return t.insert(before, value_of(7)); }, true},
      {"longer value beside the damage", &leaf_damaged,
       [&](Table& t) { return t.insert(after, value_of(7) + "longer"); }, true},
      {"the damaged value replaced", &leaf_damaged, [&](Table& t) { return t.insert(target, "short"); }, true},
      {"removal beside the damage", &leaf_damaged, [&](Table& t) { return t.remove(before); }, true},
      {"new key below the damaged branch", &branch_damaged, [&](Table& t) { return t.insert(key_of(3) + "a", "x"); },
       true},
      {"removal below the damaged branch", &branch_damaged, [&](Table& t) { return t.remove(key_of(3)); }, true},
      {"new key in another leaf", &leaf_damaged, [&](Table& t) { return t.insert(key_of(3) + "a", "x"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto damaged = testing::file_from_image(*c.image);
    {
      auto db = testing::open_memory(damaged, {}, false);
      ASSERT_TRUE(db.has_value()) << db.error().to_string();
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      bool written = false;
      {
        auto table = txn->open_table("t");
        ASSERT_TRUE(table.has_value());
        auto result = c.write(*table);
        written = result.has_value();
        if (c.copies_damage) {
          ASSERT_FALSE(written) << "the write copied the damaged page";
          ASSERT_TRUE(result.error().is<StorageError::Corrupted>()) << result.error().to_string();
          EXPECT_NE(result.error().to_string().find("checksum"), std::string::npos) << result.error().to_string();
        } else {
          ASSERT_TRUE(written) << result.error().to_string();
        }
      }
      EXPECT_EQ(txn->commit().has_value(), written);
    }
    auto db = testing::open_memory(damaged, {}, false);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    // The check reports the damage as inconsistent, or as a corruption it cannot repair.
    auto checked = check_integrity(*db);
    EXPECT_TRUE(!checked.has_value() || !*checked) << "the damaged page was given a valid checksum";
  }
}

}  // namespace
}  // namespace kelb
