/*
 * Drives the directory layer against real files in a fresh temporary directory and compares
 * results, error texts and what is left on disk. The fixture lays out a root tree beside an
 * outside directory holding one secret, so a followed link shows up as a changed secret or an
 * extra outside name. It also flips a process-wide switch between two ways of walking a path, set
 * before a test opens its root and put back afterwards. Checks that depend on file modes run in a
 * forked child without root's privileges, which sends its verdict back through a pipe as text,
 * empty for success.
 */
#include "platform/tree_fs.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace trelm::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty text, not an error. The stream follows links, so a
// test that cares whether a name is a link must ask that separately.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates missing parents and truncates an existing file. The mode is left to the process umask.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// mkdtemp fills in the X characters inside the string itself, so the pattern has to be a writable
// variable. Failure gives an empty text, which callers must check before using the path.
std::string make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "trelm-tree-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

// Cleans up in two passes: first the layer's own removal, which copes with paths too long for a
// path-based call, then a plain walk for whatever is still there. Failures are ignored, so cleanup
// does not change a test's result.
void remove_all_forcefully(const fs::path& p) {
  std::error_code ec;
  if (auto parent = TreeDir::open(p.parent_path().string())) (void)parent->remove_tree(p.filename().string(), {});
  for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Both is_directory and chmod follow links, so without the link check a link to a directory
    // would change the mode of its target. The chmod comes before the increment, which is the step
    // that enters the directory.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(p.c_str(), 0700);
  fs::remove_all(p, ec);
}

// Runs `body` in a child process without the privileges that let root ignore modes; the body
// answers an empty text on success, else what went wrong.
std::string run_unprivileged(const std::function<std::string(const std::string& dir)>& body) {
  // The child writes its answer to this pipe and the parent reads it to the end. A plain exit code
  // could not carry the text of the problem.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  // The child leaves through _exit on each of its paths, so it does not go on to run the parent's
  // remaining tests or its exit handlers.
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // Groups go first and the user id last, because a process that has given up root may no longer
    // change its groups. Setting the real, effective and saved ids together leaves no saved id to
    // return to root with.
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0) {
        // The text starts with SKIP so that the caller can tell a machine that forbids this from a
        // failed check. The size leaves out the terminating zero.
        const char msg[] = "SKIP: cannot drop privileges here";
        (void)!::write(pipe_fds[1], msg, sizeof msg - 1);
        ::_exit(1);
      }
    }
    std::string dir = make_temp_dir();
    if (dir.empty()) {  // a temporary directory of root's own: the shared one instead
      std::string pattern = "/tmp/trelm-tree-XXXXXX";
      if (::mkdtemp(pattern.data())) dir = pattern;
    }
    // The body runs only when there is a directory to give it. Its answer is kept in a string so
    // that the directory can be removed before the answer is sent.
    std::string problem = dir.empty() ? "cannot make a directory" : body(dir);
    remove_all_forcefully(dir);
    (void)!::write(pipe_fds[1], problem.data(), problem.size());
    ::_exit(problem.empty() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  // The parent's copy of the write end must be closed by now, or the reads below would never see
  // the end of the pipe. Reading before waitpid also keeps a child with a long answer from
  // blocking on a full pipe while the parent waits for it.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Not having exited normally means a signal ended the child, for instance the abort after an
  // uncaught exception. Any text it sent is then dropped in favour of this one.
  if (!WIFEXITED(status)) return "unprivileged child crashed";
  // A child that exits with 1 after sending a text is reported by that text; the exit code decides
  // only when nothing arrived.
  if (WEXITSTATUS(status) != 0 && out.empty()) return "unprivileged child failed";
  return out;
}

