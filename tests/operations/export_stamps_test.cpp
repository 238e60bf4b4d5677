// The stamps an export keeps of the files it wrote: a stamp vouches for a file only while every
// part of it is unchanged, for the very entry it was taken for, and only when it is older than
// the seal; a stamps file that is missing, a link or damaged in any way vouches for nothing.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "git_fixture.hpp"
#include "operations/export_ops.hpp"

namespace trelm {
namespace {

namespace fs = std::filesystem;
using platform::FileStamp;

const Entry ENTRY{"git", "0123456789abcdef0123456789abcdef01234567", "100644", 5};
const FileStamp STAMP{2049, 77, 0100644, 5, 1'000'000'000, 1'000'000'500};
constexpr std::int64_t SEAL = 2'000'000'000;

ExportStamps one_stamp(const std::string& path, const Entry& entry, const FileStamp& stamp, std::int64_t seal) {
  ExportStamps stamps;
  stamps.add(path, entry, stamp);
  stamps.seal(seal);
  return stamps;
}

TEST(ExportStampsTest, VouchOnlyForAnUnchangedFileOfTheSameEntryOlderThanTheSeal) {
  struct Case {
    const char* name;
    std::function<void(Entry&, FileStamp&)> change;  // applied to what the file is now
    bool vouched;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Entry&, FileStamp&) {}, true},
      {"another device", [](Entry&, FileStamp& s) { s.device += 1; }, false},
      {"another inode", [](Entry&, FileStamp& s) { s.inode += 1; }, false},
      {"another mode", [](Entry&, FileStamp& s) { s.mode = 0100755; }, false},
      {"another type", [](Entry&, FileStamp& s) { s.mode = 0120644; }, false},
      {"another size", [](Entry&, FileStamp& s) { s.size += 1; }, false},
      {"modified later", [](Entry&, FileStamp& s) { s.modified_ns += 1; }, false},
      {"changed later", [](Entry&, FileStamp& s) { s.changed_ns += 1; }, false},
      {"another object", [](Entry& e, FileStamp&) { e.oid.back() = '8'; }, false},
      {"another source", [](Entry& e, FileStamp&) { e.source = "blob"; }, false},
      {"another entry mode", [](Entry& e, FileStamp&) { e.mode = "100755"; }, false},
      {"another entry size", [](Entry& e, FileStamp&) { e.size = 6; }, false},
  };
  const ExportStamps stamps = one_stamp("d/a.txt", ENTRY, STAMP, SEAL);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry entry = ENTRY;
    FileStamp now = STAMP;
    c.change(entry, now);
    EXPECT_EQ(stamps.vouches_for("d/a.txt", entry, now), c.vouched);
  }
  EXPECT_FALSE(stamps.vouches_for("d/b.txt", ENTRY, STAMP));
  EXPECT_FALSE(stamps.vouches_for("d", ENTRY, STAMP));

  // A stamp taken in the tick of the seal, or after it, cannot tell a later change apart.
  struct Tick {
    std::int64_t modified_ns, changed_ns;
    bool vouched;
  };
  for (const Tick& t : {Tick{SEAL - 1, SEAL - 1, true}, Tick{SEAL, SEAL - 1, false}, Tick{SEAL - 1, SEAL, false},
                        Tick{SEAL + 5, SEAL + 5, false}}) {
    FileStamp stamp = STAMP;
    stamp.modified_ns = t.modified_ns;
    stamp.changed_ns = t.changed_ns;
    EXPECT_EQ(one_stamp("a", ENTRY, stamp, SEAL).vouches_for("a", ENTRY, stamp), t.vouched)
        << t.modified_ns << " " << t.changed_ns;
  }
  // Without a seal nothing is vouched for.
  EXPECT_FALSE(ExportStamps().vouches_for("a", ENTRY, STAMP));
}

TEST(ExportStampsTest, SavedStampsReadBackAndDamagedFilesVouchForNothing) {
  git_test::TempDir temp;
  const std::string file = (temp.path() / "stamps").string();
  ExportStamps stamps;
  const std::vector<std::string> paths = {"a b.txt", "d/e.txt", "d/\xc3\xa9t\xc3\xa9.txt", "z"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    FileStamp stamp = STAMP;
    stamp.inode += i;
    stamp.modified_ns -= static_cast<std::int64_t>(i);
    stamps.add(paths[i], ENTRY, stamp);
  }
  stamps.seal(SEAL);
  ASSERT_TRUE(stamps.save(file));
  const ExportStamps loaded = ExportStamps::load(file);
  ASSERT_EQ(loaded.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    FileStamp stamp = STAMP;
    stamp.inode += i;
    stamp.modified_ns -= static_cast<std::int64_t>(i);
    EXPECT_TRUE(loaded.vouches_for(paths[i], ENTRY, stamp)) << paths[i];
    stamp.inode += 100;
    EXPECT_FALSE(loaded.vouches_for(paths[i], ENTRY, stamp)) << paths[i];
  }

  std::ifstream in(file, std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t first_line = good.find('\n') + 1;
  const std::size_t second_line = good.find('\n', first_line) + 1;
  struct Damage {
    const char* name;
    std::string text;
  };
  const std::vector<Damage> damages = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"another header", "trelm export stamps 2" + good.substr(good.find(' ', 20))},
      {"no seal", "trelm export stamps 1 \n" + good.substr(first_line)},
      {"lines out of order", good.substr(0, first_line) + good.substr(second_line) + good.substr(first_line, second_line - first_line)},
      {"a number that is none", good.substr(0, first_line) + "x" + good.substr(first_line + 1)},
      {"a line without a path", good.substr(0, good.rfind(' ') + 1) + "\n"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    git_test::write_file(file, d.text);
    EXPECT_EQ(ExportStamps::load(file).size(), 0u);
  }
  // Neither a missing file nor a link to a good one is read.
  git_test::write_file(temp.path() / "good", good);
  fs::remove(file);
  EXPECT_EQ(ExportStamps::load(file).size(), 0u);
  fs::create_symlink(temp.path() / "good", file);
  EXPECT_EQ(ExportStamps::load(file).size(), 0u);
  EXPECT_EQ(ExportStamps::load((temp.path() / "good").string()).size(), paths.size());
}

}  // namespace
}  // namespace trelm
