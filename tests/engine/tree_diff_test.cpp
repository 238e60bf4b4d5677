// Tree differences and filters: diff_trees checked by applying its result, content equality and
// when it reads, the path filters, and the two byte helpers.
#include "engine/tree_diff.hpp"

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/blobs.hpp"
#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "store_fixture.hpp"

namespace trelm {
namespace {

using test_support::message_of;
using test_support::StoreFixture;

// Zero-pads n to forty hex digits as the object id, so equal arguments give equal entries and a
// different n changes only the id: 5 ends in 05, 55 ends in 37.
Entry entry(std::string source, int n, std::string mode = "100644", std::uint64_t size = 10) {
  return Entry{std::move(source), fmt::format("{:040x}", n), std::move(mode), size};
}

VirtualTree tree_of(const std::map<std::string, Entry>& files) {
  VirtualTree tree;
  for (const auto& [path, e] : files) tree.insert(path, e);
  return tree;
}

// Applies a change set as a workspace resolution does.
VirtualTree apply(VirtualTree tree, const ChangeMap& changes) {
  // An entry with a value means added or replaced, an empty optional means removed. The tree is
  // taken by value, so the caller's old tree stays as it was and can be compared again afterwards.
  for (const auto& [path, e] : changes) {
    if (e) {
      tree.insert(path, *e);
    } else {
      tree.remove(path);
    }
  }
  return tree;
}

// Keeps the tree's own iteration order, so comparisons with a written-out list check the order as
// well as the selection.
std::vector<std::string> as_paths(const VirtualTree& tree) {
  std::vector<std::string> paths;
  for (const auto& [path, e] : tree) paths.push_back(path);
  return paths;
}

// The selection's order is kept and nothing is sorted here, so a filter returning the right paths
// in the wrong order fails its test.
std::vector<std::string> paths_of(const SelectedEntries& selected) {
  std::vector<std::string> paths;
  for (const auto& [path, e] : selected) paths.push_back(path);
  return paths;
}

TEST(DiffTrees, SelectsExactlyTheChangedPaths) {
  EXPECT_TRUE(diff_trees(VirtualTree(), VirtualTree()).empty());
  const VirtualTree old_tree = tree_of({{"same", entry("git", 1)},
                                        {"gone", entry("git", 2)},
                                        {"mode", entry("git", 3)},
                                        {"size", entry("git", 4)},
                                        {"oid", entry("git", 5)},
                                        {"stored", entry("git", 6)}});
  EXPECT_TRUE(diff_trees(old_tree, old_tree).empty());
  VirtualTree new_tree = old_tree;
  // Each edit below changes one aspect of one path, so a comparison that overlooked mode, size,
  // object id or source would lose exactly one expected change.
  new_tree.remove("gone");
  new_tree.insert("mode", entry("git", 3, "100755"));
  new_tree.insert("size", entry("git", 4, "100644", 11));
  new_tree.insert("oid", entry("git", 55));
  // Same bytes stored another way: a structural difference all the same.
  new_tree.insert("stored", Entry{"blob", entry("git", 6).oid, "100644", 10});
  new_tree.insert("added", entry("blob", 7));
  new_tree.insert("same", entry("git", 1));  // replaced by an equal entry: not a change

  const ChangeMap expected = {{"added", entry("blob", 7)},
                              {"gone", std::nullopt},
                              {"mode", entry("git", 3, "100755")},
                              {"oid", entry("git", 55)},
                              {"size", entry("git", 4, "100644", 11)},
                              {"stored", Entry{"blob", entry("git", 6).oid, "100644", 10}}};
  EXPECT_EQ(diff_trees(old_tree, new_tree), expected);
  // The single-path check must agree with the full difference, including for a path found only in
  // the old tree ("gone") or only in the new one ("added").
  for (const char* path : {"added", "gone", "mode", "oid", "size", "stored"}) {
    EXPECT_TRUE(entry_changed(old_tree, new_tree, path)) << path;
  }
  EXPECT_FALSE(entry_changed(old_tree, new_tree, "same"));

  // Against an empty tree each old path turns into a removal: six entries, none with a value.
  const ChangeMap to_empty = diff_trees(old_tree, VirtualTree());
  EXPECT_EQ(to_empty.size(), old_tree.size());
  for (const auto& [path, e] : to_empty) EXPECT_FALSE(e.has_value()) << path;
}

// Random pairs of trees: applying the difference to the old tree gives the new one, and only
// changed paths appear.
TEST(DiffTrees, RandomPairsApplyToTheNewTree) {
  const std::uint64_t seed = test_support::test_seed(77);
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  // 200 rounds by default; a scale of 3 gives 600.
  const int rounds = 200 * static_cast<int>(test_support::test_scale());
  // One to three components drawn from seven names give at most 7 + 49 + 343 = 399 paths, so
  // inserts often hit an existing path. "a-" and "a.txt" sort before "a/..." because '-' and '.'
  // are lower than '/', and one name has bytes above 0x7f. A path can also be both an entry and
  // the prefix of others, such as "a" and "a/b".
  auto random_path = [&] {
    static const char* parts[] = {"a", "a.txt", "a-", "b", "B", "\xc3\xa9", "0"};
    std::string path = parts[rng() % 7];
    for (std::uint64_t depth = rng() % 3; depth > 0; --depth) path += std::string("/") + parts[rng() % 7];
    return path;
  };
  // Only 2 * 4 * 4 * 3 = 96 different entries exist, so a replacement is sometimes equal to what
  // it replaces and must then not be reported.
  auto random_entry = [&] {
    static const char* modes[] = {"100644", "100755", "120000", "160000"};
    return Entry{rng() % 2 ? "git" : "blob", fmt::format("{:x}", rng() % 4), modes[rng() % 4], rng() % 3};
  };
  for (int round = 0; round < rounds; ++round) {
    VirtualTree old_tree;
    // Rounds 0, 10, 20 and so on make up to 1999 inserts, the others up to 59. Zero is possible,
    // so empty old trees occur too.
    const int size = static_cast<int>(rng() % (round % 10 == 0 ? 2000 : 60));
    for (int i = 0; i < size; ++i) old_tree.insert(random_path(), random_entry());
    // The new tree is an edited copy (sharing structure) or built on its own.
    VirtualTree new_tree;
    if (rng() % 2) {
      new_tree = old_tree;
      // Zero to eleven edits, about a third of them removals. A removal may name a path the tree
      // does not hold, and with no edits both trees are the same.
      for (int edits = static_cast<int>(rng() % 12); edits > 0; --edits) {
        if (rng() % 3 == 0) {
          new_tree.remove(random_path());
        } else {
          new_tree.insert(random_path(), random_entry());
        }
      }
    } else {
      for (int i = static_cast<int>(rng() % 60); i > 0; --i) new_tree.insert(random_path(), random_entry());
    }
    const ChangeMap diff = diff_trees(old_tree, new_tree);
    // This proves that no change is missing. It would not notice a superfluous entry that rewrites
    // an equal value, which is why the loop and the count below follow.
    ASSERT_EQ(apply(old_tree, diff), new_tree) << "round " << round;
    for (const auto& [path, e] : diff) {
      ASSERT_TRUE(entry_changed(old_tree, new_tree, path)) << path;
      const Entry* now = new_tree.get(path);
      ASSERT_EQ(e.has_value(), now != nullptr);
      if (e) {
        ASSERT_EQ(*e, *now);
      }
    }
    // Counts the changes without using the difference: the first loop finds changed and removed
    // paths, the second those only in the new tree, so none counts twice. With old {a, b} and new
    // {b changed, c} that is 2 + 1 = 3.
    std::size_t changed = 0;
    for (const auto& [path, e] : old_tree) changed += entry_changed(old_tree, new_tree, path) ? 1 : 0;
    for (const auto& [path, e] : new_tree) changed += old_tree.get(path) == nullptr ? 1 : 0;
    ASSERT_EQ(diff.size(), changed);
  }
}

TEST(EntriesEqual, ComparesContentOnlyWhenModeAndSizeAgree) {
  StoreFixture f;
  const std::string bytes = "the same bytes";
  // The fake looks blobs up by this string as a plain key, so it need not be a real hash of the
  // bytes.
  const std::string git_oid = "1111111111111111111111111111111111111111";
  f.fake->blobs[git_oid] = bytes;
  auto blob = f.engine->make_blob_entry(bytes, "100644");
  ASSERT_TRUE(blob.has_value());
  // The compressed bytes are stored under the key built from the object id, so that the comparison
  // can read the blob side back from the database.
  ASSERT_TRUE(store_record_bytes(f.db(), blob_key(blob->entry.oid), blob->compressed).has_value());
  const Entry from_git{"git", git_oid, "100644", bytes.size()};
  const Entry as_blob = blob->entry;
  // Fourteen bytes like the original, with only the last letter different: mode and size agree, so
  // only the contents can tell the two apart.
  const std::string same_length = "the same bytez";
  auto near = f.engine->make_blob_entry(same_length, "100644");
  ASSERT_TRUE(near.has_value());
  ASSERT_TRUE(store_record_bytes(f.db(), blob_key(near->entry.oid), near->compressed).has_value());

  GitReaderContext git;
  // The fake ignores the repository name, so "r" is arbitrary. One reader context serves all the
  // calls.
  auto equal = [&](const Entry* a, const Entry* b) { return f.engine->entries_equal("r", a, b, git); };
  EXPECT_EQ(equal(nullptr, nullptr).value(), true);
  EXPECT_EQ(equal(&from_git, nullptr).value(), false);
  EXPECT_EQ(equal(nullptr, &as_blob).value(), false);
  // An entry compared with itself is equal without a read; the counter still at zero confirms it.
  EXPECT_EQ(equal(&from_git, &from_git).value(), true);
  EXPECT_EQ(f.fake->blob_calls, 0);
  // Git content and the same bytes as a blob: equal, by reading both.
  EXPECT_EQ(equal(&from_git, &as_blob).value(), true);
  // Only the Git side goes through the fake; the blob side comes from the database and is not
  // counted.
  EXPECT_EQ(f.fake->blob_calls, 1);
  EXPECT_EQ(equal(&as_blob, &near->entry).value(), false);
  // diff_trees still reports the move from Git to blob.
  VirtualTree a, b;
  a.insert("f", from_git);
  b.insert("f", as_blob);
  EXPECT_EQ(diff_trees(a, b).size(), 1u);
}

TEST(EntriesEqual, ReadsNothingWhenModeOrSizeDiffer) {
  StoreFixture f;
  // Entries whose contents cannot be read: any read would fail the call.
  const Entry a{"blob", std::string(64, 'a'), "100644", 5};
  const Entry mode{"blob", std::string(64, 'b'), "100755", 5};
  const Entry size{"blob", std::string(64, 'b'), "100644", 6};
  // Mode 160000 marks a submodule, whose object id names a commit of another repository, so there
  // is no file content to compare.
  const Entry sub1{"git", std::string(40, '1'), "160000", 0};
  const Entry sub2{"git", std::string(40, '2'), "160000", 0};
  const Entry sub1_blob{"blob", std::string(40, '1'), "160000", 0};
  // After this the fixture's db() must not be called, since it dereferences this pointer.
  f.engine->database.reset();
  GitReaderContext git;
  EXPECT_EQ(f.engine->entries_equal("r", &a, &mode, git).value(), false);
  EXPECT_EQ(f.engine->entries_equal("r", &a, &size, git).value(), false);
  EXPECT_EQ(f.engine->entries_equal("r", &sub1, &sub2, git).value(), false);
  // Same id but a different source still counts as equal, while the pair above with different ids
  // does not: for submodules the id alone decides.
  EXPECT_EQ(f.engine->entries_equal("r", &sub1, &sub1_blob, git).value(), true);
  EXPECT_EQ(f.fake->blob_calls, 0);
  // The fake creates the view on its first blob request, so a null view is a second sign that none
  // was made.
  EXPECT_FALSE(git.view);
}

TEST(EntriesEqual, AFailedReadFailsTheComparison) {
  StoreFixture f;
  const Entry missing{"blob", std::string(64, 'a'), "100644", 5};
  const Entry git_entry{"git", std::string(40, 'c'), "100644", 5};
  // Five bytes, matching the size in both entries; with equal modes too, the comparison has to go
  // on to the contents.
  f.fake->blobs[git_entry.oid] = "12345";
  GitReaderContext git;
  // Here the Git side is read first and the blob then fails. In the swapped call the missing blob
  // comes first and Git is not asked again, so the counter stays at 1.
  EXPECT_EQ(message_of(f.engine->entries_equal("r", &git_entry, &missing, git)), "missing blob");
  EXPECT_EQ(message_of(f.engine->entries_equal("r", &missing, &git_entry, git)), "missing blob");
  EXPECT_EQ(f.fake->blob_calls, 1) << "the first failure ends the comparison";
}

TEST(PathFilters, PathOrDescendants) {
  // "src-x", "src.txt" and "srcx" share the leading letters but are not below "src/". The first
  // two even sort between "src" and "src/a", so the wanted paths are not adjacent in the tree.
  const VirtualTree tree = tree_of({{"src", entry("git", 1)},
                                    {"src-x", entry("git", 2)},
                                    {"src.txt", entry("git", 3)},
                                    {"src/a", entry("git", 4)},
                                    {"src/b/c", entry("git", 5)},
                                    {"srcx", entry("git", 6)},
                                    {"x/src", entry("git", 7)}});
  struct Case {
    nlohmann::json arguments;
    std::vector<std::string> selected;
  };
  const std::vector<std::string> only = {"src"};
  const std::vector<std::string> all = {"src", "src/a", "src/b/c"};
  // Only the JSON boolean true turns recursion on. The string "true", the number 1, null, a
  // missing key and arguments that are not an object all select just the exact path.
  for (const Case& c : std::vector<Case>{{{{"recursive", true}}, all},
                                         {{{"recursive", false}}, only},
                                         {{{"recursive", "true"}}, only},
                                         {{{"recursive", 1}}, only},
                                         {{{"recursive", nullptr}}, only},
                                         {nlohmann::json::object(), only},
                                         {nullptr, only},
                                         {nlohmann::json::array({true}), only}}) {
    SCOPED_TRACE(c.arguments.dump());
    EXPECT_EQ(paths_of(filter_path_or_descendants(tree, "src", c.arguments)), c.selected);
  }
  // A directory that is not itself a file: only its descendants.
  EXPECT_EQ(paths_of(filter_path_or_descendants(tree, "src/b", {{"recursive", true}})),
            std::vector<std::string>{"src/b/c"});
  EXPECT_TRUE(filter_path_or_descendants(tree, "nothing", {{"recursive", true}}).empty());
  EXPECT_EQ(filter_path_or_descendants(tree, "src/a", nullptr)[0].second, entry("git", 4));
}

TEST(PathFilters, AbsentFromTree) {
  const VirtualTree tree = tree_of({{"a", entry("git", 1)}, {"b", entry("git", 2)}, {"c/d", entry("git", 3)}});
  // Only paths count: "b" is present in both with different entries and is still left out, and an
  // entry at "c" does not cover "c/d".
  const VirtualTree other = tree_of({{"b", entry("blob", 9)}, {"c", entry("git", 3)}});
  EXPECT_EQ(paths_of(filter_absent_from_tree(tree, other)), (std::vector<std::string>{"a", "c/d"}));
  EXPECT_TRUE(filter_absent_from_tree(tree, tree).empty());
  EXPECT_EQ(filter_absent_from_tree(tree, VirtualTree()).size(), 3u);
}

GlobSet globs(std::vector<std::string> patterns, GlobOptions options = {}) {
  auto set = GlobSet::compile(patterns, options);
  // The message is evaluated only when the check fails, so error() is not called on a good set.
  // After a failure the caller gets an empty set, which matches nothing.
  EXPECT_TRUE(set.has_value()) << set.error().to_string();
  return set ? std::move(*set) : GlobSet();
}

TEST(PathFilters, GlobFilters) {
  const VirtualTree tree = tree_of({{"README.md", entry("git", 1)},
                                    {"docs", entry("git", 2)},
                                    {"docs/a.md", entry("git", 3)},
                                    {"docs/sub/b.md", entry("git", 4)},
                                    {"docs2/a.md", entry("git", 5)},
                                    {"src/main.cpp", entry("git", 6)}});
  // With default options "*" also crosses slashes, so "*.md" reaches docs/sub/b.md.
  const GlobSet md = globs({"*.md"});
  EXPECT_EQ(paths_of(path_filter_matches(tree, md, "")),
            (std::vector<std::string>{"README.md", "docs/a.md", "docs/sub/b.md", "docs2/a.md"}));
  // The prefix ends at a component boundary: "docs" admits docs/a.md but not docs2/a.md.
  EXPECT_EQ(paths_of(path_filter_matches(tree, md, "docs")), (std::vector<std::string>{"docs/a.md", "docs/sub/b.md"}));
  const GlobSet everything = globs({"**"});
  // The prefix path itself is included when the glob matches it.
  EXPECT_EQ(paths_of(path_filter_matches(tree, everything, "docs")),
            (std::vector<std::string>{"docs", "docs/a.md", "docs/sub/b.md"}));
  EXPECT_TRUE(path_filter_matches(tree, GlobSet(), "").empty()) << "an empty set matches nothing";
  EXPECT_FALSE(path_filter_matches("docs2/a.md", everything, "docs"));
  EXPECT_TRUE(path_filter_matches("docs", everything, "docs"));

  // Paths are offered as stored: with separators kept literal, "*" stays inside one component.
  const GlobSet top_md = globs({"*.md"}, GlobOptions{.literal_separator = true});
  const VirtualTree kept = filter_tree_by_globs(tree, top_md);
  EXPECT_EQ(as_paths(kept), (std::vector<std::string>{"README.md"}));
  const VirtualTree two = filter_tree_by_globs(tree, globs({"src/*", "docs/**"}, GlobOptions{.literal_separator = true}));
  EXPECT_EQ(as_paths(two), (std::vector<std::string>{"docs/a.md", "docs/sub/b.md", "src/main.cpp"}));
  EXPECT_EQ(*two.get("src/main.cpp"), entry("git", 6));
  // The filtered tree has to pass the tree's own structure check, not merely list the right paths.
  EXPECT_TRUE(two.check_structure());
  EXPECT_TRUE(filter_tree_by_globs(tree, GlobSet()).empty());
}

TEST(ByteHelpers, SplitKeyValueAndNulBytes) {
  using Pair = std::pair<std::string_view, std::string_view>;
  // The split is at the first '=', so later ones stay in the value. Key or value may be empty, but
  // without any '=' there is no result.
  EXPECT_EQ(split_key_value("a=b=c"), (Pair{"a", "b=c"}));
  EXPECT_EQ(split_key_value("=x"), (Pair{"", "x"}));
  EXPECT_EQ(split_key_value("key="), (Pair{"key", ""}));
  EXPECT_EQ(split_key_value("abc"), std::nullopt);
  EXPECT_EQ(split_key_value(""), std::nullopt);

  EXPECT_FALSE(contains_nul_byte(""));
  // A default string_view has a null data pointer as well as zero length.
  EXPECT_FALSE(contains_nul_byte(std::string_view()));
  EXPECT_FALSE(contains_nul_byte("text\n\x01\xff"));
  // The explicit length is needed: built from the literal alone, the view would end before the
  // NUL.
  EXPECT_TRUE(contains_nul_byte(std::string_view("\0", 1)));
  EXPECT_TRUE(contains_nul_byte(std::string_view("abc\0", 4)));
  // The NUL is the last of 100001 bytes, so a search that stopped early would miss it.
  EXPECT_TRUE(contains_nul_byte(std::string(100000, 'x') + '\0'));
}

}  // namespace
}  // namespace trelm