// Every test runs with the single-call walk and with the name-by-name walk.
class TreeFsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The parameter is true for the openat2 walk and false for the walk by component. It is set
    // before any directory is opened, so the whole test uses one walk.
    detail::set_tree_walk_uses_openat2(GetParam());
    base_ = make_temp_dir();
    ASSERT_FALSE(base_.empty());
    // The two directories are siblings, so a link from root to outside truly leaves the tree the
    // tests open.
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    put(outside_ / "secret", "SECRET");
  }
  void TearDown() override {
    // The switch outlives the fixture, so it is put back for later tests, and before the cleanup
    // below, which walks the tree through the layer too.
    detail::set_tree_walk_uses_openat2(true);
    remove_all_forcefully(base_);
  }
  TreeDir open_root() {
    auto dir = TreeDir::open(root_.string());
    EXPECT_TRUE(dir) << dir.error().to_string();
    return std::move(*dir);
  }
  // Directory iteration has no fixed order, so the names are sorted to allow an exact comparison.
  // The walk is recursive, so a file created deeper down outside would be listed as well.
  std::vector<std::string> outside_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside_)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path base_, root_, outside_;
};

TEST_P(TreeFsTest, WriteGivesModeByEntryAndReadsBack) {
  // This umask would cut modes passed at creation: 0755 would become 0700 and 0644 would become
  // 0600. The checks below expect the full modes, so write_file must not let the umask decide. The
  // old value is restored as soon as the writes are done.
  mode_t old_umask = ::umask(077);
  TreeDir root = open_root();
  ASSERT_TRUE(root.write_file("bin/run.sh", "#!/bin/sh\n", {.executable = true}));
  ASSERT_TRUE(root.write_file("a/b/c.txt", "hello", {.executable = false, .sync = true}));
  ::umask(old_umask);

  EXPECT_EQ(fs::status(root_ / "bin/run.sh").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(root_ / "a/b/c.txt").permissions(), fs::perms(0644));

  auto read = root.read_file("bin/run.sh", 100);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->outcome, TreeFileRead::Outcome::regular);
  EXPECT_EQ(read->bytes, "#!/bin/sh\n");
  EXPECT_TRUE(read->executable);

  // Replacing keeps no trace of the temporary file and takes the new mode.
  ASSERT_TRUE(root.write_file("bin/run.sh", "new", {.executable = false}));
  EXPECT_EQ(slurp(root_ / "bin/run.sh"), "new");
  EXPECT_EQ(fs::status(root_ / "bin/run.sh").permissions(), fs::perms(0644));
  // Only the direct children are expected, and the vector is compared unsorted, so the order of
  // the names is part of the check.
  auto names = root.list_names();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "bin"}));
  for (const auto& e : fs::recursive_directory_iterator(root_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".trelm-tmp-")) << e.path();

  // A file left in place gets its mode fixed on the descriptor that checked it.
  auto fixed = root.set_file_mode("a/b/c.txt", true);
  ASSERT_TRUE(fixed && *fixed);
  EXPECT_EQ(fs::status(root_ / "a/b/c.txt").permissions(), fs::perms(0755));
  // A directory is no error here: the call succeeds and answers false, meaning no file mode was
  // set.
  auto none = root.set_file_mode("a/b", true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_P(TreeFsTest, CreateNewWritesInPlaceAndNeverReplaces) {
  put(root_ / "taken", "theirs");
  fs::create_symlink(outside_ / "secret", root_ / "link");
  // The target does not exist, so an ordinary creating open through this link would make a new
  // file outside the root.
  fs::create_symlink(outside_ / "absent", root_ / "dangling");
  TreeDir root = open_root();
  const WriteOptions create_new{.executable = true, .create_new = true};

  ASSERT_TRUE(root.write_file("new/file.sh", "#!/bin/sh\n", create_new));
  EXPECT_EQ(slurp(root_ / "new/file.sh"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(root_ / "new/file.sh").permissions(), fs::perms(0755));

  // Whatever already has the name stays as it was: a file, a link, a link to nothing.
  for (const char* name : {"taken", "link", "dangling"}) {
    auto refused = root.write_file(name, "mine", create_new);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().to_string(), "File exists") << name;
  }
  EXPECT_EQ(slurp(root_ / "taken"), "theirs");
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));
  EXPECT_TRUE(fs::is_symlink(root_ / "dangling"));
  // Had the write followed the dangling link, outside/absent would be a second name in this list.
  EXPECT_EQ(outside_names(), (std::vector<std::string>{(outside_ / "secret").string()}));
  EXPECT_EQ(slurp(outside_ / "secret"), "SECRET");
  for (const auto& e : fs::recursive_directory_iterator(root_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".trelm-tmp-")) << e.path();
}

