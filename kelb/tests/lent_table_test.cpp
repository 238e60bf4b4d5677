// The table of a write transaction's lends, an open-addressed table of its own, against a plain
// ordered map given the same random lends, look-ups, ends of single lends, sweeps and clears: it
// finds exactly the lends the map holds, and the cached file sees a page lent exactly while the
// table holds its lend, with the bytes written through it (a lend moved between slots is neither
// ended nor copied). Then whole databases with a small write buffer, whose transactions lend
// many more pages than one shard's table starts with, against a model across commits, aborts and
// reopens.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kelb/database_internals.hpp"
#include "kelb/db.hpp"
#include "kelb/integrity.hpp"
#include "kelb/testing.hpp"
#include "kelb/tree_store/page_store/cached_file.hpp"
#include "kelb/tree_store/page_store/tree_page_source.hpp"
#include "support/database_model.hpp"
#include "support/memory_backend.hpp"

namespace kelb {
namespace {

using testing::MemoryBackend;
using testing::MemoryFile;

constexpr uint64_t PS = 4096;

TEST(LentTable, MatchesAMapOnRandomOperations) {
  // Offsets as one shard of the registry sees them (every 64th page), and a few close together,
  // so that probe runs meet, wrap and are cut by ends of lends.
  std::vector<uint64_t> offsets;
  for (uint64_t i = 0; i < 300; ++i) offsets.push_back(i * 64 * PS);
  for (uint64_t i = 1; i < 40; ++i) offsets.push_back(i * PS);
  auto file = std::make_shared<MemoryFile>();
  file->bytes.resize((300 * 64 + 1) * PS);
  CachedFile cf(std::make_unique<MemoryBackend>(file), PS, uint64_t{256} << 20);

  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    LentPages::Table table;
    std::map<uint64_t, PageNumber> model;
    std::map<uint64_t, uint8_t> marks;  // the byte last written through each offset's lend
    uint32_t next_index = 0;
    bool grew = false;
    for (int step = 0; step < 6000; ++step) {
      const uint64_t offset = offsets[rng() % offsets.size()];
      const uint64_t op = rng() % 1000;
      if (op < 550) {
        if (model.contains(offset)) continue;
        auto lend = cf.writable_page(offset, PS, true);
        ASSERT_TRUE(lend.has_value());
        const uint8_t mark = static_cast<uint8_t>(rng());
        lend->mem()[0] = mark;
        const PageNumber number(1, next_index++ % (1u << 20), 0);
        LentPages::Lent& placed = table.insert(offset, LentPages::Lent{number, std::move(*lend)});
        ASSERT_EQ(placed.number, number);
        ASSERT_EQ(placed.lend.offset(), offset);
        model.emplace(offset, number);
        marks[offset] = mark;
      } else if (op < 800) {
        ASSERT_EQ(table.erase(offset), model.erase(offset) == 1);
      } else if (op < 996) {
        const LentPages::Lent* found = table.find(offset);
        auto it = model.find(offset);
        ASSERT_EQ(found != nullptr, it != model.end());
        if (found != nullptr) {
          ASSERT_EQ(found->number, it->second);
          ASSERT_EQ(found->lend.mem()[0], marks[offset]);
        }
      } else if (op < 999) {
        // A sweep: drop the lends of one residue of their page index.
        const uint32_t residue = static_cast<uint32_t>(rng() % 3);
        table.erase_if([&](const LentPages::Lent& lent) { return lent.number.page_index % 3 == residue; });
        std::erase_if(model, [&](const auto& entry) { return entry.second.page_index % 3 == residue; });
      } else {
        table.clear();
        model.clear();
      }
      grew = grew || model.size() > 100;
      ASSERT_EQ(table.size(), model.size());
      if (step % 250 != 0) continue;
      for (uint64_t at : offsets) {
        const LentPages::Lent* found = table.find(at);
        ASSERT_EQ(found != nullptr, model.contains(at)) << at;
        if (found != nullptr) {
          ASSERT_EQ(found->number, model.at(at));
        }
        auto buffered = cf.buffered_page(at, PS);
        ASSERT_TRUE(buffered.has_value());
        ASSERT_EQ(buffered->lent, model.contains(at)) << at;
        // An ended lend gave its bytes back as written.
        if (!buffered->lent && marks.contains(at)) {
          ASSERT_TRUE(buffered->buffer);
          ASSERT_EQ((*buffered->buffer)[0], marks[at]);
        }
      }
    }
    EXPECT_TRUE(grew);
    table.clear();
    for (uint64_t at : offsets) {
      auto buffered = cf.buffered_page(at, PS);
      ASSERT_TRUE(buffered.has_value());
      EXPECT_FALSE(buffered->lent);
    }
    cf.discard_write_buffer();
  }
}

// A table of sixteen slots holding up to eight lends, the fullest it gets before it grows, so
// that probe runs are long and often wrap past the last slot: every order of ends of lends, with
// new lends between them, leaves every other lend found. Then a table grown by many lends and
// emptied lend by lend gives its slots back when cleared, and serves lends again after.
TEST(LentTable, EndsOfLendsInAFullSmallTableLeaveTheRestFound) {
  std::vector<uint64_t> offsets;
  for (uint64_t i = 0; i < 700; ++i) offsets.push_back(i * 64 * PS);
  auto file = std::make_shared<MemoryFile>();
  file->bytes.resize((700 * 64 + 1) * PS);
  CachedFile cf(std::make_unique<MemoryBackend>(file), PS, uint64_t{256} << 20);
  uint32_t next_index = 0;
  auto lend = [&](LentPages::Table& table, std::map<uint64_t, PageNumber>& model, uint64_t offset) {
    auto page = cf.writable_page(offset, PS, true);
    ASSERT_TRUE(page.has_value());
    const PageNumber number(1, next_index++ % (1u << 20), 0);
    table.insert(offset, LentPages::Lent{number, std::move(*page)});
    model.emplace(offset, number);
  };
  auto check = [&](LentPages::Table& table, const std::map<uint64_t, PageNumber>& model,
                   const std::vector<uint64_t>& asked) {
    ASSERT_EQ(table.size(), model.size());
    for (uint64_t at : asked) {
      const LentPages::Lent* found = table.find(at);
      auto it = model.find(at);
      ASSERT_EQ(found != nullptr, it != model.end()) << at;
      if (found != nullptr) {
        ASSERT_EQ(found->number, it->second) << at;
      }
    }
  };

  std::mt19937_64 rng(11);
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    LentPages::Table table;
    std::map<uint64_t, PageNumber> model;
    std::vector<uint64_t> pool = offsets;
    std::shuffle(pool.begin(), pool.end(), rng);
    pool.resize(24);
    size_t next = 0;
    for (; next < 8; ++next) ASSERT_NO_FATAL_FAILURE(lend(table, model, pool[next]));
    ASSERT_EQ(table.capacity(), 16u);
    while (!model.empty()) {
      auto victim = model.begin();
      std::advance(victim, static_cast<long>(rng() % model.size()));
      const uint64_t gone = victim->first;
      model.erase(victim);
      ASSERT_TRUE(table.erase(gone));
      ASSERT_FALSE(table.erase(gone));
      ASSERT_NO_FATAL_FAILURE(check(table, model, pool));
      if (next < pool.size() && rng() % 2 == 0) {
        ASSERT_NO_FATAL_FAILURE(lend(table, model, pool[next++]));
        ASSERT_NO_FATAL_FAILURE(check(table, model, pool));
      }
    }
    ASSERT_EQ(table.capacity(), 16u);
  }

