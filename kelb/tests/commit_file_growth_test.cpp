// Growing the database file: a non-empty file gets real zeros in the first part of its new space,
// so the commits that then write there overwrite blocks that exist instead of filling holes
// (whose blocks the file system would have to allocate inside the commit's sync).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelb/db.hpp"
#include "kelb/tree_store/page_store/file_backend.hpp"
#include "support/temp_dir.hpp"

namespace kelb {
namespace {

using testing::TempDir;

std::unique_ptr<FileBackend> open_file(const std::filesystem::path& p) {
  auto r = FileBackend::open(p, {.create = true});
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// The start of the first hole at or after `offset` as the file system reports it (the file's
// length when there is none).
uint64_t next_hole(const std::filesystem::path& p, uint64_t offset) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open failed");
  off_t hole = ::lseek(fd, static_cast<off_t>(offset), SEEK_HOLE);
  ::close(fd);
  if (hole < 0) throw std::runtime_error("SEEK_HOLE failed");
  return static_cast<uint64_t>(hole);
}

// Whether this file system reports the hole that extending a file by ftruncate leaves (some do
// not, and then the hole checks below cannot tell anything).
bool reports_holes(const TempDir& dir) {
  auto f = open_file(dir / "probe");
  if (!f->set_len(uint64_t{1} << 20)) return false;  // grown from empty: only extended
  return next_hole(dir / "probe", 0) == 0;
}

uint64_t round_down(uint64_t v) { return v / 4096 * 4096; }

TEST(FileGrowth, GrowingANonEmptyFileWritesZerosIntoTheStartOfTheNewSpace) {
  TempDir dir;
  const bool holes = reports_holes(dir);
  struct Case {
    const char* what;
    uint64_t old_length;
    uint64_t new_length;
    uint64_t filled;  // bytes after the old end that must be written, not a hole
  };
  const Case cases[] = {
      {"a few pages", 4096, 4 * 4096, 3 * 4096},
      {"from an unaligned end", 4096 + 100, 9 * 4096, 8 * 4096 - 100},
      {"exactly the fill limit", 8192, 8192 + GROWTH_ZERO_FILL_BYTES, GROWTH_ZERO_FILL_BYTES},
      {"past the fill limit", 8192, 8192 + 3 * GROWTH_ZERO_FILL_BYTES + 4096, GROWTH_ZERO_FILL_BYTES},
      {"a part of a chunk past several chunks", 4096, 4096 + 3 * GROWTH_ZERO_CHUNK_BYTES + 512,
       3 * GROWTH_ZERO_CHUNK_BYTES + 512},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / ("grow" + std::to_string(n++));
    auto f = open_file(path);
    std::vector<uint8_t> data(c.old_length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_TRUE(f->write(0, data));
    ASSERT_TRUE(f->set_len(c.new_length));
    EXPECT_EQ(f->len().value(), c.new_length);
    EXPECT_EQ(std::filesystem::file_size(path), c.new_length);
    std::vector<uint8_t> old_back(c.old_length);
    ASSERT_TRUE(f->read(0, old_back));
    EXPECT_EQ(old_back, data) << "growing changed the old contents";
    std::vector<uint8_t> grown(c.new_length - c.old_length);
    ASSERT_TRUE(f->read(c.old_length, grown));
    EXPECT_EQ(grown, std::vector<uint8_t>(grown.size(), 0)) << "the new space does not read as zeros";
    if (!holes) continue;
    const uint64_t hole = next_hole(path, c.old_length);
    EXPECT_GE(hole, round_down(c.old_length + c.filled)) << "a hole inside the written part";
    if (c.filled < c.new_length - c.old_length) {
      // Only the start is written: a growth by a whole region must not write gigabytes.
      EXPECT_LT(hole, c.new_length) << "the whole new space was written";
    }
  }
}

TEST(FileGrowth, ShrinkingAndGrowingFromEmptyOnlySetTheLength) {
  TempDir dir;
  const bool holes = reports_holes(dir);
  const auto path = dir / "db";
  auto f = open_file(path);
  ASSERT_TRUE(f->set_len(64 * 4096));  // from empty
  EXPECT_EQ(f->len().value(), 64u * 4096);
  if (holes) {
    EXPECT_EQ(next_hole(path, 0), 0u) << "a new file was filled";
  }
  ASSERT_TRUE(f->write(0, std::vector<uint8_t>(8 * 4096, 7)));
  ASSERT_TRUE(f->set_len(3 * 4096));
  EXPECT_EQ(f->len().value(), 3u * 4096);
  std::vector<uint8_t> back(3 * 4096);
  ASSERT_TRUE(f->read(0, back));
  EXPECT_EQ(back, std::vector<uint8_t>(3 * 4096, 7));
  // Growing again after the shrink: the bytes cut off do not come back.
  ASSERT_TRUE(f->set_len(6 * 4096));
  std::vector<uint8_t> tail(3 * 4096);
  ASSERT_TRUE(f->read(3 * 4096, tail));
  EXPECT_EQ(tail, std::vector<uint8_t>(3 * 4096, 0));
}

// A database whose file grows under single-key commits: each growth leaves no hole where the
// following commits write, and everything committed reads back after reopening.
TEST(FileGrowth, CommitsThatGrowTheFileLeaveNoHoleInTheNewSpace) {
  TempDir dir;
  const bool holes = reports_holes(dir);
  const auto path = dir / "grow.kelb";
  int growths = 0;
  int key = 0;
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    uint64_t length = std::filesystem::file_size(path);
    while (growths < 4 && key < 20000) {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.has_value());
      {
        auto table = txn->open_table("t");
        ASSERT_TRUE(table.has_value());
        ASSERT_TRUE(table->insert("key" + std::to_string(key), std::string(300, 'v')).has_value());
      }
      ASSERT_TRUE(txn->commit().has_value());
      ++key;
      const uint64_t now = std::filesystem::file_size(path);
      if (now > length) {
        ++growths;
        if (holes) {
          EXPECT_GE(next_hole(path, length), round_down(std::min(now, length + GROWTH_ZERO_FILL_BYTES)))
              << "growth from " << length << " to " << now << " left a hole";
        }
      }
      length = now;
    }
  }
  EXPECT_EQ(growths, 4) << "the file did not grow often enough for the test to tell anything";
  auto db = DatabaseBuilder().open(path);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto txn = db->begin_read();
  ASSERT_TRUE(txn.has_value());
  auto table = txn->open_table("t");
  ASSERT_TRUE(table.has_value());
  for (int i = 0; i < key; ++i) {
    auto got = table->get("key" + std::to_string(i));
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << "key" << i << " lost";
    EXPECT_EQ((*got)->value().size(), 300u);
  }
}

}  // namespace
}  // namespace kelb