TEST_P(TreeFsTest, ReadOutcomesForEveryKind) {
  put(root_ / "file", "0123456789");
  put(root_ / "empty", "");
  fs::create_directories(root_ / "dir");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
  fs::create_symlink(outside_ / "secret", root_ / "link");
  fs::create_symlink(outside_, root_ / "dirlink");
  TreeDir root = open_root();

  // One row gives the path and read limit, then the expected result. The kind in rows with a
  // missing outcome is a filler and is not compared.
  struct Case {
    std::string path;
    std::uint64_t max;
    TreeFileRead::Outcome outcome;
    TreeEntryKind kind;
    std::string bytes;
    bool exceeds;
  };
  using O = TreeFileRead::Outcome;
  using K = TreeEntryKind;
  // One byte beyond the limit is enough to tell that more follows. The ten-byte file fits a limit
  // of 10, so exceeds is false; a limit of 4 gives the five bytes "01234" and true; a limit of 0
  // still gives "0". The empty file with limit 0 has no extra byte, so it does not exceed.
  std::vector<Case> cases = {
      {"file", 10, O::regular, K::regular, "0123456789", false},
      {"file", 4, O::regular, K::regular, "01234", true},  // at most max + 1 bytes
      {"file", 0, O::regular, K::regular, "0", true},
      {"empty", 0, O::regular, K::regular, "", false},
      {"missing", 10, O::missing, K::other, "", false},
      {"file/below", 10, O::missing, K::other, "", false},  // below a file: nothing there
      {"dir", 10, O::not_regular, K::directory, "", false},
      {"fifo", 10, O::not_regular, K::other, "", false},  // never opened, never blocks
      {"link", 10, O::not_regular, K::symlink, "", false},
  };
  for (const Case& c : cases) {
    auto read = root.read_file(c.path, c.max);
    ASSERT_TRUE(read) << c.path << ": " << read.error().to_string();
    EXPECT_EQ(read->outcome, c.outcome) << c.path;
    if (c.outcome != O::missing) {
      EXPECT_EQ(read->kind, c.kind) << c.path;
    }
    EXPECT_EQ(read->bytes, c.bytes) << c.path;
    EXPECT_EQ(read->exceeds, c.exceeds) << c.path;
  }

  // A link at an ancestor is an error naming the link, never "nothing there".
  for (std::string path : {"dirlink/secret", "dirlink/missing"}) {
    // One of these names exists behind the link and the other does not. Getting the same error for
    // both shows that the answer does not depend on what lies beyond the link.
    auto read = root.read_file(path, 10);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().to_string(), "symlink in physical path: " + (root_ / "dirlink").string());
    auto info = root.info(path);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().to_string(), "symlink in physical path: " + (root_ / "dirlink").string());
  }

  // At the last component a link is described as itself, unlike a link on the way there.
  auto link_info = root.info("link");
  ASSERT_TRUE(link_info && link_info->has_value());
  EXPECT_EQ((*link_info)->kind, TreeEntryKind::symlink);
  // Two absent levels still give a successful empty answer, so callers can tell absence from
  // failure.
  auto missing = root.info("nothing/here");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// A stamp tells one file apart from what replaced it, and changes with its mode; a final link