  LentPages::Table table;
  std::map<uint64_t, PageNumber> model;
  for (uint64_t at : offsets) ASSERT_NO_FATAL_FAILURE(lend(table, model, at));
  ASSERT_GT(table.capacity(), 1024u);
  for (uint64_t at : offsets) ASSERT_TRUE(table.erase(at));
  ASSERT_EQ(table.size(), 0u);
  table.clear();
  EXPECT_EQ(table.capacity(), 0u);
  model.clear();
  // A grown table cleared while it holds every lend ends each of them, with the bytes written
  // through it back in the write buffer, and gives its slots back.
  for (uint64_t at : offsets) {
    ASSERT_NO_FATAL_FAILURE(lend(table, model, at));
    table.find(at)->lend.mem()[7] = static_cast<uint8_t>(at / (64 * PS) % 251);
  }
  ASSERT_GT(table.capacity(), 1024u);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.capacity(), 0u);
  for (uint64_t at : offsets) {
    auto buffered = cf.buffered_page(at, PS);
    ASSERT_TRUE(buffered.has_value());
    ASSERT_FALSE(buffered->lent) << at;
    ASSERT_TRUE(buffered->buffer) << at;
    ASSERT_EQ((*buffered->buffer)[7], at / (64 * PS) % 251) << at;
  }
  model.clear();
  for (size_t i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(lend(table, model, offsets[i * 100]));
  ASSERT_NO_FATAL_FAILURE(check(table, model, offsets));
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.capacity(), 16u);
  cf.discard_write_buffer();
}

