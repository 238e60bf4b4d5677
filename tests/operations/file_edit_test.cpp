// The edit operations through Engine::call: a random sequence of edits replayed with git on a
// work tree of the same commit, then both sides compared (listing against the index, every
// content against b3sum and base64); each refused edit leaves head and records untouched.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_fixture.hpp"
#include "operations/file_edit_ops.hpp"
#include "util/base64.hpp"

namespace trelm::file_test {
namespace {

// Sends edit calls to an engine inside a FileFixture and judges the outcome by git and
// command-line tools, by literal error texts, or by a second engine fed the same patch. The random
// test keeps two sides in step: each step changes a git work tree, sends the matching call to the
// engine, and at intervals compares both. The remaining engine tests start from the small
// repository below, whose files are picked for edge cases. A successful edit moves the head, so
// callers read the head again before the next call; refused calls leave it, and tests rely on that
// to share one fixture.
std::string error_of(FileFixture& f, std::string_view name, const json& arguments) {
  auto r = f.call(name, arguments);
  // Success and failure both become text, so one assertion handles either. A test that expects
  // success compares the first three characters with "ok:".
  return r ? "ok: " + r->dump() : r.error().to_string();
}

void small_repo(const std::filesystem::path& r) {
  write_file(r / "a", "x\n");
  write_file(r / "dir/one.txt", "one\n");
  write_file(r / "dir/sub/two.txt", "two two\n");
  write_file(r / "xs", "xxx");
  // The length is given by hand: four bytes, the last two being the start of a three-byte
  // character that never ends. Index 2 is where the error texts point.
  write_file(r / "bad", std::string("ab\xe2\x82", 4));
  // Here 0xe2 is followed by 0x28, which cannot continue a character, so the sequence is broken
  // rather than cut short.
  write_file(r / "bad2", std::string("ab\xe2\x28\xa1 c", 7));
  // Puts a gitlink straight into the index; no directory "mod" exists on disk. It gives the tests
  // a path whose mode is not a file mode.
  sh(git(r) + "update-index --add --cacheinfo 160000,1111111111111111111111111111111111111111,mod");
}

// ---------------------------------------------------------------- oracle

// What git holds for the work tree after `git add -A`: path -> "mode size".
std::map<std::string, std::string> git_listing(const std::filesystem::path& tree) {
  // The listing below reads the index, so additions, changes and deletions in the work tree must
  // be staged first.
  sh(git(tree) + "add -A");
  std::string out = sh(git(tree) + "-c core.quotePath=false ls-files -s");
  std::map<std::string, std::string> listing;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // A line reads "100644 <40 hex digits> 0<tab>path": the mode is characters 0-5, the object id
    // characters 7-46.
    std::string mode = line.substr(0, 6), oid = line.substr(7, 40);
    // Cutting at the tab rather than at a space keeps a path such as "d1/x y" whole.
    std::string path = line.substr(line.find('\t') + 1);
    std::string size = sh(git(tree) + "cat-file -s " + oid);
    // Drops the newline that git prints after the size, so the text equals what std::to_string
    // gives on the engine's side.
    size.pop_back();
    listing[path] = mode + " " + size;
  }
  return listing;
}

void compare_with_git(FileFixture& f, const std::filesystem::path& tree) {
  json list = f.ok("files_list", {{"workspace", "w"}});
  std::map<std::string, std::string> ours;
  for (const auto& e : list["entries"])
    ours[e["path"]] = e["mode"].get<std::string>() + " " + std::to_string(e["size"].get<std::uint64_t>());
  // A failed ASSERT returns from this helper and not from the calling test. It stands before the
  // loop because the loop reads each listed path on disk as well.
  ASSERT_EQ(ours, git_listing(tree));
  for (const auto& [path, ignored] : ours) {
    // Asking for binary makes the read work for random bytes that are not UTF-8.
    json r = f.ok("files_read", {{"workspace", "w"}, {"path", path}, {"binary", true}});
    if (std::filesystem::is_symlink(tree / path)) continue;  // b3sum would follow the link
    // b3sum prints 64 hex digits and a newline; the cut removes the newline. Below, -w0 makes
    // base64 print one line without a newline, so no cut is needed there.
    EXPECT_EQ(r["hash"], sh("b3sum --no-names " + quote(tree / path)).substr(0, 64)) << path;
    EXPECT_EQ(r["base64"], sh("base64 -w0 " + quote(tree / path))) << path;
  }
}

TEST(FileEdits, RandomSequenceMatchesGit) {
  FileFixture f([](const std::filesystem::path& r) {
    write_file(r / "top.txt", "hello world\nhello again\n");
    write_file(r / "d0/f0", "zero\n");
    write_file(r / "d0/e/f1", "one\n");
  });
  std::filesystem::path tree = f.dir.path() / "tree";
  // The linked work tree starts at the commit the workspace was made from and has its own index,
  // so staging in it leaves the index of f.repo alone.
  sh(git(f.repo) + "worktree add -q --detach " + quote(tree) + " HEAD");
  // The generator's output is fixed by the standard, so a failure repeats from the seed and step
  // in its message. Adding or removing one rng() draw changes the steps that follow it.
  const std::uint64_t seed = 5;
  std::mt19937_64 rng(seed);
  // Files live only at these paths and never at a directory's name, so no edit conflicts.
  std::vector<std::string> pool = {"top.txt", "t1", "t2", "d0/f0", "d0/f2", "d0/e/f1", "d0/e/f3", "d1/f0", "d1/x y"};
  // Gives 0 to 299 bytes. About one in four contents is raw bytes; the others use four characters,
  // so a byte picked for replacing tends to occur many times.
  auto random_content = [&] {
    std::string s;
    std::size_t n = rng() % 300;
    bool binary = rng() % 4 == 0;
    for (std::size_t i = 0; i < n; ++i) s.push_back(binary ? static_cast<char>(rng()) : "ab \n"[rng() % 4]);
    return s;
  };
  // Reads the disk on each call and keeps the order of the pool, so an index drawn from rng()
  // picks the same file in a repeated run.
  auto existing = [&] {
    std::vector<std::string> out;
    for (const auto& p : pool)
      if (std::filesystem::exists(tree / p)) out.push_back(p);
    return out;
  };
  // Changes the work tree alone; the engine's half is the call at the end of the step. The owner's
  // execute bit is set or cleared explicitly because overwriting a file keeps its old permissions,
  // and git derives 100755 or 100644 from that bit.
  auto write_both = [&](const std::string& path, const std::string& content, bool exec) {
    write_file(tree / path, content);
    std::filesystem::permissions(tree / path, std::filesystem::perms::owner_exec,
                                 exec ? std::filesystem::perm_options::add : std::filesystem::perm_options::remove);
  };
  // Returns a character pointer, which is why callers wrap it in std::string before comparing: ==
  // on two pointers would compare addresses.
  auto mode_of = [&](const std::string& path) {
    return (std::filesystem::status(tree / path).permissions() & std::filesystem::perms::owner_exec) !=
                   std::filesystem::perms::none
               ? "100755"
               : "100644";
  };
  // An unset variable counts as 1, and text that is no number parses as 0 and is raised to 1, so
  // at least 30 steps run. A scale of 4 gives 120.
  const int steps = 30 * static_cast<int>(std::max<std::uint64_t>(1, std::getenv("TRELM_TEST_SCALE")
                                                                           ? std::strtoull(std::getenv("TRELM_TEST_SCALE"), nullptr, 10)
                                                                           : 1));
  // Each branch changes the tree and fills the arguments before the shared call. Every "continue"
  // that skips a step comes before its first change to the tree; skipping later would leave the
  // two sides different for good.
  for (int step = 0; step < steps; ++step) {
    std::vector<std::string> have = existing();
    const int kind = static_cast<int>(rng() % 6);
    // The head is read anew in each step, since the previous successful edit has replaced it.
    json args = {{"workspace", "w"}, {"expected_revision", f.head()}};
    std::string op;
    // With no file left, the other branches that draw from the list would compute a remainder by
    // zero, so an empty tree forces a write.
    if (kind == 0 || have.empty()) {
      op = "files_write";
      std::string path = pool[rng() % pool.size()];
      std::string content = random_content();
      bool exec = rng() % 3 == 0;
      args["path"] = path;
      // A JSON string has to be UTF-8, so other bytes go as base64. About half of the valid
      // contents take that way too, which exercises both arguments.
      if (rng() % 2 == 0 && utf8_error_text(content) == std::nullopt)
        args["content"] = content;
      else
        args["base64"] = base64_encode(std::string_view(content));
      args["mode"] = exec ? "100755" : "100644";
      write_both(path, content, exec);
    } else if (kind == 1) {
      op = "files_replace";
      std::string path = have[rng() % have.size()];
      std::string text = slurp(tree / path);
      // An empty text has no byte to pick, and files_replace refuses text that is not UTF-8.
      if (text.empty() || utf8_error_text(text)) continue;
      std::string before = text.substr(rng() % text.size(), 1);
      // The longer replacement contains the searched byte itself, so searching inserted text again
      // would give a different result. The empty one tests plain removal.
      std::string after = rng() % 2 ? "<<" + before + ">>" : "";
      std::uint64_t found = 0;
      std::string updated = replace_all_occurrences(text, before, after, found);
      // The count found while building the expected text is sent along, because the operation
      // refuses any other number of matches.
      args.update({{"path", path}, {"before", before}, {"after", after}, {"occurrences", found}});
      // No mode is sent, so the engine is expected to keep the file's old one; the tree must do
      // the same.
      bool exec = std::string(mode_of(path)) == "100755";
      write_both(path, updated, exec);
    } else if (kind == 2) {
      op = "files_apply_patch";
      json edits = json::array();
      std::set<std::string> used;
      for (int i = 0; i < 3; ++i) {
        std::string path = pool[rng() % pool.size()];
        // A path may occur once in a patch, so a repeated draw is dropped and the patch can have
        // fewer than three edits.
        if (!used.insert(path).second) continue;
        if (std::filesystem::exists(tree / path) && rng() % 2) {
          edits.push_back({{"path", path}, {"delete", true}});
          std::filesystem::remove(tree / path);
        } else {
          std::string content(rng() % 50, 'p');
          edits.push_back({{"path", path}, {"content", content}});
          // The old mode is read while the arguments are evaluated, before the file is rewritten.
          // An edit without a mode keeps it, and a new file gets 100644.
          write_both(path, content, std::filesystem::exists(tree / path) && std::string(mode_of(path)) == "100755");
        }
      }
      args["edits"] = edits;
    } else if (kind == 3) {
      op = "files_delete";
      // Half of the draws name an existing file, a quarter "d0" and a quarter "d0/e".
      std::string path = rng() % 2 ? have[rng() % have.size()] : (rng() % 2 ? "d0" : "d0/e");
      // A directory counts only while a file lies below it (git leaves empty ones behind).
      bool holds_file = std::any_of(have.begin(), have.end(), [&](const std::string& p) {
        return p == path || p.starts_with(path + "/");
      });
      // The engine answers "path not found" for a directory without files, even where the work
      // tree still has the empty directory.
      if (!holds_file) continue;
      args.update({{"path", path}, {"recursive", true}});
      std::filesystem::remove_all(tree / path);
    } else {
      op = kind == 4 ? "files_copy" : "files_rename";
      std::string from = have[rng() % have.size()];
      std::string to = pool[rng() % pool.size()];
      // An existing destination is refused by the engine. This also covers a source equal to its
      // destination.
      if (std::filesystem::exists(tree / to)) continue;
      args.update({{"path", from}, {"destination", to}});
      std::filesystem::create_directories((tree / to).parent_path());
      // The copy carries the permissions along, so the execute bit follows the file as the mode
      // does in the engine. A rename is this copy followed by removing the source.
      std::filesystem::copy_file(tree / from, tree / to);
      if (op == "files_rename") std::filesystem::remove(tree / from);
    }
    // Empty directories left behind on the git side do not matter: git lists files only.
    auto r = f.call(op, args);
    // Stops the whole test: the tree already holds the change, so after a refused call later
    // comparisons would say nothing useful.
    ASSERT_TRUE(r) << "seed " << seed << " step " << step << " " << op << " " << args.dump() << ": "
                   << message_of(r);
    EXPECT_EQ((*r)["revision"], f.head());
    // Compares after steps 9, 19, 29 and so on. A skipped step also skips its comparison, which
    // the one after the loop makes up for.
    if (step % 10 == 9) compare_with_git(f, tree);
  }
  compare_with_git(f, tree);
}

// ---------------------------------------------------------------- behaviour

TEST(FileEdits, ReplaceRules) {
  FileFixture f(small_repo);
  // Takes the current head for each call, so successful replacements in between do not make later
  // ones stale.
  auto replace = [&](const std::string& path, const json& more) {
    json a = {{"workspace", "w"}, {"expected_revision", f.head()}, {"path", path}};
    a.update(more);
    return error_of(f, "files_replace", a);
  };
  // The text form leaves out the final line ending: a file holding "2 2\n" comes back as "2 2".
  auto content = [&](const std::string& path) {
    return f.ok("files_read", {{"workspace", "w"}, {"path", path}})["content"].get<std::string>();
  };
  // Without "occurrences" exactly one match is expected, and "xxx" holds three.
  EXPECT_EQ(replace("xs", {{"before", "x"}, {"after", "y"}}), "replacement expected 1 matches, found 3");
  // Matches do not overlap: "xx" is found at index 0, the search goes on at index 2, and the
  // single x left there is no match.
  EXPECT_EQ(replace("xs", {{"before", "xx"}, {"after", "y"}, {"occurrences", 2}}),
            "replacement expected 2 matches, found 1");
  // Finding nothing is an error even when zero matches were asked for.
  EXPECT_EQ(replace("xs", {{"before", "q"}, {"after", "y"}, {"occurrences", 0}}),
            "replacement expected 0 matches, found 0");
  EXPECT_EQ(replace("xs", {{"before", "x"}, {"occurrences", 3}}), "missing string argument: after");
  // A negative count is not taken as a number of matches; the default of 1 applies, as the message
  // shows.
  EXPECT_EQ(replace("xs", {{"before", "x"}, {"occurrences", -3}, {"after", "y"}}),
            "replacement expected 1 matches, found 3");
  // The byte "a" occurs once in this file, so the count would fit; the error shows that the text
  // must be UTF-8 first.
  EXPECT_EQ(replace("bad", {{"before", "a"}, {"after", "b"}}), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(replace("bad2", {{"before", "a"}, {"after", "b"}}), "invalid utf-8 sequence of 1 bytes from index 2");
  // The refused calls above left "xxx" as it was. The leftmost pair is replaced, giving "yx" and
  // not "xy".
  EXPECT_EQ(replace("xs", {{"before", "xx"}, {"after", "y"}}).substr(0, 3), "ok:");
  EXPECT_EQ(content("xs"), "yx");
  EXPECT_EQ(replace("a", {{"before", "x"}, {"after", "xx"}}).substr(0, 3), "ok:");
  EXPECT_EQ(content("a"), "xx");  // inserted text is not searched again
  EXPECT_EQ(replace("dir/sub/two.txt", {{"before", "two"}, {"after", "2"}, {"occurrences", 2}}).substr(0, 3), "ok:");
  EXPECT_EQ(content("dir/sub/two.txt"), "2 2");
}

// The index is where the faulty sequence starts, and the byte count is how much of it was still a
// possible character. In e2 82 78 the first two bytes fit and the third breaks them, so 2 bytes
// are reported. In ed a0 80 the second byte would lead to a surrogate, so 1 is reported.
// "Incomplete" is used when the text ends while the sequence could still go on, as with f0 9f 98.
TEST(FileEdits, Utf8ErrorTexts) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The strings are built from plain literals, so a case with a NUL byte would end there and need
  // an explicit length.
  const Case cases[] = {
      {"ok", ""},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf5", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 2"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
      {"\xf0\x9f\x98\x80\xc3\xa9", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_error_text(c.bytes).value_or(""), c.error) << c.bytes;
}

TEST(FileEdits, BadInputLeavesEverything) {
  FileFixture f(small_repo);
  const std::string head = f.head();
  // Counts the records of the whole database, so something stored before a late failure shows up
  // even if the head never moved.
  const std::size_t records = f.record_count();
  struct Bad {
    std::string op;
    json args;
    std::string error;
  };
  // One revision serves the whole table because no case may commit; a case that did would make
  // those after it fail as stale.
  const std::string E = head;
  auto ws = [&](json a) {
    a["workspace"] = "w";
    return a;
  };
  // Several rows fix how odd input is read: a content that is a number counts as absent,
  // "recursive" must be true and not the text "true", and "di" does not match "dir" because paths
  // match by whole names. Writing "mod" without a mode fails since its gitlink mode is not allowed
  // for a file. In the patches that begin with a good edit to "n1", the later bad edit must undo
  // the whole patch.
  const std::vector<Bad> bad = {
      {"files_write", ws({{"path", "n"}, {"content", "c"}}), "missing string argument: expected_revision"},
      {"files_write", ws({{"expected_revision", E}, {"content", "c"}}), "missing string argument: path"},
      {"files_write", ws({{"expected_revision", E}, {"path", "n"}}), "provide exactly one of content or base64"},
      {"files_write", ws({{"expected_revision", E}, {"path", "n"}, {"content", "c"}, {"base64", "Yw=="}}),
       "provide exactly one of content or base64"},
      {"files_write", ws({{"expected_revision", E}, {"path", "n"}, {"content", 5}}),
       "provide exactly one of content or base64"},
      {"files_write", ws({{"expected_revision", E}, {"path", "n"}, {"base64", "Yw="}}), "Invalid padding"},
      {"files_write", ws({{"expected_revision", E}, {"path", "n"}, {"content", "c"}, {"mode", "040000"}}),
       "invalid file mode"},
      {"files_write", ws({{"expected_revision", E}, {"path", "mod"}, {"content", "c"}}), "invalid file mode"},
      {"files_write", ws({{"expected_revision", E}, {"path", "a/b"}, {"content", "c"}}), "file/directory conflict: a"},
      {"files_write", ws({{"expected_revision", E}, {"path", "dir"}, {"content", "c"}}),
       "file/directory conflict: dir"},
      {"files_write", ws({{"expected_revision", E}, {"path", ".git/x"}, {"content", "c"}}),
       message_of(validate_relative_path(".git/x"))},
      {"files_write", ws({{"expected_revision", "stale"}, {"path", "n"}, {"content", "c"}}),
       "revision conflict: expected stale, current " + head},
      {"files_replace", ws({{"expected_revision", E}, {"path", "nope"}, {"before", "x"}, {"after", "y"}}),
       "file not found"},
      {"files_replace", ws({{"expected_revision", E}, {"path", "a"}, {"before", ""}, {"after", "y"}}),
       "before must not be empty"},
      {"files_replace", ws({{"expected_revision", E}, {"path", "a"}, {"after", "y"}}),
       "missing string argument: before"},
      {"files_apply_patch", ws({{"expected_revision", E}, {"edits", "x"}}), "edits must be an array"},
      {"files_apply_patch", ws({{"expected_revision", E}}), "edits must be an array"},
      {"files_apply_patch", ws({{"expected_revision", E}, {"edits", json::array({7})}}),
       "missing string argument: path"},
      {"files_apply_patch",
       ws({{"expected_revision", E},
           {"edits", json::array({{{"path", "n"}, {"content", "1"}}, {{"path", "n"}, {"delete", true}}})}}),
       "duplicate patch path"},
      {"files_apply_patch",
       ws({{"expected_revision", E},
           {"edits", json::array({{{"path", "n1"}, {"content", "new"}}, {{"path", "nope"}, {"delete", true}}})}}),
       "file not found: nope"},
      {"files_apply_patch",
       ws({{"expected_revision", E},
           {"edits", json::array({{{"path", "n1"}, {"content", "new"}}, {{"path", "n2"}, {"base64", "!"}}})}}),
       "Invalid symbol 33, offset 0."},
      {"files_apply_patch",
       ws({{"expected_revision", E},
           {"edits", json::array({{{"path", "n1"}, {"content", "new"}}, {{"path", "a/x"}, {"content", "c"}}})}}),
       "file/directory conflict: a"},
      {"files_delete", ws({{"expected_revision", E}, {"path", "dir"}}), "path not found"},
      {"files_delete", ws({{"expected_revision", E}, {"path", "dir"}, {"recursive", "true"}}), "path not found"},
      {"files_delete", ws({{"expected_revision", E}, {"path", "di"}, {"recursive", true}}), "path not found"},
      {"files_copy", ws({{"expected_revision", E}, {"path", "dir"}, {"destination", "z"}}), "source file not found"},
      {"files_copy", ws({{"expected_revision", E}, {"path", "a"}, {"destination", "xs"}}),
       "destination already exists"},
      {"files_copy", ws({{"expected_revision", E}, {"path", "a"}, {"destination", "dir"}}),
       "file/directory conflict: dir"},
      {"files_copy", ws({{"expected_revision", E}, {"path", "a"}}), "missing string argument: destination"},
      {"files_rename", ws({{"expected_revision", E}, {"path", "a"}, {"destination", "a"}}),
       "destination already exists"},
      {"files_rename", ws({{"expected_revision", E}, {"path", "zz"}, {"destination", "y"}}), "source file not found"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(error_of(f, b.op, b.args), b.error) << b.op << " " << b.args.dump();
    EXPECT_EQ(f.head(), head);
    EXPECT_EQ(f.record_count(), records) << b.op << " " << b.args.dump();
  }
}

// A patch whose arguments are handed over (the daemon's path, which lets go of each edit as it
// reads it) commits exactly what the same patch read from borrowed arguments commits, and fails
// with the same error at the same edit, storing nothing.
TEST(FileEdits, HandedOverPatchCommitsTheSameAsABorrowedOne) {
  // Going through array_t always gives a JSON array, also for an empty list, where bare braces
  // would not.
  const auto edits = [](std::initializer_list<json> list) { return json(json::array_t(list)); };
  // The first two patches commit; the rest fail at a later edit, after at least one good one. The
  // fourth has a bad base64 text and then a repeated path, so both ways of reading must stop at
  // the same fault.
  const std::vector<json> patches = {
      // The same content at three paths (one blob), a deletion, a mode, base64 and nested paths.
      edits({{{"path", "n/1.txt"}, {"content", "same\n"}},
             {{"path", "n/2.txt"}, {"content", "same\n"}},
             {{"path", "xs"}, {"delete", true}},
             {{"path", "run.sh"}, {"content", "#!/bin/sh\n"}, {"mode", "100755"}},
             {{"path", "bin"}, {"base64", "AAEC/w=="}},
             {{"path", "a"}, {"content", "same\n"}},
             {{"path", "dir/sub/three.txt"}, {"content", std::string(70000, 'z')}}}),
      edits({}),
      edits({{{"path", "n"}, {"content", "1"}}, {{"path", "m"}, {"content", "2"}}, {{"path", "n"}, {"delete", true}}}),
      edits({{{"path", "n1"}, {"content", "new"}}, {{"path", "n2"}, {"base64", "!"}}, {{"path", "n1"}}}),
      edits({{{"path", "n1"}, {"content", "new"}}, {{"path", "a/x"}, {"content", "c"}}}),
      edits({{{"path", "n1"}, {"content", "new"}}, {{"content", "no path"}}}),
      edits({{{"path", "n1"}, {"content", "new"}}, {{"path", "n3"}, {"content", "x"}, {"base64", "eA=="}}}),
  };
  for (const json& patch : patches) {
    // The trace is cut to 200 characters because one patch carries a 70000-byte content.
    SCOPED_TRACE(patch.dump().substr(0, 200));
    FileFixture borrowed(small_repo), owned(small_repo);
    const std::size_t records = borrowed.record_count();
    const json arguments = {{"workspace", "w"}, {"expected_revision", borrowed.head()}, {"edits", patch}};
    auto a = borrowed.engine->call("files_apply_patch", arguments);
    // The arguments are copied for the second engine, which may take its copy apart; nothing reads
    // that copy after the move.
    json handed = arguments;
    // Each engine is given its own head, so the comparison does not depend on both having the same
    // revision id.
    handed["expected_revision"] = owned.head();
    auto b = owned.engine->call("files_apply_patch", std::move(handed));
    ASSERT_EQ(message_of(a), message_of(b));
    // The messages are equal here, so a failure on one side is a failure on both. The count taken
    // from the borrowed side serves for the other, as both fixtures were built alike.
    if (!a) {
      EXPECT_EQ(owned.record_count(), records);
      continue;
    }
    auto left = borrowed.engine->load_revision(borrowed.head());
    auto right = owned.engine->load_revision(owned.head());
    ASSERT_TRUE(left && right);
    EXPECT_EQ(left->changes, right->changes);
    EXPECT_EQ(left->message, right->message);
    // Compares the records under this prefix themselves; the next check compares the number of
    // records under any prefix.
    EXPECT_EQ(*list_records(*borrowed.engine->database, "b/"), *list_records(*owned.engine->database, "b/"));
    EXPECT_EQ(owned.record_count(), borrowed.record_count());
    for (const auto& [path, entry] : right->changes) {
      // An empty entry is a deletion, so there is no file to read.
      if (!entry) continue;
      json read = {{"workspace", "w"}, {"path", path}, {"binary", true}};
      json left_file = borrowed.ok("files_read", read), right_file = owned.ok("files_read", read);
      // The answers name the head they were read at, which belongs to each engine; what remains
      // must be equal.
      left_file.erase("revision");
      right_file.erase("revision");
      EXPECT_EQ(left_file, right_file) << path;
    }
  }
}

TEST(FileEdits, CommitsOneRevisionEach) {
  FileFixture f(small_repo);
  // A failed load is reported and an empty revision returned, so the checks that follow fail
  // normally instead of reading a missing value.
  auto revision = [&](const std::string& id) {
    auto r = f.engine->load_revision(id);
    EXPECT_TRUE(r);
    return r ? *r : Revision{};
  };
  // Kept until the end of the test, where it serves as the stale revision.
  std::string before = f.head();
  // A patch without edits still commits: the head moves to a revision whose parent is the old head
  // and whose changes are empty.
  json r = f.ok("files_apply_patch", {{"workspace", "w"}, {"expected_revision", before}, {"edits", json::array()}});
  EXPECT_EQ(r, (json{{"revision", f.head()}, {"workspace", "w"}}));
  Revision empty = revision(f.head());
  EXPECT_EQ(empty.message, "files_apply_patch");
  EXPECT_EQ(empty.parent, before);
  EXPECT_TRUE(empty.changes.empty());

  // The explicit mode lets a file replace the gitlink, which is refused without one. A message
  // that is not a string is ignored, and the operation's name is used.
  f.ok("files_write", {{"workspace", "w"}, {"expected_revision", f.head()}, {"path", "mod"}, {"content", "m"},
                       {"mode", "100644"}, {"message", 5}});
  EXPECT_EQ(revision(f.head()).message, "files_write");
  // Equal content written twice in one patch is stored once.
  std::size_t records = f.record_count();
  f.ok("files_apply_patch",
       {{"workspace", "w"},
        {"expected_revision", f.head()},
        {"message", "two"},
        {"edits", json::array({{{"path", "p1"}, {"content", "same"}}, {{"path", "p2"}, {"base64", "c2FtZQ=="}},
                               {{"path", "a"}, {"delete", true}}})}});
  EXPECT_EQ(f.record_count(), records + 2);  // one revision, one blob
  Revision patch = revision(f.head());
  EXPECT_EQ(patch.message, "two");
  // Must hold before the lookups below, since at() throws for a path that is not there.
  ASSERT_EQ(patch.changes.size(), 3u);
  EXPECT_FALSE(patch.changes.at("a").has_value());
  EXPECT_EQ(patch.changes.at("p1"), patch.changes.at("p2"));

  // Rename keeps the entry as it was (a Git-stored file stays in Git) and adds no blob.
  records = f.record_count();
  // Read before the rename, because afterwards the old path has no entry to compare with.
  json stat = f.ok("files_stat", {{"workspace", "w"}, {"path", "dir/one.txt"}});
  f.ok("files_rename", {{"workspace", "w"}, {"expected_revision", f.head()}, {"path", "dir/one.txt"},
                        {"destination", "moved/one.txt"}});
  // The one added record is the revision itself.
  EXPECT_EQ(f.record_count(), records + 1);
  json moved = f.ok("files_stat", {{"workspace", "w"}, {"path", "moved/one.txt"}})["entries"][0];
  EXPECT_EQ(moved["object"], stat["entries"][0]["object"]);
  EXPECT_EQ(moved["source"], "git");

  // Recursive delete takes the file of exactly that name too.
  f.ok("files_write", {{"workspace", "w"}, {"expected_revision", f.head()}, {"path", "dirx"}, {"content", "c"}});
  f.ok("files_delete", {{"workspace", "w"}, {"expected_revision", f.head()}, {"path", "dir"}, {"recursive", true}});
  EXPECT_EQ(f.ok("files_list", {{"workspace", "w"}, {"path", "dir"}})["total"], 0);
  // "dirx" begins with the same letters but does not lie below "dir", so the recursive delete must
  // leave it.
  EXPECT_EQ(f.ok("files_list", {{"workspace", "w"}, {"path", "dirx"}})["total"], 1);

  // A stale expected revision fails; the same call with the head succeeds.
  std::string stale = before;
  json write = {{"workspace", "w"}, {"expected_revision", stale}, {"path", "n"}, {"content", "c"}};
  EXPECT_EQ(error_of(f, "files_write", write), "revision conflict: expected " + stale + ", current " + f.head());
  // Nothing but the expected revision changes between the two calls, so the success shows it was
  // the sole reason for the refusal.
  write["expected_revision"] = f.head();
  f.ok("files_write", write);
}

}  // namespace
}  // namespace trelm::file_test