// is stamped itself, a link on the way is an error, and nothing there is no stamp.
TEST_P(TreeFsTest, StampsFollowTheFileNotItsName) {
  put(root_ / "d/file", "0123456789");
  fs::create_symlink(outside_ / "secret", root_ / "link");
  fs::create_symlink(outside_, root_ / "dirlink");
  TreeDir root = open_root();
  // On failure this records the path and returns a default stamp, so the comparisons that follow
  // still run instead of reading an absent value.
  const auto stamp_of = [&](const std::string& path) {
    auto stamp = root.stamp(path);
    EXPECT_TRUE(stamp && stamp->has_value()) << path;
    return stamp && *stamp ? **stamp : FileStamp{};
  };
  struct stat st {};
  ASSERT_EQ(::lstat((root_ / "d/file").c_str(), &st), 0);
  const FileStamp first = stamp_of("d/file");
  EXPECT_EQ(first.device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(first.inode, static_cast<std::uint64_t>(st.st_ino));
  // The whole mode word is compared, file type bits included, which is what lets S_ISLNK work on a
  // stamp further down.
  EXPECT_EQ(first.mode, static_cast<std::uint32_t>(st.st_mode));
  EXPECT_EQ(first.size, 10u);
  // Seconds and nanoseconds are joined into one count: 2 seconds and 5 nanoseconds give
  // 2,000,000,005. The LL suffix keeps the product in at least 64 bits.
  EXPECT_EQ(first.modified_ns, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
  EXPECT_EQ(first.changed_ns, st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec);
  EXPECT_EQ(stamp_of("d/file"), first);

  ASSERT_EQ(::chmod((root_ / "d/file").c_str(), 0755), 0);
  const FileStamp chmodded = stamp_of("d/file");
  EXPECT_NE(chmodded.mode, first.mode);
  EXPECT_EQ(chmodded.inode, first.inode);
  // The replacement has the same ten bytes, so size and content cannot tell the files apart. Both
  // exist at once before the rename, so their inode numbers must differ; deleting and recreating
  // the file could have reused the old number.
  put(root_ / "d/other", "0123456789");
  fs::rename(root_ / "d/other", root_ / "d/file");
  EXPECT_NE(stamp_of("d/file").inode, first.inode);

  EXPECT_TRUE(S_ISLNK(stamp_of("link").mode));
  auto through = root.stamp("dirlink/secret");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().to_string(), "symlink in physical path: " + (root_ / "dirlink").string());
  // Absence is tried at the top, inside a directory and beneath a regular file, and none of them
  // may turn into an error.
  for (std::string path : {"missing", "d/missing", "d/file/below"}) {
    auto none = root.stamp(path);
    ASSERT_TRUE(none) << path;
    EXPECT_FALSE(none->has_value()) << path;
  }
}

TEST_P(TreeFsTest, WritesNeverGoThroughLinks) {
  fs::create_symlink(outside_ / "secret", root_ / "file");
  fs::create_symlink(outside_, root_ / "sub");
  TreeDir root = open_root();

  // A link at the file is replaced by the file; its target is untouched.
  ASSERT_TRUE(root.write_file("file", "mine", {}));
  // This check is needed beside the next one, since reading through a surviving link could show
  // "mine" as well.
  EXPECT_FALSE(fs::is_symlink(root_ / "file"));
  EXPECT_EQ(slurp(root_ / "file"), "mine");
  EXPECT_EQ(slurp(outside_ / "secret"), "SECRET");

  // A link at an ancestor stops the write.
  auto through = root.write_file("sub/new", "x", {});
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().to_string(), "symlink in physical path: " + (root_ / "sub").string());
  EXPECT_EQ(outside_names(), (std::vector<std::string>{(outside_ / "secret").string()}));

  // A directory in the way is an error and leaves no temporary file behind.
  fs::create_directories(root_ / "d/inner");
  auto onto_dir = root.write_file("d", "x", {});
  ASSERT_FALSE(onto_dir);
  // A temporary file left by the failed write would be listed here next to the three expected
  // names.
  auto names = root.list_names();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"d", "file", "sub"}));

  // Creating directories stops at a link too, and at a file.
  auto made = root.create_dirs("sub/x/y");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), "symlink in physical path: " + (root_ / "sub").string());
  ASSERT_FALSE(root.create_dirs("file/x"));

  // A new directory must be new; the layer's own creation refuses a link or anything else there.
  auto fresh = root.create_new_dir("fresh");
  // The result is an open handle on the new directory, and the file below is written through it
  // and not through the path.
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  ASSERT_TRUE(fresh->write_file("owner", "id", {}));
  EXPECT_EQ(slurp(root_ / "fresh/owner"), "id");
  for (std::string taken : {"fresh", "sub", "file"}) {
    auto again = root.create_new_dir(taken);
    ASSERT_FALSE(again) << taken;
    EXPECT_EQ(again.error().to_string(), "File exists") << taken;
  }
  // Here the link is an ancestor and not the final name. The next line makes sure the refusal came
  // before anything was created behind it.
  EXPECT_FALSE(root.create_new_dir("sub/inner"));
  EXPECT_FALSE(fs::exists(outside_ / "inner"));

  // Opening a root through a link names the link.
  auto via = TreeDir::open((root_ / "sub").string());
  ASSERT_FALSE(via);
  EXPECT_EQ(via.error().to_string(), "symlink in physical path: " + (root_ / "sub").string());
  auto absent = TreeDir::open_if_exists((root_ / "nope" / "deeper").string());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST_P(TreeFsTest, RemovalTable) {
  put(root_ / "f", "x");
  fs::create_directories(root_ / "d/e");
  fs::create_directories(root_ / "empty");
  fs::create_symlink(outside_ / "secret", root_ / "link");
  fs::create_symlink(outside_, root_ / "dirlink");
  TreeDir root = open_root();

  struct Case {
    std::string path;
    bool file;  // remove_file, else remove_empty_dir
    RemoveOutcome outcome;
  };
  using R = RemoveOutcome;
  // The rows share one tree and run from top to bottom, so their order matters. "f/below" is tried
  // while "f" is still a file, and "d" must be found non-empty before the last row removes "d/e".
  std::vector<Case> cases = {
      {"missing", true, R::missing},   {"f/below", true, R::missing}, {"d", true, R::kept_directory},
      {"link", true, R::removed},      {"f", true, R::removed},       {"d", false, R::kept_not_empty},
      {"empty", false, R::removed},    {"missing", false, R::missing}, {"dirlink", false, R::kept_not_directory},
      {"d/e", false, R::removed},
  };
  for (const Case& c : cases) {
    auto r = c.file ? root.remove_file(c.path) : root.remove_empty_dir(c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.outcome) << c.path << (c.file ? " file" : " dir");
  }
  EXPECT_EQ(slurp(outside_ / "secret"), "SECRET");
  // Unlike "f/below", which counts as missing, a path through a link must fail, because the file
  // behind it does exist.
  auto through = root.remove_file("dirlink/secret");
  ASSERT_FALSE(through);
  EXPECT_TRUE(fs::exists(outside_ / "secret"));
}

