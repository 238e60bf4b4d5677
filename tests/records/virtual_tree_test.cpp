/*
 * Checks a tree that maps file paths to entries: its iteration order, the independence of copies,
 * its JSON form and its edits. The JSON tests go from text to a parsed value to the tree and back,
 * while the last test applies the same random edits to the tree and to a std::map and compares the
 * two at the end. Tests tell entries apart mainly by size, which the helper below sets.
 */
#include "records/virtual_tree.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace trelm {
namespace {

Entry entry(std::uint64_t size) { return Entry{"blob", std::string(64, 'e'), "100644", size}; }

std::vector<std::string> paths(const VirtualTree& tree) {
  std::vector<std::string> out;
  for (const auto& [path, e] : tree) out.push_back(path);
  return out;
}

// The order is by byte, not by directory. "a" is a prefix of two others and comes before them,
// "a.txt" precedes "a/b" because "." is 0x2E and "/" is 0x2F, and "B" (0x42) precedes "a" (0x61).
TEST(VirtualTree, IteratesPathsInByteOrder) {
  VirtualTree tree;
  tree.insert("a/b", entry(1));
  tree.insert("a.txt", entry(2));
  tree.insert("a", entry(3));
  tree.insert("B", entry(4));
  EXPECT_EQ(paths(tree), (std::vector<std::string>{"B", "a", "a.txt", "a/b"}));
}

TEST(VirtualTree, ACopyIsUnaffectedByEditsToTheOriginal) {
  VirtualTree original;
  // Each size equals the number in the path, so a later lookup shows whether an entry was changed.
  for (int i = 0; i < 500; ++i) original.insert("dir/" + std::to_string(i), entry(i));
  const VirtualTree copy = original;
  // The edits cover replacing, removing and adding a path; none may show through in the copy.
  original.insert("dir/7", entry(1000));
  original.remove("dir/8");
  original.insert("new", entry(1));
  EXPECT_EQ(copy.size(), 500u);
  EXPECT_EQ(copy.get("dir/7")->size, 7u);
  EXPECT_NE(copy.get("dir/8"), nullptr);
  EXPECT_EQ(copy.get("new"), nullptr);
  EXPECT_EQ(original.get("dir/7")->size, 1000u);
  EXPECT_EQ(original.get("dir/8"), nullptr);
  EXPECT_FALSE(original.remove("absent"));
  EXPECT_FALSE(copy == original);
}

TEST(VirtualTree, FileMapFormRoundTrips) {
  // One entry is an array and the other an object with an unknown member, which is dropped.
  // Writing gives the object form for both.
  auto value = json::read_json_value(
      "{\"b.txt\":[\"git\",\"o1\",\"100755\",3],\"a/x\":{\"source\":\"blob\",\"oid\":\"o2\",\"mode\":\"100644\","
      "\"size\":0,\"extra\":true}}");
  ASSERT_TRUE(value.has_value());
  auto tree = VirtualTree::from_json_value(*value);
  ASSERT_TRUE(tree.has_value()) << tree.error().to_string();
  EXPECT_EQ(paths(*tree), (std::vector<std::string>{"a/x", "b.txt"}));
  EXPECT_EQ(tree->get("b.txt")->mode, "100755");
  const std::string text = json::write_json_value(tree->to_json_value());
  EXPECT_EQ(text,
            "{\"a/x\":{\"mode\":\"100644\",\"oid\":\"o2\",\"size\":0,\"source\":\"blob\"},"
            "\"b.txt\":{\"mode\":\"100755\",\"oid\":\"o1\",\"size\":3,\"source\":\"git\"}}");
  auto again = VirtualTree::from_json_value(*json::read_json_value(text));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *tree);
  EXPECT_EQ(VirtualTree().to_json_value(), nlohmann::json::object());
}

TEST(VirtualTree, FileMapErrors) {
  struct Case {
    std::string input;
    std::string message;
  };
  // Paths are visited in order and the first bad one is reported: with "a" incomplete and "b" a
  // number, the error is about "a". The message does not name the path.
  const Case cases[] = {
      {"[]", "invalid type: sequence, expected a map"},
      {"null", "invalid type: null, expected a map"},
      {"{\"a\":{\"source\":\"git\"},\"b\":5}", "missing field `oid`"},
      {"{\"a\":[\"git\",\"o\",\"m\",1],\"b\":5}", "invalid type: integer `5`, expected struct Entry"},
      {"{\"a\":[\"git\",\"o\",\"m\",-1]}", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto tree = VirtualTree::from_json_value(*json::read_json_value(c.input));
    ASSERT_FALSE(tree.has_value()) << c.input;
    EXPECT_EQ(tree.error().to_string(), c.message) << c.input;
  }
}

// The six prefixes, six letters and two endings give only 72 paths, so 6000 steps replace and
// remove existing entries many times over.
TEST(VirtualTree, MatchesAModelOverRandomEdits) {
  std::mt19937 rng(4242);
  // The list given to from_sorted is already in byte order.
  VirtualTree tree = VirtualTree::from_sorted({{"a", entry(0)}, {"a.txt", entry(1)}, {"a/b", entry(2)}});
  std::map<std::string, Entry> model{{"a", entry(0)}, {"a.txt", entry(1)}, {"a/b", entry(2)}};
  const std::vector<std::string> dirs = {"", "a/", "a.b/", "src/", "src/x/", "Z/"};
  for (int step = 0; step < 6000; ++step) {
    std::string path = dirs[rng() % dirs.size()] + std::string(1, static_cast<char>('a' + rng() % 6)) +
                       (rng() % 2 ? ".txt" : "");
    if (rng() % 3) {
      Entry e = entry(rng() % 1000);
      tree.insert(path, e);
      model[path] = e;
    } else {
      // The map's erase returns how many elements it removed, 0 or 1, so this also checks what
      // remove reports for absent paths.
      EXPECT_EQ(tree.remove(path), model.erase(path) == 1);
    }
  }
  ASSERT_TRUE(tree.check_structure());
  // Equal sizes must be established first, or the iterator into the model could run past its end
  // below.
  ASSERT_EQ(tree.size(), model.size());
  auto it = model.begin();
  for (const auto& [path, e] : tree) {
    ASSERT_EQ(path, it->first);
    ASSERT_EQ(e, it->second);
    ++it;
  }
}

}  // namespace
}  // namespace trelm
