// The scanner of a search walk hands on, as read-ahead, only files it has read and searched to
// the end: a file a reading thread left part-read when the scanner stopped is never given out.
// And a search over more blobs than the decoded ones kept can hold keeps none of its own.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_fixture.hpp"
#include "git/git_services.hpp"
#include "operations/file_scanner.hpp"

namespace trelm {
namespace {

constexpr int FILES = 12;
constexpr std::size_t LINES = 20000;  // every one matches

void scanner_files(const std::filesystem::path& r) {
  std::string text;
  for (std::size_t i = 0; i < LINES; ++i) text += "q line " + std::to_string(i) + "\n";
  for (int f = 0; f < FILES; ++f) file_test::write_file(r / ("f" + std::to_string(100 + f) + ".txt"), text);
}

TEST(FileScanner, FilesLeftUnfinishedByAStopAreNeverHandedOn) {
  file_test::FileFixture f(scanner_files);
  ASSERT_TRUE(f.engine);
  Engine& engine = *f.engine;
  const std::optional<file_test::FileFixture::Loaded> loaded = f.load_parts();
  ASSERT_TRUE(loaded);
  const WorkspaceContext context{loaded->workspace, loaded->repository, loaded->tree.head, loaded->tree.tree};
  const std::string pattern = "q";
  const LentLineSearch regex(engine.kept_searches, pattern, false);
  ASSERT_TRUE(regex->ok());

  std::size_t cut = 0;  // rounds whose stop left files behind
  for (const bool written : {false, true}) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE("written " + std::to_string(written) + ", round " + std::to_string(round));
      FileScanner scanner(engine, engine.search_threads, context, *regex, pattern, false,
                          written ? std::optional<std::uint64_t>(1) : std::nullopt, 0, 4);
      for (const auto& [path, entry] : context.tree) scanner.add(path, entry, 0, false);
      // Stopped at once, while the threads are in the middle of their first files.
      scanner.stop();
      std::vector<std::shared_ptr<const ScannedFile>> out;
      std::size_t room = std::size_t{1} << 30;
      scanner.take_done(out, room);
      if (out.size() < static_cast<std::size_t>(FILES)) ++cut;
      for (std::size_t i = 0; i < out.size(); ++i) {
        const ScannedFile& file = *out[i];
        EXPECT_EQ(file.path, "f" + std::to_string(100 + i) + ".txt");
        EXPECT_FALSE(file.skipped);
        EXPECT_FALSE(file.partial);
        ASSERT_EQ(file.matching.size(), LINES) << file.path;
        EXPECT_EQ(file.matching.back(), LINES - 1);
        if (written) {
          EXPECT_EQ(file.written_ends.size(), LINES) << file.path;
        } else {
          EXPECT_EQ(file.lines.size(), LINES) << file.path;
        }
      }
    }
  }
  // The stops did cut the reading short, so the files checked were those in flight.
  EXPECT_GT(cut, 0u);
}

// Three files that together are more than half of what the decoded blobs kept can hold, beside
// two small ones.
constexpr std::size_t LARGE_BYTES = std::size_t{3} << 20;
void large_and_small_files(const std::filesystem::path& r) {
  file_test::write_file(r / "a.txt", "q one\n");
  file_test::write_file(r / "b.txt", "q two\n");
  const std::string line = std::string(63, 'x') + "\n";
  std::string large;
  while (large.size() < LARGE_BYTES) large += line;
  for (const char* name : {"large1.txt", "large2.txt", "large3.txt"}) file_test::write_file(r / name, large);
}

TEST(FileScanner, ASearchOverMoreThanTheDecodedBlobsHoldKeepsNoneOfItsOwn) {
  file_test::FileFixture f(large_and_small_files);
  ASSERT_TRUE(f.engine);
  const DecodedObjects& decoded = dynamic_cast<GitServices&>(*f.engine->services).decoded_objects;
  ASSERT_GT(3 * LARGE_BYTES, decoded.capacity() / 2);
  const std::size_t before = decoded.size();
  const nlohmann::json search = {{"workspace", "w"}, {"pattern", "q"}};
  EXPECT_EQ(f.ok("files_search", search)["matches"].size(), 2u);
  EXPECT_EQ(decoded.size(), before);

  // Without the large files the same search reads the same small blobs, and keeps them.
  const std::string head = f.ok("workspace_info", {{"workspace", "w"}})["revision"];
  nlohmann::json edits = nlohmann::json::array();
  for (const char* name : {"large1.txt", "large2.txt", "large3.txt"}) edits.push_back({{"path", name}, {"delete", true}});
  f.ok("files_apply_patch", {{"workspace", "w"}, {"expected_revision", head}, {"edits", edits}});
  EXPECT_EQ(f.ok("files_search", search)["matches"].size(), 2u);
  EXPECT_EQ(decoded.size(), before + 2);
}

}  // namespace
}  // namespace trelm