TEST_P(TreeFsTest, RemoveTreeChecksOwnerOnTheDirectoryItEmpties) {
  put(root_ / "lease/owner", "id-1");
  put(root_ / "lease/tree/a/b", "x");
  fs::create_symlink(outside_, root_ / "lease/tree/out");
  fs::create_symlink(outside_ / "secret", root_ / "lease/tree/a/s");
  ASSERT_EQ(::mkfifo((root_ / "lease/tree/pipe").c_str(), 0600), 0);
  TreeDir root = open_root();

  // Builds the check that remove_tree calls with the directory it has opened. The owner file is
  // read through that handle, so the answer belongs to the directory being emptied even if its
  // name changes hands. The returned lambda holds its own copy of the expected text.
  auto owner_is = [](std::string expected) {
    return [expected](const TreeDir& dir) -> Status {
      auto owner = dir.read_file("owner", 64);
      if (!owner) return std::unexpected(owner.error());
      if (owner->outcome != TreeFileRead::Outcome::regular || owner->bytes != expected)
        return fail("temporary ownership mismatch");
      return {};
    };
  };
  auto refused = root.remove_tree("lease", owner_is("id-2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "temporary ownership mismatch");
  // The refusal must come before the first deletion, so even the deepest file is still whole.
  EXPECT_EQ(slurp(root_ / "lease/tree/a/b"), "x");

  auto removed = root.remove_tree("lease", owner_is("id-1"));
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(*removed, RemoveOutcome::removed);
  EXPECT_FALSE(fs::exists(root_ / "lease"));
  // The removed tree held links to the outside directory and to the secret. Only the links
  // themselves may have gone.
  EXPECT_EQ(outside_names(), (std::vector<std::string>{(outside_ / "secret").string()}));
  EXPECT_EQ(slurp(outside_ / "secret"), "SECRET");

  // An empty callback means no ownership check. An absent tree is an outcome of its own, so
  // repeating a removal is no error.
  auto again = root.remove_tree("lease", {});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, RemoveOutcome::missing);

  // The directory to remove must itself be no link and no file.
  fs::create_symlink(outside_, root_ / "linked");
  auto link = root.remove_tree("linked", {});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().to_string(), "symlink in physical path: " + (root_ / "linked").string());
  put(root_ / "plain", "x");
  EXPECT_FALSE(root.remove_tree("plain", {}));
  EXPECT_TRUE(fs::exists(outside_ / "secret"));
}

