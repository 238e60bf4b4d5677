#include "engine/tree_entries.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trelm {
namespace {

struct Item {
  std::string path;
  std::string mode = "100644";
};

VirtualTree make_tree(const std::vector<Item>& items) {
  VirtualTree tree;
  for (const Item& item : items) tree.insert(item.path, Entry{"blob", std::string(64, 'a'), item.mode, 1});
  return tree;
}

std::string outcome(const VirtualTree& tree, bool strict) {
  Status status = validate_tree_entries(tree, strict);
  return status ? "ok" : status.error().to_string();
}

TEST(ValidateTreeEntries, Table) {
  struct Case {
    std::vector<Item> items;
    const char* lenient;  // non-strict outcome
    const char* strict;
  };
  const Case cases[] = {
      {{{"a.txt"}, {"src/main.c"}, {"src/lib/x.c", "100755"}}, "ok", "ok"},
      {{}, "ok", "ok"},
      // A file where another entry needs a directory, also further down and not adjacent.
      {{{"a/b"}, {"a/b/c"}}, "file/directory conflict: a/b", "file/directory conflict: a/b"},
      {{{"a/b"}, {"a/b/c/d"}}, "file/directory conflict: a/b", "file/directory conflict: a/b"},
      {{{"a"}, {"a.txt"}, {"a/x"}}, "file/directory conflict: a", "file/directory conflict: a"},
      {{{"a/b"}, {"a/b.txt"}, {"a/bc"}}, "ok", "ok"},
      // Case collisions, strict only, first-seen prefix first.
      {{{"Src/a"}, {"src/b"}}, "ok", "case-insensitive path collision: Src and src"},
      {{{"A.txt"}, {"a.txt"}}, "ok", "case-insensitive path collision: A.txt and a.txt"},
      {{{"A/x"}, {"B/y"}, {"a/z"}}, "ok", "case-insensitive path collision: A and a"},
      {{{"d/Read.me"}, {"d/e/f"}, {"d/read.me"}}, "ok", "case-insensitive path collision: d/Read.me and d/read.me"},
      {{{"A"}, {"a/b"}}, "ok", "case-insensitive path collision: A and a"},
      // Non-ASCII letters fold with the full Unicode mapping.
      {{{"\xc3\x89t\xc3\xa9/a"}, {"\xc3\xa9t\xc3\xa9/b"}},  // Été/a, été/b
       "ok", "case-insensitive path collision: \xc3\x89t\xc3\xa9 and \xc3\xa9t\xc3\xa9"},
      {{{"\xe2\x84\xaa.txt"}, {"k.txt"}},  // KELVIN SIGN folds to k
       "ok", "case-insensitive path collision: k.txt and \xe2\x84\xaa.txt"},
      {{{"\xce\xa3\xce\x91\xce\xa3"}, {"\xcf\x83\xce\xb1\xcf\x82"}},  // ΣΑΣ and σας (final sigma)
       "ok", "case-insensitive path collision: \xce\xa3\xce\x91\xce\xa3 and \xcf\x83\xce\xb1\xcf\x82"},
      {{{"\xe1\xba\x9e"}, {"\xc3\x9f"}},  // capital sharp s and ß (ß comes first in byte order)
       "ok", "case-insensitive path collision: \xc3\x9f and \xe1\xba\x9e"},
      {{{"\xc4\xb0"}, {"i"}}, "ok", "ok"},  // İ lower-cases to i with a combining dot, not to i
      {{{"\xc4\xb0"}, {"i\xcc\x87"}}, "ok", "case-insensitive path collision: i\xcc\x87 and \xc4\xb0"},
      // Only regular files can be written out.
      {{{"link", "120000"}}, "ok", "cannot materialize symlink or submodule: link"},
      {{{"a.txt"}, {"vendor/lib", "160000"}}, "ok", "cannot materialize symlink or submodule: vendor/lib"},
      // Relative path rules in both forms.
      {{{"a/.git/config"}}, "unsafe path component", "unsafe path component"},
      {{{".GIT"}}, "unsafe path component", "unsafe path component"},
      {{{"x/.trelm-managed.json"}}, "unsafe path component", "unsafe path component"},
      {{{"a//b"}}, "unsafe path component", "unsafe path component"},
      {{{"/abs"}}, "path must be a relative, forward-slash path", "path must be a relative, forward-slash path"},
      // Windows names, strict only.
      {{{"a/con.txt"}}, "ok", "reserved Windows path: a/con.txt"},
      {{{"a:b"}}, "ok", "path is not Windows-portable: a:b"},
      // The first broken rule in path order wins: "B" < "a:b" < "b".
      {{{"B"}, {"a:b"}, {"b"}}, "ok", "path is not Windows-portable: a:b"},
      // Within one entry the rules apply in order: collision before mode before conflicts.
      {{{"A"}, {"a", "120000"}}, "ok", "case-insensitive path collision: A and a"},
      {{{"x", "120000"}, {"x/y"}}, "file/directory conflict: x", "cannot materialize symlink or submodule: x"},
  };
  for (const Case& c : cases) {
    VirtualTree tree = make_tree(c.items);
    std::string label;
    for (const Item& item : c.items) label += item.path + " ";
    EXPECT_EQ(outcome(tree, false), c.lenient) << label;
    EXPECT_EQ(outcome(tree, true), c.strict) << label;
  }
}

// A wide tree with many shared directories: neighbours share most prefixes, and a collision
// between two far-apart paths is still found.
TEST(ValidateTreeEntries, FarApartCollisionInLargeTree) {
  VirtualTree tree;
  for (int d = 0; d < 50; ++d)
    for (int f = 0; f < 50; ++f)
      tree.insert("dir" + std::to_string(d) + "/sub/file" + std::to_string(f), Entry{"blob", "x", "100644", 1});
  EXPECT_TRUE(validate_tree_entries(tree, true).has_value());
  tree.insert("dir7/SUB/zz", Entry{"blob", "x", "100644", 1});
  EXPECT_EQ(outcome(tree, true), "case-insensitive path collision: dir7/SUB and dir7/sub");
  EXPECT_EQ(outcome(tree, false), "ok");
  tree.insert("dir9/sub", Entry{"blob", "x", "100644", 1});
  EXPECT_EQ(outcome(tree, false), "file/directory conflict: dir9/sub");
}

// Checking a base tree with a change set applied gives exactly what checking the tree made by
// applying it gives: additions, replacements and removals, on both sides of a conflict.
TEST(ValidateChangedTree, AnswersAsTheAppliedTree) {
  struct Change {
    std::string path;
    std::optional<std::string> mode;  // none: removed
  };
  struct Case {
    std::vector<Item> base;
    std::vector<Change> changes;
  };
  const Case cases[] = {
      {{{"a.txt"}, {"src/main.c"}}, {{"src/lib/x.c", "100755"}, {"b", std::nullopt}}},
      {{}, {}},
      {{{"a/b"}}, {{"a/b/c", "100644"}}},
      {{{"a/b/c"}}, {{"a/b", "100644"}}},
      {{{"a"}}, {{"a", std::nullopt}, {"a/x", "100644"}}},
      {{{"a/x"}}, {{"a/x", std::nullopt}, {"a", "100644"}}},
      {{{"a/x"}, {"a/y"}}, {{"a/x", std::nullopt}, {"a", "100644"}}},
      {{{"a"}}, {{"gone", std::nullopt}}},
      {{{"z"}}, {{"a.txt", "100644"}, {"a/x", "100644"}, {"a", "100644"}}},
      {{{"x"}}, {{"x", "120000"}}},
      {{{"A.txt"}}, {{"a.txt", "100644"}}},
      {{{"A.txt"}}, {{"A.txt", std::nullopt}, {"a.txt", "100644"}}},
      {{{"m"}}, {{"../x", "100644"}}},
      {{{"d/e/f"}, {"d/g"}}, {{"d/e", "100644"}, {"d/e/f", std::nullopt}}},
      {{{"d/e/f"}, {"d/g"}}, {{"d/e", "100644"}}},
      {{{"q/r"}, {"q/s"}}, {{"q/r/t", "100644"}, {"q/s", std::nullopt}}},
  };
  for (const Case& c : cases) {
    const VirtualTree base = make_tree(c.base);
    ChangeMap changes;
    VirtualTree applied = base;
    std::string label;
    for (const Change& change : c.changes) {
      label += change.path + (change.mode ? "+ " : "- ");
      if (change.mode) {
        Entry entry{"blob", std::string(64, 'b'), *change.mode, 2};
        changes[change.path] = entry;
        applied.insert(change.path, entry);
      } else {
        changes[change.path] = std::nullopt;
        applied.remove(change.path);
      }
    }
    for (bool strict : {false, true}) {
      Status status = validate_changed_tree(base, changes, strict);
      EXPECT_EQ(status ? "ok" : status.error().to_string(), outcome(applied, strict)) << label << strict;
    }
  }
}

}  // namespace
}  // namespace trelm