// A sweep that ends every lend of a table of the smallest size keeps its slots, ends the lends
// (the cached file sees none of them lent, with the bytes written through them) and serves new
// lends, at the offsets just ended among others; a sweep that ends every lend of a grown table
// leaves it at the smallest size, and one that keeps a lend still finds it.
TEST(LentTable, ASweepThatEndsEveryLendLeavesATableThatServesNewLends) {
  std::vector<uint64_t> offsets;
  for (uint64_t i = 0; i < 64; ++i) offsets.push_back(i * 64 * PS);
  auto file = std::make_shared<MemoryFile>();
  file->bytes.resize((64 * 64 + 1) * PS);
  CachedFile cf(std::make_unique<MemoryBackend>(file), PS, uint64_t{256} << 20);
  uint32_t next_index = 0;
  std::map<uint64_t, PageNumber> model;
  auto lend = [&](LentPages::Table& table, uint64_t offset) {
    auto page = cf.writable_page(offset, PS, true);
    ASSERT_TRUE(page.has_value());
    page->mem()[0] = static_cast<uint8_t>(offset / (64 * PS) + 1);
    const PageNumber number(1, next_index++, 0);
    table.insert(offset, LentPages::Lent{number, std::move(*page)});
    model[offset] = number;
  };
  auto check = [&](LentPages::Table& table) {
    ASSERT_EQ(table.size(), model.size());
    for (uint64_t at : offsets) {
      const LentPages::Lent* found = table.find(at);
      ASSERT_EQ(found != nullptr, model.contains(at)) << at;
      if (found != nullptr) {
        ASSERT_EQ(found->number, model.at(at));
      }
      auto buffered = cf.buffered_page(at, PS);
      ASSERT_TRUE(buffered.has_value());
      ASSERT_EQ(buffered->lent, model.contains(at)) << at;
      if (!buffered->lent && buffered->buffer) {
        ASSERT_EQ((*buffered->buffer)[0], static_cast<uint8_t>(at / (64 * PS) + 1)) << at;
      }
    }
  };
  auto sweep_all = [&](LentPages::Table& table) {
    table.erase_if([](const LentPages::Lent&) { return true; });
    model.clear();
  };

  LentPages::Table table;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Up to eight lends, the most a table of sixteen slots holds, from a window that moves by
    // three, so that each round lends again some offsets the sweep before it ended.
    for (size_t i = 0; i < 5 + static_cast<size_t>(round); ++i) {
      ASSERT_NO_FATAL_FAILURE(lend(table, offsets[3 * static_cast<size_t>(round) + i]));
    }
    ASSERT_EQ(table.capacity(), 16u);
    ASSERT_NO_FATAL_FAILURE(check(table));
    const void* slots = table.slots_address();
    sweep_all(table);
    EXPECT_EQ(table.capacity(), 16u);
    EXPECT_EQ(table.slots_address(), slots) << "the sweep allocated new slots";
    ASSERT_NO_FATAL_FAILURE(check(table));
  }

  for (uint64_t at : offsets) ASSERT_NO_FATAL_FAILURE(lend(table, at));
  ASSERT_GE(table.capacity(), 128u);
  const void* grown = table.slots_address();
  sweep_all(table);
  EXPECT_EQ(table.capacity(), 16u);
  // The grown slots are let go only after the small ones are taken, so the two differ.
  EXPECT_NE(table.slots_address(), grown) << "a grown table kept its slots";
  ASSERT_NO_FATAL_FAILURE(check(table));

  // Sweeps that keep some lends of a table at the smallest size, which is then as full as it
  // gets, so that survivors often sit behind an ended lend in the same probe run: each must
  // still be found, and seen as lent by the cached file.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint64_t> picked = offsets;
    std::shuffle(picked.begin(), picked.end(), rng);
    for (size_t i = 0; i < 8; ++i) ASSERT_NO_FATAL_FAILURE(lend(table, picked[i]));
    ASSERT_EQ(table.capacity(), 16u);
    std::map<uint64_t, bool> drop;
    for (const auto& [at, number] : model) drop[number.page_index] = (rng() & 1) != 0;
    table.erase_if([&](const LentPages::Lent& lent) { return drop.at(lent.number.page_index); });
    std::erase_if(model, [&](const auto& entry) { return drop.at(entry.second.page_index); });
    ASSERT_NO_FATAL_FAILURE(check(table));
    sweep_all(table);
    ASSERT_NO_FATAL_FAILURE(check(table));
  }

  for (size_t i = 0; i < 6; ++i) ASSERT_NO_FATAL_FAILURE(lend(table, offsets[i * 7]));
  const PageNumber kept = model.at(offsets[14]);
  table.erase_if([&](const LentPages::Lent& lent) { return lent.number != kept; });
  std::erase_if(model, [&](const auto& entry) { return entry.second != kept; });
  ASSERT_NO_FATAL_FAILURE(check(table));
  table.clear();
  model.clear();
  ASSERT_NO_FATAL_FAILURE(check(table));
  cf.discard_write_buffer();
}