TEST_P(TreeFsTest, ListTreeReportsKindsModesAndSizes) {
  put(root_ / "a/x.txt", "abc");
  put(root_ / "b", "");
  // This mode is set outright, while a/x.txt keeps what the umask gave it; the expected 644
  // therefore needs a usual umask such as 022.
  fs::permissions(root_ / "b", fs::perms(0755));
  fs::create_symlink(outside_, root_ / "a/out");
  ASSERT_EQ(::mkfifo((root_ / "a/fifo").c_str(), 0600), 0);
  TreeDir root = open_root();
  auto list = root.list_tree();
  ASSERT_TRUE(list) << list.error().to_string();
  std::vector<std::string> seen;
  for (const TreeEntry& e : *list) {
    std::string kind = e.info.kind == TreeEntryKind::regular     ? "f"
                       : e.info.kind == TreeEntryKind::directory ? "d"
                       : e.info.kind == TreeEntryKind::symlink   ? "l"
                                                                 : "o";
    // Turns an entry into one line of text. Mode and size are added for regular files only, so
    // "a/x.txt f 644 3" is a file with octal mode 644 and three bytes.
    std::string line = e.path + " " + kind;
    if (e.info.kind == TreeEntryKind::regular) line += fmt::format(" {:o} {}", e.info.mode, e.info.size);
    seen.push_back(line);
  }
  // A directory comes just before its contents and siblings are in name order. Nothing is listed
  // beneath a/out, so the link was not entered.
  EXPECT_EQ(seen, (std::vector<std::string>{"a d", "a/fifo o", "a/out l", "a/x.txt f 644 3", "b f 755 0"}));
}

TEST_P(TreeFsTest, VeryLongPathsAreWrittenReadListedAndRemoved) {
  // Two shapes: over 20,000 bytes in 80 long names (path arguments stay below 4,096 bytes), and
  // 300 levels of short names (deeper than the directories a walk holds open at once).
  struct Shape {
    size_t dirs;
    size_t name_bytes;
  };
  for (Shape shape : {Shape{80, 250}, Shape{300, 2}}) {
    SCOPED_TRACE(::testing::Message() << shape.dirs << " directories");
    std::vector<std::string> names;
    std::string path;
    for (size_t i = 0; i < shape.dirs; ++i) {
      std::string number = std::to_string(i);
      // Pads the number with d up to the wanted length but keeps at least one d. With 250 bytes, 7
      // becomes 249 d's and "7". With 2 bytes, 7 becomes "d7", while 123 becomes "d123" and is
      // longer than asked.
      names.push_back(std::string(shape.name_bytes - std::min(number.size(), shape.name_bytes - 1), 'd') + number);
      path += names.back() + "/";
    }
    path += "file.txt";
    if (shape.name_bytes > 100) {
      // Eighty names of 250 bytes with their slashes make 20,080 bytes, and file.txt brings the
      // path to 20,088.
      ASSERT_GE(path.size(), 20000u);
    }
    TreeDir root = open_root();
    ASSERT_TRUE(root.write_file(path, "deep", {.executable = true}));
    auto read = root.read_file(path, 10);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->bytes, "deep");
    EXPECT_TRUE(read->executable);
    auto info = root.info(path);
    ASSERT_TRUE(info && info->has_value());
    auto list = root.list_tree();
    ASSERT_TRUE(list) << list.error().to_string();
    // Each directory on the chain is an entry and the file adds one: 81 for the first shape and
    // 301 for the second. The root must be empty at the start of a round for this to hold.
    ASSERT_EQ(list->size(), shape.dirs + 1);
    EXPECT_EQ(list->back().path, path);

    // A link deep inside is found and named.
    std::string upper;
    // Joins the first three quarters of the names without a trailing slash: 60 of 80, or 225 of
    // 300. That directory is removed so that its name is free for the link.
    for (size_t i = 0; i < shape.dirs * 3 / 4; ++i) upper += (upper.empty() ? "" : "/") + names[i];
    auto removed_dir = root.remove_tree(upper, {});
    ASSERT_TRUE(removed_dir) << removed_dir.error().to_string();
    {
      // Too long for a path-based call: planted relative to its directory's descriptor.
      size_t slash = upper.rfind('/');
      auto parent = root.open_dir(upper.substr(0, slash));
      ASSERT_TRUE(parent && parent->has_value());
      ASSERT_EQ(::symlinkat(outside_.c_str(), (*parent)->fd(), upper.substr(slash + 1).c_str()), 0);
    }
    auto through = root.read_file(path, 10);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().to_string(), "symlink in physical path: " + (root_ / upper).string());
    // Takes away the link and not its target. The write after it then has to recreate the lost
    // part of the chain: 21 directories in the first shape and 76 in the second.
    ASSERT_TRUE(root.remove_file(upper));
    ASSERT_TRUE(root.write_file(path, "again", {}));
    auto removed = root.remove_tree(names[0], {});
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_EQ(*removed, RemoveOutcome::removed);
    auto left = root.list_names();
    ASSERT_TRUE(left);
    // Besides checking the removal, this leaves the root empty for the next shape.
    EXPECT_TRUE(left->empty());
    EXPECT_EQ(slurp(outside_ / "secret"), "SECRET");
  }
}

// A thread keeps swapping a file and a link to a secret (at the file, and at its directory)
// while the layer reads and writes there: the secret is never read, nothing lands outside.
TEST_P(TreeFsTest, FlippingFileAndLinkNeverReachesTheSecret) {
  put(root_ / "dir/file", "inside");
  TreeDir root = open_root();
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    fs::path file = root_ / "dir/file", dir = root_ / "dir", parked = root_ / "parked";
    std::error_code ec;
    // Even rounds swap the file for a link to the secret and back; odd rounds do the same with the
    // whole directory, parking the real one meanwhile. Errors go to ec because the other thread's
    // writes can recreate a name between two steps and make a step fail.
    for (unsigned i = 0; !stop.load(); ++i) {
      if (i % 2 == 0) {
        fs::remove(file, ec);
        fs::create_symlink(outside_ / "secret", file, ec);
        fs::remove(file, ec);
        put(file, "inside");
      } else {
        fs::rename(dir, parked, ec);
        fs::create_directory_symlink(outside_, dir, ec);
        fs::remove(dir, ec);
        fs::rename(parked, dir, ec);
      }
    }
  });
  int regular_reads = 0;
  for (int i = 0; i < 1000; ++i) {
    auto read = root.read_file("dir/file", 100);
    // Missing and not-regular answers are fair results of the race, so only reads that returned
    // content are examined.
    if (read && read->outcome == TreeFileRead::Outcome::regular) {
      ++regular_reads;
      EXPECT_EQ(read->bytes.find("SECRET"), std::string::npos);
    }
    if (!read) {
      EXPECT_TRUE(read.error().to_string().starts_with("symlink in physical path: ")) << read.error().to_string();
    }
    (void)root.write_file("dir/file", "written", {});
    (void)root.write_file("dir/new", "written", {});
  }
  // The thread uses locals by reference, so it must be joined before they go out of scope. Joining
  // first also means the checks below look at a tree nobody is changing.
  stop = true;
  flipper.join();
  EXPECT_EQ(slurp(outside_ / "secret"), "SECRET");
  // A write to dir/new that went through the directory link would appear here as a second outside
  // name.
  EXPECT_EQ(outside_names(), (std::vector<std::string>{(outside_ / "secret").string()}));
  // Without a single successful read, the check on the content inside the loop would have proved
  // nothing.
  EXPECT_GT(regular_reads, 0);
}