constexpr uint64_t CACHE = uint64_t{8} << 20;  // the write buffer holds 4 MiB
const std::string TABLE = "t";

std::string key_of(uint64_t n) { return "key-" + std::to_string(n * 7919 % 100003); }
std::string value_of(std::mt19937_64& rng) {
  const uint64_t cls = rng() % 10;
  const size_t length = cls < 7 ? 20 + rng() % 300 : cls < 9 ? 1000 + rng() % 2500 : 5000 + rng() % 6000;
  return std::string(length, static_cast<char>('a' + rng() % 26));
}

TEST(LentTable, DatabaseReadsItsModelAcrossCommitsAbortsAndReopens) {
  auto file = std::make_shared<MemoryFile>();
  std::optional<Database> db;
  auto open = [&] {
    auto opened = DatabaseBuilder().set_cache_size(CACHE).open_backend(std::make_unique<MemoryBackend>(file), true);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    db.emplace(std::move(*opened));
  };
  auto reopen = [&] {
    Database::release_handle(std::move(*db));
    db.reset();
    ASSERT_NO_FATAL_FAILURE(open());
  };
  ASSERT_NO_FATAL_FAILURE(open());
  std::mt19937_64 rng(7);
  std::map<std::string, std::string> model;
  bool any_spilled = false;
  for (int step = 0; step < 16; ++step) {
    SCOPED_TRACE(step);
    const uint64_t pick = rng() % 8;
    const uint64_t ops = pick < 2 ? 1 + rng() % 40 : pick < 6 ? 500 + rng() % 2000 : 6000 + rng() % 3000;
    const bool abort = rng() % 4 == 0;
    testing::KeySteps ordered;
    const uint64_t key_space = 1 + model.size() + ops / 3;
    for (uint64_t i = 0; i < ops; ++i) {
      const std::string key = key_of(rng() % key_space);
      std::optional<std::string> value;
      if (rng() % 5 != 0) value = value_of(rng);
      ordered.emplace_back(key, value);
    }
    const uint64_t writes = file->counters.writes.load();
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value()) << txn.error().to_string();
    ASSERT_NO_FATAL_FAILURE(testing::apply_steps(*txn, TABLE, ordered));
    any_spilled = any_spilled || file->counters.writes.load() > writes;
    if (abort) {
      ASSERT_TRUE(txn->abort().has_value());
    } else {
      ASSERT_TRUE(txn->commit().has_value());
      for (const auto& [key, value] : ordered) {
        if (value) {
          model[key] = *value;
        } else {
          model.erase(key);
        }
      }
    }
    if (rng() % 4 == 0) {
      ASSERT_NO_FATAL_FAILURE(reopen());
    }
    auto read = testing::read_table(*db, TABLE);
    if (model.empty() && !read) continue;
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), model.size());
    ASSERT_TRUE(*read == model);
  }
  // Some transaction was larger than the write buffer.
  EXPECT_TRUE(any_spilled);
  auto checked = check_integrity(*db);
  ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
  EXPECT_TRUE(*checked);
  ASSERT_NO_FATAL_FAILURE(reopen());
  auto read = testing::read_table(*db, TABLE);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(*read == model);
}

}  // namespace
}  // namespace kelb