INSTANTIATE_TEST_SUITE_P(Walks, TreeFsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "per_component"; });

// Access errors are errors, never "nothing there" and never a reason to delete; read-only
// directories that tools leave behind are removed. Root ignores modes, so this runs unprivileged.
TEST(TreeFsUnprivileged, AccessErrorsAndReadOnlyTrees) {
  // The lambda runs in the forked child, where a failed gtest check would be lost to the parent.
  // It therefore returns a sentence at the first problem.
  std::string problem = run_unprivileged([](const std::string& dir) -> std::string {
    fs::path base(dir);
    // The files are put in place while the directories are still writable, before any modes are
    // taken away.
    put(base / "t/locked/file", "x");
    put(base / "t/ro/a/b/c", "x");
    put(base / "t/ro/a/d", "x");
    put(base / "t/owner", "me");
    ::chmod((base / "t/locked").c_str(), 0);
    // Deleting a name needs write permission on the directory holding it, so with mode 0555
    // nothing inside these can be removed until the mode is changed.
    for (const char* p : {"t/ro/a/b", "t/ro/a", "t/ro"}) ::chmod((base / p).c_str(), 0555);
    auto root = TreeDir::open((base / "t").string());
    if (!root) return root.error().to_string();
    auto info = root->info("locked/file");
    if (info) return "info beneath an unreadable directory answered instead of failing";
    if (info.error().to_string() != "Permission denied") return "info error: " + info.error().to_string();
    auto read = root->read_file("locked/file", 10);
    if (read) return "read beneath an unreadable directory answered";
    auto removed = root->remove_file("locked/file");
    if (removed) return "remove_file beneath an unreadable directory answered";
    ::chmod((base / "t/locked").c_str(), 0700);
    // The directory is opened up just for this look, since slurp would otherwise return an empty
    // text whether or not the file was intact. It is locked again for the removal at the end.
    if (slurp(base / "t/locked/file") != "x") return "file beneath an unreadable directory was touched";
    ::chmod((base / "t/locked").c_str(), 0);

    // Unreadable and read-only directories inside are made accessible and removed.
    auto gone = root->remove_tree("ro", {});
    if (!gone) return "remove read-only: " + gone.error().to_string();
    if (fs::exists(base / "t/ro")) return "read-only tree still there";
    auto whole = TreeDir::open(dir);
    if (!whole) return whole.error().to_string();
    // The tree now removed still contains the mode 0 directory with its file. The owner file sits
    // directly in t, so the check can read it without entering the locked part.
    auto all = whole->remove_tree("t", [](const TreeDir& d) -> Status {
      auto owner = d.read_file("owner", 10);
      if (!owner || owner->bytes != "me") return fail("owner mismatch");
      return {};
    });
    if (!all) return "remove with a locked directory: " + all.error().to_string();
    if (fs::exists(base / "t")) return "tree with a locked directory still there";
    return "";
  });
  if (problem.starts_with("SKIP")) GTEST_SKIP() << problem;
  EXPECT_EQ(problem, "");
}

}  // namespace
}  // namespace trelm::platform
