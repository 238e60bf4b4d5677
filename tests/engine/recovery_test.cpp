// Opening the database at start-up: a new home, clean and unclean files, the files that must be
// refused untouched, other holders of the database or of the start-up, damaged files, snapshots
// left by earlier starts, and what each outcome leaves beside the database and on standard error.
#include "engine/recovery.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/paths.hpp"
#include "kelb/storage_backend.hpp"
#include "kelb/testing.hpp"
#include "kelb/tree_store/page_store/header.hpp"
#include "open_descriptors.hpp"
#include "platform/background_close.hpp"
#include "platform/snapshot_files.hpp"
#include "store_fixture.hpp"

namespace trelm {
namespace {

namespace fs = std::filesystem;
using kelb::testing::commit_records;
using kelb::testing::read_table;

// The texts are compared byte for byte, newline included. Both constants are plain character
// pointers, so one of them is wrapped in std::string wherever texts are joined, since two pointers
// cannot be added.
const char* const CHECKING = "Checking database integrity before serving requests...\n";
const char* const NOT_CLEAN = "Database was not cleanly closed; recovering from committed kelb state\n";

// A file that cannot be opened reads as an empty string rather than as an error. Comparing two
// reads is therefore proof of content only where the file is known to exist and to hold something.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An existing file is cut to nothing first and a missing one is created. The stream is closed when
// the function returns, so the bytes are there for the next open of the same path.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every entry of a directory with its bytes (directories and links marked by kind).
std::map<std::string, std::string> directory_state(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // Links must be tested first, because is_directory and is_regular_file follow a link: a link
    // to a database would otherwise be recorded as the bytes of its target, and replacing the link
    // by a real file would go unnoticed.
    if (entry.is_symlink()) {
      out[name] = "<link " + fs::read_symlink(entry.path()).string() + ">";
    } else if (entry.is_directory()) {
      out[name] = "<directory>";
    } else if (entry.is_regular_file()) {
      out[name] = read_bytes(entry.path());
    } else {
      // A fifo ends up here. It must not be read like a file, since opening one for reading waits
      // until a writer appears.
      out[name] = "<other>";
    }
  }
  return out;
}

// An empty prefix matches every entry, which is how a test lists a whole home. The names are
// sorted because a directory is walked in no fixed order and the callers compare complete vectors
// or take the first element.
std::vector<std::string> names_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The opened database lives inside the result, so it stays open for as long as the Opening does. A
// test that starts twice on one file must let the first Opening go out of scope, or move its
// database out and release it, before the second start.
struct Opening {
  Result<OpenedDatabase> result;
  std::string stderr_text;
};

// Capturing ends before the result is looked at, so the text holds what the start wrote up to its
// return. GoogleTest allows one capture at a time, so calls to this helper cannot be nested.
Opening open_capturing(const fs::path& database, const RecoveryOptions& options = {}) {
  testing::internal::CaptureStderr();
  auto result = open_database_with_recovery(database, options);
  std::string text = testing::internal::GetCapturedStderr();
  return Opening{std::move(result), std::move(text)};
}

// The error may be read only when there is no value. A successful run gives a marker text instead,
// so a comparison with an expected error fails with something readable.
std::string error_text(const Opening& run) { return run.result ? std::string("<success>") : run.result.error().to_string(); }

// GoogleTest builds a new fixture for each test, so every test starts in its own directory. The
// paths below spell out the names that the code under test derives from the database path; if that
// naming changes, they have to change with it.
class RecoveryTest : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path(); }
  fs::path database() const { return dir_.path() / "workspaces.kelb"; }
  fs::path snapshot() const { return dir_.path() / "workspaces.kelb.recovery.partial"; }
  fs::path backup() const { return dir_.path() / "workspaces.kelb.recovery.bak"; }

  // A cleanly closed database at `path` holding `records` in table "t".
  static void make_clean(const fs::path& path, const std::map<std::string, std::string>& records) {
    // The database is a local variable, so it is closed when the helper returns; that close is
    // what makes the file clean. A failed assertion in here leaves this helper but not the test
    // that called it.
    auto db = kelb::Database::create(path);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    commit_records(*db, "t", records);
  }

  // A database file that was not closed: the bytes of an open database after its last commit.
  void make_unclean(const std::map<std::string, std::string>& records) {
    fs::path source = home() / "source.kelb";
    auto db = kelb::Database::create(source);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    commit_records(*db, "t", records);
    // The copy has to be taken while the source is still open. Taken after the release below, it
    // would be the image of a closed database, and the tests that expect "recovered" would see
    // "clean".
    fs::copy_file(source, database());
    kelb::Database::release_handle(std::move(*db));
    // The source is removed so that the home holds just the database under test, as it would after
    // a crash.
    fs::remove(source);
  }

  test_support::StoreTempDir dir_;
};

TEST_F(RecoveryTest, EmptyHomeCreatesANewDatabaseSilently) {
  Opening run = open_capturing(database());
  ASSERT_TRUE(run.result.has_value()) << error_text(run);
  // The dump compares the complete status text, with its keys in alphabetical order. A new
  // database has no "backup" key at all, whereas a clean start reports the key with null.
  EXPECT_EQ(run.result->status.dump(), R"({"integrity_checked":true,"state":"new"})");
  EXPECT_EQ(run.stderr_text, "");
  // Writing through the returned handle shows that the start hands back a usable database, and
  // gives the reopening below something to find.
  commit_records(run.result->database, "t", {{"k", "v"}});
  kelb::Database::release_handle(std::move(run.result->database));

  // Only the database and the start-up lock exist; the new file opens without repair.
  EXPECT_EQ(names_starting(home(), ""),
            (std::vector<std::string>{"workspaces.kelb", "workspaces.kelb.recovery.lock"}));
  // The callback aborts a repair as soon as one is attempted, so a successful open proves that
  // none was needed. A plain open could repair the file quietly and hide an unclean close.
  auto reopened = kelb::DatabaseBuilder().set_repair_callback(kelb::abort_repair_callback).open(database());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_EQ(read_table(*reopened, "t"), (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST_F(RecoveryTest, LeftoverOfAnInterruptedCreateIsReplacedByAFreshDatabase) {
  // A first start killed while the file was being made: an empty and a header-less leftover.
  for (const std::string& leftover : {std::string(), std::string(100, '\x07')}) {
    SCOPED_TRACE(leftover.size());
    // In the second round this removes the database made by the first, so that the start again
    // finds no database and has to create one. In the first round there is nothing to remove,
    // which is not an error.
    fs::remove(database());
    write_bytes(creating_database_path(database()), leftover);
    Opening run = open_capturing(database());
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    EXPECT_EQ(run.result->status["state"], "new");
    kelb::Database::release_handle(std::move(run.result->database));
    EXPECT_FALSE(fs::exists(creating_database_path(database())));
    Opening again = open_capturing(database());
    ASSERT_TRUE(again.result.has_value()) << error_text(again);
    // Reporting "clean" instead of "new" shows that the first start left a complete database under
    // its final name, and that the release above closed it properly.
    EXPECT_EQ(again.result->status["state"], "clean");
  }
}

TEST_F(RecoveryTest, CreationNeverReplacesAFileThatAppearsMeanwhile) {
  make_clean(database(), {{"keep", "me"}});
  std::string before = read_bytes(database());
  // The metadata read answers "absent" although a file exists: the move into place must refuse.
  RecoveryOptions options;
  // The hook replaces the metadata lookup, which reproduces a race without timing: the start
  // believes the path is free while the file made above is already there.
  options.read_metadata = [](const fs::path&) -> Result<std::optional<platform::FileInfo>> { return std::nullopt; };
  Opening run = open_capturing(database(), options);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_NE(error_text(run).find("appeared while the database was created"), std::string::npos) << error_text(run);
  // The comparison is made inside EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not
  // print two whole binary files. The same form is used for the other whole-file comparisons of
  // databases.
  EXPECT_TRUE(read_bytes(database()) == before);
}

TEST_F(RecoveryTest, CleanReopenDeletesTheSnapshotAndAnOldBackup) {
  make_clean(database(), {{"a", "1"}, {"b", "2"}});
  // The old backup is not a database at all. The start is expected to delete it because of its
  // name, after the check has passed, without having to open it as one.
  write_bytes(backup(), "an older backup");
  Opening run = open_capturing(database());
  ASSERT_TRUE(run.result.has_value()) << error_text(run);
  // The backup is null because a clean start keeps no copy: both the snapshot it made and the
  // older backup are gone by the time it returns.
  EXPECT_EQ(run.result->status.dump(), R"({"backup":null,"integrity_checked":true,"state":"clean"})");
  EXPECT_EQ(run.stderr_text, std::string(CHECKING) + "Database integrity verified (\"clean\")\n");
  EXPECT_EQ(read_table(run.result->database, "t"), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(fs::exists(snapshot()));
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(RecoveryTest, UncleanFileIsRepairedAndItsSnapshotKeptAsBackupUntilTheNextCleanStart) {
  make_unclean({{"x", "1"}, {"y", "2"}});
  std::string prior = read_bytes(database());
  // This guards the later comparison with the backup: two unreadable files would both read as
  // empty and look equal.
  ASSERT_FALSE(prior.empty());
  {
    // The enclosing block ends the life of this Opening and so closes the recovered database.
    // Without it the database would still be held when the next start below tries to take it.
    Opening run = open_capturing(database());
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    // The status is compared as a JSON value here, because the expected text contains a path that
    // differs from run to run.
    EXPECT_EQ(run.result->status,
              (nlohmann::json{{"backup", backup().string()}, {"integrity_checked", true}, {"state", "recovered"}}));
    // The not-cleanly-closed line, progress lines, then the check and the verdict.
    const std::string& err = run.stderr_text;
    // This and the check of the ending are ASSERTs because the substring below subtracts both
    // lengths from the total. If either part were missing, the subtraction could wrap around or
    // cut out the wrong piece.
    ASSERT_TRUE(err.starts_with(NOT_CLEAN)) << err;
    std::string tail = std::string(CHECKING) + "Database integrity verified (\"recovered\")\n";
    ASSERT_TRUE(err.ends_with(tail)) << err;
    std::string progress = err.substr(std::string(NOT_CLEAN).size(),
                                      err.size() - std::string(NOT_CLEAN).size() - tail.size());
    // At least one progress line is required; otherwise the loop below would pass without having
    // looked at anything.
    EXPECT_FALSE(progress.empty());
    std::istringstream lines(progress);
    for (std::string line; std::getline(lines, line);) {
      int percent = -1;
      char rest = 0;
      // The trailing %c is there to catch extra characters. "Database recovery: 30%" converts one
      // field and returns 1, while "Database recovery: 30%x" converts two and returns 2.
      EXPECT_EQ(std::sscanf(line.c_str(), "Database recovery: %d%%%c", &percent, &rest), 1) << line;
      EXPECT_TRUE(percent >= 0 && percent <= 100) << line;
    }
    EXPECT_EQ(read_table(run.result->database, "t"), (std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}}));
    EXPECT_FALSE(fs::exists(snapshot()));
    EXPECT_TRUE(read_bytes(backup()) == prior) << "the backup is the file as it was before the repair";
  }
  // The first start repaired the file and closed it at the end of the block, so this one finds it
  // clean. That is the moment when the backup has served its purpose and goes.
  Opening next = open_capturing(database());
  ASSERT_TRUE(next.result.has_value()) << error_text(next);
  EXPECT_EQ(next.result->status["state"], "clean");
  EXPECT_EQ(next.result->status["backup"], nullptr);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_FALSE(fs::exists(snapshot()));
}

// The child side of the kill tests: only runs when the parent names a database. It commits the
// records "k0".."k{n-1}", optionally starts one more write that it never commits, says "ready"
// on standard output and waits to be killed.
const char* const CHILD_DATABASE_ENV = "TRELM_RECOVERY_TEST_CHILD_DATABASE";
// When this variable is set, whatever its value, the child leaves a write open when it is killed.
// The parent builds the child's environment from its own and adds the variable in one of its two
// rounds.
const char* const CHILD_UNCOMMITTED_ENV = "TRELM_RECOVERY_TEST_CHILD_UNCOMMITTED";
constexpr int CHILD_RECORDS = 50;

// Parent and child both call this, so what the child commits and what the parent expects cannot
// drift apart. The values have different lengths, from 100 bytes for "k0" to 149 for "k49", so a
// mix-up between records would show.
std::map<std::string, std::string> child_records() {
  std::map<std::string, std::string> records;
  for (int i = 0; i < CHILD_RECORDS; ++i) records["k" + std::to_string(i)] = std::string(100 + i, 'v');
  return records;
}

TEST(RecoveryChild, HoldsTheDatabaseOpenUntilKilled) {
  const char* path = std::getenv(CHILD_DATABASE_ENV);
  // In an ordinary run of the test program the variable is not set and the test is skipped.
  // Without this it would go on to the endless wait at its end.
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of a kill test";
  auto db = kelb::Database::create(path);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  // The records go in one call at a time rather than as one batch, so the file has a series of
  // commits behind it when the process is killed.
  for (const auto& [key, value] : child_records()) commit_records(*db, "t", {{key, value}});
  // It is declared outside the if so that the unfinished write is still alive when the kill
  // arrives. A transaction local to the if block would end at its closing brace, before "ready" is
  // sent.
  std::optional<kelb::WriteTransaction> pending;
  if (std::getenv(CHILD_UNCOMMITTED_ENV) != nullptr) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.has_value());
    {
      auto table = txn->open_table("t");
      ASSERT_TRUE(table.has_value());
      // The values alone come to 2000 times 500 bytes, one million bytes of uncommitted data.
      // Their keys start with "u", so any of them that survived recovery would make the table
      // differ from child_records().
      for (int i = 0; i < 2000; ++i) ASSERT_TRUE(table->insert("u" + std::to_string(i), std::string(500, 'u')));
    }
    pending.emplace(std::move(*txn));
  }
  // The bytes go straight to descriptor 1, past any output buffer, so the parent sees them at
  // once. They are sent after the last commit and after the pending write was filled, which fixes
  // the state in which the process dies.
  ASSERT_EQ(::write(1, "ready\n", 6), 6);
  // pause returns after a handled signal, hence the loop. Since it never ends, neither the pending
  // write nor the database is destroyed, and the file stays as an abrupt death leaves it.
  for (;;) ::pause();
}

// Runs this test program as the child above and kills it with SIGKILL once it is ready.
void run_and_kill_child(const fs::path& database, bool uncommitted) {
  int pipe_fds[2];
  // Both ends close themselves on exec, so the child keeps just the duplicate made on descriptor
  // 1. That matters for the reading loop: end of file arrives only when no process holds a writing
  // end any more.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The filter names the child test exactly. If that test is renamed, this has to follow, or the
  // child would run no test and exit without saying "ready".
  std::string filter = "--gtest_filter=RecoveryChild.HoldsTheDatabaseOpenUntilKilled";
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(CHILD_DATABASE_ENV) + "=" + database.string());
  if (uncommitted) env_strings.push_back(std::string(CHILD_UNCOMMITTED_ENV) + "=1");
  std::vector<char*> envp;
  // The pointers are collected only after the last string has been added. Adding to env_strings
  // can move the strings, which would leave earlier pointers dangling. The list then needs a
  // closing null, as the argument list does.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  ASSERT_EQ(spawned, 0);
  std::string seen;
  char buffer[256];
  // The text is gathered until the word appears, because GoogleTest prints its own lines to the
  // same output and a read may return part of a line. The parent has closed its writing end by
  // now, so a child that dies early produces end of file and ends the loop instead of hanging it.
  while (seen.find("ready\n") == std::string::npos) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipe_fds[0]);
  // The verdicts come after the kill, the wait and the close, so a failure here leaves neither a
  // child process nor a descriptor behind.
  ASSERT_NE(seen.find("ready\n"), std::string::npos) << seen;
  // Death by SIGKILL shows that the child was still running with the database open. Had it ended
  // by itself, the status would carry an exit code.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(RecoveryTest, ProcessKilledWithTheDatabaseOpenIsRecoveredToItsCommits) {
  for (bool uncommitted : {false, true}) {
    SCOPED_TRACE(uncommitted ? "killed inside a write" : "killed between writes");
    // The database and backup of the first round are removed so that the second child creates its
    // file afresh, and so that the backup compared below can only come from this round.
    fs::remove(database());
    fs::remove(backup());
    run_and_kill_child(database(), uncommitted);
    // Read after the child has been reaped, so nothing can change the file between this copy and
    // the start that follows.
    std::string prior = read_bytes(database());
    Opening run = open_capturing(database());
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    EXPECT_EQ(run.result->status["state"], "recovered");
    EXPECT_TRUE(run.stderr_text.starts_with(NOT_CLEAN)) << run.stderr_text;
    // Equality works in both directions: none of the 50 committed records may be missing, and in
    // the second round none of the 2000 uncommitted ones may have appeared.
    EXPECT_EQ(read_table(run.result->database, "t"), child_records());
    EXPECT_TRUE(read_bytes(backup()) == prior);
    EXPECT_FALSE(fs::exists(snapshot()));
  }
}

// Files that are refused before anything is written: each leaves the home exactly as it was
// (apart from the start-up lock file) and creates no database, snapshot or backup.
TEST_F(RecoveryTest, RefusedPathsLeaveEverythingUntouched) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& home, const fs::path& database)> setup;
    std::string expected;  // the whole error text; "{db}" stands for the database path
    // This default serves every case but one. The case with a link above the database sets its own
    // name, so that the path to the database leads through the link.
    fs::path database_name = "workspaces.kelb";
  };
  const std::string empty_message =
      "existing database is empty or not a regular file; preserved {db}; restore a verified backup";
  std::vector<Case> cases = {
      {"zero-byte file", [](const fs::path&, const fs::path& db) { write_bytes(db, ""); }, empty_message},
      {"directory", [](const fs::path&, const fs::path& db) { fs::create_directory(db); }, empty_message},
      {"fifo",
       [](const fs::path&, const fs::path& db) { ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0); },
       empty_message},
      {"link as the database",
       [](const fs::path& home, const fs::path& db) {
         // The link points to a sound database. If links were followed, the start would succeed,
         // so the refusal can only be due to the link itself.
         make_clean(home / "real.kelb", {{"k", "v"}});
         fs::create_symlink(home / "real.kelb", db);
       },
       "symlink in physical path: {db}"},
      {"link above the database",
       [](const fs::path& home, const fs::path&) {
         fs::create_directory(home / "real");
         make_clean(home / "real" / "workspaces.kelb", {{"k", "v"}});
         fs::create_directory_symlink(home / "real", home / "linked");
       },
       "symlink in physical path: {home}/linked", "linked/workspaces.kelb"},
      {"link as the snapshot",
       [](const fs::path& home, const fs::path& db) {
         make_clean(db, {{"k", "v"}});
         // The target holds text so that a snapshot written through the link would change an entry
         // that the comparison of the two directory states covers.
         write_bytes(home / "elsewhere", "not to be overwritten");
         fs::create_symlink(home / "elsewhere", home / "workspaces.kelb.recovery.partial");
       },
       "symlink in physical path: {db}.recovery.partial"},
      {"link as the backup",
       [](const fs::path& home, const fs::path& db) {
         make_clean(db, {{"k", "v"}});
         // Here and in the lock case the link points to a name that does not exist. Writing
         // through it would create "elsewhere", which the comparison would show as a new entry.
         fs::create_symlink(home / "elsewhere", home / "workspaces.kelb.recovery.bak");
       },
       "symlink in physical path: {db}.recovery.bak"},
      {"link as the lock file",
       [](const fs::path& home, const fs::path& db) {
         make_clean(db, {{"k", "v"}});
         fs::create_symlink(home / "elsewhere", home / "workspaces.kelb.recovery.lock");
       },
       "symlink in physical path: {db}.recovery.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a directory of its own, so the leftovers of one cannot influence another. The
    // expected text can be completed only now, because it contains that directory's path.
    test_support::StoreTempDir dir;
    fs::path db = dir.path() / c.database_name;
    c.setup(dir.path(), db);
    auto before = directory_state(dir.path());
    Opening run = open_capturing(db);
    ASSERT_FALSE(run.result.has_value());
    std::string expected = c.expected;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{db}", db.string()},
                              std::pair<std::string, std::string>{"{home}", dir.path().string()}}) {
      // One replacement per key is enough, since no expected text contains the same placeholder
      // twice. A text without the key is left as it is.
      if (auto at = expected.find(key); at != std::string::npos) expected.replace(at, key.size(), value);
    }
    EXPECT_EQ(error_text(run), expected);
    EXPECT_EQ(run.stderr_text, "");
    auto after = directory_state(dir.path());
    // The start may create the lock file even when it refuses the database. It is dropped from
    // both maps because in the case of the lock link the name exists beforehand as well.
    after.erase("workspaces.kelb.recovery.lock");
    before.erase("workspaces.kelb.recovery.lock");
    EXPECT_TRUE(after == before) << "the home changed";
  }
}

TEST_F(RecoveryTest, ADatabaseHeldOpenElsewhereIsNeitherCopiedNorOpened) {
  make_clean(database(), {{"k", "v"}});
  // The holder lives in this same process and stays open to the end of the test. The refusal
  // therefore relies on locks that conflict between two handles of one process, and not merely
  // between processes.
  auto holder = kelb::DatabaseBuilder().open(database());
  ASSERT_TRUE(holder.has_value()) << holder.error().to_string();
  Opening run = open_capturing(database());
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(error_text(run), "database is owned by another process: Resource temporarily unavailable");
  // The ownership test has to come before the copy: a snapshot of a file that someone else is
  // writing could mix old and new pages.
  EXPECT_FALSE(fs::exists(snapshot()));
  EXPECT_EQ(run.stderr_text, "");
}

TEST_F(RecoveryTest, ASecondStarterFailsAtOnce) {
  make_clean(database(), {{"k", "v"}});
  // The other starter is imitated by doing what matters about it: opening the lock file and
  // holding its whole range. The start under test must give up at once rather than wait, or this
  // single-threaded test would never go on.
  auto other = platform::OpenFile::open(home() / "workspaces.kelb.recovery.lock",
                                        platform::OpenFile::Mode::read_write_create);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(*other->try_lock_whole_range());
  std::string before = read_bytes(database());
  Opening run = open_capturing(database());
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(error_text(run), "database startup/recovery already in progress: Resource temporarily unavailable");
  EXPECT_FALSE(fs::exists(snapshot()));
  EXPECT_TRUE(read_bytes(database()) == before);
  // Once the other starter is done, this one goes through.
  ASSERT_TRUE(other->close().has_value());
  Opening later = open_capturing(database());
  ASSERT_TRUE(later.result.has_value()) << error_text(later);
}

TEST_F(RecoveryTest, MetadataFailureOtherThanAbsenceFailsWithoutCreating) {
  make_clean(database(), {{"k", "v"}});
  std::string before = read_bytes(database());
  RecoveryOptions options;
  // The lookup fails with a permission error instead of answering "absent". Treating every failure
  // as absence would send the start down the path that creates a new database, although one
  // exists.
  options.read_metadata = [](const fs::path&) -> Result<std::optional<platform::FileInfo>> {
    return std::unexpected(platform::os_error(EACCES));
  };
  Opening run = open_capturing(database(), options);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(error_text(run), "cannot read metadata of database " + database().string() +
                                 "; no replacement database was created: Permission denied");
  EXPECT_TRUE(read_bytes(database()) == before);
  // The prefix ends in a dot, so the database itself is not listed. The lock file being the sole
  // match shows that neither a snapshot, nor a backup, nor a half-made new database was left.
  EXPECT_EQ(names_starting(home(), "workspaces.kelb."), (std::vector<std::string>{"workspaces.kelb.recovery.lock"}));
}

TEST_F(RecoveryTest, DamagedFilesFailAndKeepFileAndSnapshot) {
  using Offsets = std::function<std::vector<uint64_t>(kelb::Database& open)>;
  // The commit slots lie at fixed offsets, so the open database is not needed for them. The
  // parameter exists for the sake of the table page, whose position has to be looked up in the
  // database.
  Offsets both_slots = [](kelb::Database&) {
    const auto slots = kelb::testing::commit_slot_checksum_offsets();
    return std::vector<uint64_t>(slots.begin(), slots.end());
  };
  Offsets table_page = [](kelb::Database& open) {
    auto page = kelb::testing::table_root_page_offset(open, "t");
    EXPECT_TRUE(page.has_value());
    return std::vector<uint64_t>{*page + 2};
  };
  struct Case {
    std::string name;
    Offsets damage;  // bytes to flip, found while the database is open
    bool unclean;
    std::string expected_prefix;
  };
  // The three texts stand for three stages: the open itself, the repair, and the check after a
  // successful open. The later ones name the snapshot too. The tests compare beginnings only,
  // because the engine's own message follows.
  const std::string could_not_open =
      "database could not be opened; preserved {db}; no replacement database was created; restore a verified "
      "backup: ";
  const std::string repair_failed =
      "database repair failed; original retained at {db}, recovery snapshot at {snap}; restore a verified backup: ";
  const std::string check_failed =
      "database integrity check failed; service not started; original retained at {db}, pre-check snapshot at "
      "{snap}; restore a verified backup: ";
  std::vector<Case> cases = {
      {"both commit slots", both_slots, false, could_not_open},
      {"both commit slots of an unclean file", both_slots, true, could_not_open},
      {"a table page", table_page, false, check_failed},
      // The damaged page belongs to both commits a repair may choose from.
      {"a table page of an unclean file", table_page, true, repair_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::StoreTempDir dir;
    fs::path db = dir.path() / "workspaces.kelb";
    fs::path source_path = dir.path() / "source.kelb";
    {
      std::vector<uint64_t> offsets;
      {
        make_clean(source_path, {{"a", "1"}, {"b", "2"}});
        auto source = kelb::DatabaseBuilder().open(source_path);
        ASSERT_TRUE(source.has_value());
        // The extra commit goes to another table, so the page of table "t" is common to the last
        // two commits. Falling back to the earlier one would not avoid the damage, and the repair
        // has to fail.
        if (c.unclean) commit_records(*source, "u", {{"c", "3"}});
        offsets = c.damage(*source);
        // An unclean file: the bytes of the database while it is open after a commit.
        if (c.unclean) fs::copy_file(source_path, db);
      }
      // The clean copy is made after the inner block has ended and closed the source. The unclean
      // copy was made inside that block, before the close; this difference in time is the whole
      // difference between the two kinds of file.
      if (!c.unclean) fs::copy_file(source_path, db);
      std::string bytes = read_bytes(db);
      for (uint64_t offset : offsets) {
        ASSERT_LT(offset, bytes.size());
        // Exclusive-or with a non-zero mask changes the byte whatever it held before: 0x00 becomes
        // 0x5A, for example, and 0x5A becomes 0x00. Writing a fixed value could by chance leave
        // the file undamaged.
        bytes[offset] ^= 0x5A;
      }
      write_bytes(db, bytes);
    }
    std::string damaged = read_bytes(db);
    Opening run = open_capturing(db);
    ASSERT_FALSE(run.result.has_value()) << run.stderr_text;
    std::string expected = c.expected_prefix;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{db}", db.string()},
                              std::pair<std::string, std::string>{"{snap}", db.string() + ".recovery.partial"}}) {
      if (auto at = expected.find(key); at != std::string::npos) expected.replace(at, key.size(), value);
    }
    EXPECT_TRUE(error_text(run).starts_with(expected)) << error_text(run);
    // The text must go on after the expected beginning, so the cause is passed on to the user
    // instead of being swallowed.
    EXPECT_GT(error_text(run).size(), expected.size()) << "the database's own error lies beneath";
    // Standard error shows how far the start got: nothing, the repair, or the check.
    if (c.expected_prefix == could_not_open) {
      // With both commit slots damaged the open fails before any repair starts. That is why even
      // the unclean file prints nothing here, not even the line about an unclean close.
      EXPECT_EQ(run.stderr_text, "");
    } else if (c.expected_prefix == repair_failed) {
      EXPECT_TRUE(run.stderr_text.starts_with(NOT_CLEAN)) << run.stderr_text;
      EXPECT_EQ(run.stderr_text.find(CHECKING), std::string::npos) << run.stderr_text;
    } else {
      // An exact match: the check announced itself and no verdict followed.
      EXPECT_EQ(run.stderr_text, CHECKING);
    }
    // This holds for all four cases, including those where the open fails, so the copy is made
    // before the engine first touches the file.
    EXPECT_TRUE(read_bytes(db.string() + ".recovery.partial") == damaged) << "the snapshot holds the file as found";
    EXPECT_TRUE(fs::exists(db));
    EXPECT_FALSE(fs::exists(db.string() + ".recovery.bak"));
  }
}

// What an earlier start left under the snapshot's name survives this start.
TEST_F(RecoveryTest, LeftoverSnapshotIsKeptOnceAndNeverOverwritten) {
  make_clean(database(), {{"k", "v"}});
  const std::string prefix = "workspaces.kelb.recovery.partial.";

  // A leftover that differs from the database is renamed aside, named by time and number.
  write_bytes(snapshot(), "state before a failed repair");
  // The time is taken on both sides of the start. The second in the kept name must lie between the
  // two, which stays true when the clock ticks over during the start.
  uint64_t before = unix_time_seconds();
  Opening first = open_capturing(database());
  uint64_t after = unix_time_seconds();
  ASSERT_TRUE(first.result.has_value()) << error_text(first);
  EXPECT_EQ(first.result->status["state"], "clean");
  kelb::Database::release_handle(std::move(first.result->database));
  auto kept = names_starting(home(), prefix);
  ASSERT_EQ(kept.size(), 1u);
  uint64_t seconds = 0;
  unsigned n = 0;
  char rest = 0;
  // The rest of the name must be exactly two numbers: an ending like "1700000000-1" converts two
  // fields and returns 2, while any further character would be taken by %c and return 3.
  ASSERT_EQ(std::sscanf(kept[0].substr(prefix.size()).c_str(), "%lu-%u%c", &seconds, &n, &rest), 2) << kept[0];
  EXPECT_TRUE(seconds >= before && seconds <= after);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(read_bytes(home() / kept[0]), "state before a failed repair");
  // The message about the kept snapshot comes before the check, because the old file has to be
  // moved away before the new copy can take its name.
  EXPECT_EQ(first.stderr_text, "Kept earlier recovery snapshot " + snapshot().string() + " as " +
                                   (home() / kept[0]).string() + "\n" + CHECKING +
                                   "Database integrity verified (\"clean\")\n");

  // The same leftover again (a failing start repeated): removed, not kept twice.
  write_bytes(snapshot(), "state before a failed repair");
  Opening second = open_capturing(database());
  ASSERT_TRUE(second.result.has_value()) << error_text(second);
  kelb::Database::release_handle(std::move(second.result->database));
  // The listing is the same as before: nothing was added, and the copy kept earlier was not
  // renamed either.
  EXPECT_EQ(names_starting(home(), prefix), kept);
  EXPECT_TRUE(second.stderr_text.starts_with("Removed earlier recovery snapshot " + snapshot().string() +
                                             ": the same bytes are kept in " + (home() / kept[0]).string() + "\n"))
      << second.stderr_text;

  // A different leftover while names for this second are taken: the first free number.
  for (uint64_t now = unix_time_seconds(), s = now; s < now + 3; ++s) {
    // Three consecutive seconds are occupied, the present one and the next two, so the start still
    // meets a taken name if the clock moves on meanwhile. Whichever of these seconds it uses,
    // number 1 is gone and it has to take number 2.
    write_bytes(home() / (prefix + std::to_string(s) + "-1"), "taken " + std::to_string(s));
  }
  write_bytes(snapshot(), "another state");
  Opening third = open_capturing(database());
  ASSERT_TRUE(third.result.has_value()) << error_text(third);
  kelb::Database::release_handle(std::move(third.result->database));
  auto now_kept = names_starting(home(), prefix);
  std::vector<std::string> seconds_two;
  for (const auto& name : now_kept) {
    if (name.ends_with("-2")) seconds_two.push_back(name);
  }
  ASSERT_EQ(seconds_two.size(), 1u);
  EXPECT_EQ(read_bytes(home() / seconds_two[0]), "another state");
  for (const auto& name : now_kept) {
    // The first kept snapshot is left out because it was not written as a "taken" file. The others
    // ending in "-1" must still hold their text, which proves that the rename went to a free name
    // instead of replacing one.
    if (name.ends_with("-1") && name != kept[0]) {
      EXPECT_EQ(read_bytes(home() / name).rfind("taken ", 0), 0u) << name << " was replaced";
    }
  }

  // A leftover equal to the database, or an interrupted copy of it (a start killed during the
  // copy), holds nothing the new copy lacks: silently overwritten. One byte off, it is kept.
  auto count = names_starting(home(), prefix).size();
  enum class Leftover { equal, interrupted_copy, empty, one_byte_off };
  for (Leftover kind : {Leftover::equal, Leftover::interrupted_copy, Leftover::empty, Leftover::one_byte_off}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Every start changes the file (its clean close commits), so the leftover is made afresh.
    std::string current = read_bytes(database());
    // The interrupted copy is the first 5000 bytes of the database. The last kind starts from the
    // same bytes and then has one bit changed at offset 4000, so a comparison of lengths or of the
    // first few bytes would not tell the two apart. The empty leftover counts as a copy stopped
    // before its first byte.
    std::string leftover = kind == Leftover::equal ? current : kind == Leftover::empty ? "" : current.substr(0, 5000);
    if (kind == Leftover::one_byte_off) leftover[4000] ^= 1;
    write_bytes(snapshot(), leftover);
    Opening again = open_capturing(database());
    ASSERT_TRUE(again.result.has_value()) << error_text(again);
    kelb::Database::release_handle(std::move(again.result->database));
    if (kind == Leftover::one_byte_off) {
      EXPECT_TRUE(again.stderr_text.starts_with("Kept earlier recovery snapshot ")) << again.stderr_text;
      // This kind comes last in the list, so the extra file does not disturb the count that the
      // three silent kinds are compared with.
      EXPECT_EQ(names_starting(home(), prefix).size(), count + 1);
    } else {
      // The exact text rules out any message about the leftover, whether kept or removed.
      EXPECT_EQ(again.stderr_text, std::string(CHECKING) + "Database integrity verified (\"clean\")\n");
      EXPECT_EQ(names_starting(home(), prefix).size(), count);
    }
  }
}

TEST_F(RecoveryTest, RepeatedFailingStartsKeepOneCopyOfTheStateTheyFound) {
  // A file whose repair fails every time: each start snapshots it and fails.
  {
    auto source = kelb::Database::create(home() / "source.kelb");
    ASSERT_TRUE(source.has_value());
    commit_records(*source, "t", {{"a", "1"}});
    // The bytes are read while the source is open, so the file counts as not cleanly closed; on
    // top of that both commit slots are then damaged.
    std::string bytes = read_bytes(home() / "source.kelb");
    for (uint64_t offset : kelb::testing::commit_slot_checksum_offsets()) bytes[offset] ^= 0x55;
    write_bytes(database(), bytes);
  }
  std::string found = read_bytes(database());
  for (int start = 0; start < 4; ++start) {
    Opening run = open_capturing(database());
    ASSERT_FALSE(run.result.has_value());
    // From the second round on, the start finds a snapshot equal to the database. It may write it
    // again, but afterwards the name must still hold the state as found.
    EXPECT_TRUE(read_bytes(snapshot()) == found);
  }
  EXPECT_TRUE(names_starting(home(), "workspaces.kelb.recovery.partial.").empty())
      << "a snapshot equal to the database is not set aside again";
  // Then the damaged database is replaced by hand (the user restored something else): the old
  // snapshot is set aside once, whatever the number of starts after.
  make_clean(home() / "restored.kelb", {{"r", "1"}});
  // The restored database was built under another name, and the rename puts it over the damaged
  // one in a single step. The snapshot of the damaged file stays where it was.
  fs::rename(home() / "restored.kelb", database());
  for (int start = 0; start < 2; ++start) {
    Opening run = open_capturing(database());
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    kelb::Database::release_handle(std::move(run.result->database));
  }
  auto kept = names_starting(home(), "workspaces.kelb.recovery.partial.");
  // The first of the two starts finds a snapshot that does not match the restored database and
  // sets it aside. It removes its own snapshot after a clean check, so the second start finds
  // nothing to keep.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(read_bytes(home() / kept[0]) == found);
}

// The snapshot's flush runs beside the first open and the check. Until it is durable the
// database file must not change at all, and a flush that fails must be reported as the flush's
// own error, with the file exactly as it was found and the snapshot beside it.
TEST_F(RecoveryTest, AFailedSnapshotFlushLeavesTheDatabaseAsFound) {
  struct Case {
    std::string name;
    bool unclean;
    bool damaged;  // a table page that the check would report
  };
  for (const Case& c : std::vector<Case>{{"clean", false, false}, {"not cleanly closed", true, false},
                                         {"damaged where the check looks", false, true}}) {
    SCOPED_TRACE(c.name);
    test_support::StoreTempDir dir;
    fs::path db = dir.path() / "workspaces.kelb";
    fs::path snap = dir.path() / "workspaces.kelb.recovery.partial";
    fs::path source_path = dir.path() / "source.kelb";
    {
      make_clean(source_path, {{"a", "1"}, {"b", "2"}});
      auto source = kelb::DatabaseBuilder().open(source_path);
      ASSERT_TRUE(source.has_value());
      std::optional<uint64_t> page = kelb::testing::table_root_page_offset(*source, "t");
      ASSERT_TRUE(page.has_value());
      if (c.unclean) {
        // As in the damage test, the extra commit is made and copied while the source is open. The
        // clean variant is copied further down, after the release.
        commit_records(*source, "u", {{"c", "3"}});
        fs::copy_file(source_path, db);
      }
      kelb::Database::release_handle(std::move(*source));
      if (!c.unclean) fs::copy_file(source_path, db);
      if (c.damaged) {
        std::string bytes = read_bytes(db);
        bytes[*page + 2] ^= 0x5A;
        write_bytes(db, bytes);
      }
    }
    const std::string found = read_bytes(db);
    RecoveryOptions options;
    // The flush is reported as failed without being attempted. The open and the check run beside
    // it, so the start has to drop whatever they have achieved by then.
    options.sync_snapshot = [](platform::OpenFile&) -> Status { return std::unexpected(platform::os_error(EIO)); };
    Opening run = open_capturing(db, options);
    ASSERT_FALSE(run.result.has_value());
    // The error has no text in front of it. In the damaged case the check has something to report
    // too, and the failed flush must win: without a durable snapshot the start cannot promise that
    // the original state is preserved.
    EXPECT_EQ(error_text(run), platform::os_error(EIO).to_string());
    EXPECT_TRUE(read_bytes(db) == found) << "not even the recovery flag reached the file";
    EXPECT_TRUE(read_bytes(snap) == found);
    EXPECT_FALSE(fs::exists(dir.path() / "workspaces.kelb.recovery.bak"));
    // Whether the line announcing the check appears is left open here, since the check runs beside
    // the flush. What must be absent is the sign of a repair and the verdict.
    EXPECT_EQ(run.stderr_text.find(NOT_CLEAN), std::string::npos) << "no repair ran: " << run.stderr_text;
    EXPECT_EQ(run.stderr_text.find("Database integrity verified"), std::string::npos) << run.stderr_text;
    // A damaged file would fail the next start as well, so only the two sound variants go on.
    if (c.damaged) continue;

    // The next start finds the file as the failed one did: a clean file still opens clean.
    Opening next = open_capturing(db);
    ASSERT_TRUE(next.result.has_value()) << error_text(next);
    EXPECT_EQ(next.result->status["state"], c.unclean ? "recovered" : "clean");
    EXPECT_EQ(read_table(next.result->database, "t"), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  }
}

TEST_F(RecoveryTest, TheDatabaseFileChangesOnlyOnceItsSnapshotIsDurable) {
  for (bool unclean : {false, true}) {
    SCOPED_TRACE(unclean ? "not cleanly closed" : "clean");
    test_support::StoreTempDir dir;
    fs::path db = dir.path() / "workspaces.kelb";
    if (unclean) {
      fs::path source_path = dir.path() / "source.kelb";
      auto source = kelb::Database::create(source_path);
      ASSERT_TRUE(source.has_value());
      commit_records(*source, "t", {{"a", "1"}});
      fs::copy_file(source_path, db);
    } else {
      make_clean(db, {{"a", "1"}});
    }
    const std::string found = read_bytes(db);
    std::string at_flush;
    RecoveryOptions options;
    options.sync_snapshot = [&](platform::OpenFile& snapshot) -> Status {
      // Gives the open and the check time to run into whatever they would write.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      // The database is read from within the flush, after the pause and before the real sync,
      // which is the last moment at which the snapshot is not yet durable.
      at_flush = read_bytes(db);
      // The real flush is carried out and its status returned, so the start continues as it would
      // without the hook.
      return snapshot.sync();
    };
    Opening run = open_capturing(db, options);
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    EXPECT_TRUE(at_flush == found) << "the database changed before its snapshot was durable";
    EXPECT_EQ(run.result->status["state"], unclean ? "recovered" : "clean");
    // What was held back reached the file once the snapshot was durable: the open database is
    // marked as such on disk.
    std::string now = read_bytes(db);
    ASSERT_GT(now.size(), kelb::header_layout::FLAGS);
    EXPECT_NE(static_cast<uint8_t>(now[kelb::header_layout::FLAGS]) & kelb::header_layout::RECOVERY_REQUIRED, 0);
    EXPECT_EQ(read_table(run.result->database, "t"), (std::map<std::string, std::string>{{"a", "1"}}));
    if (unclean) {
      EXPECT_TRUE(read_bytes(dir.path() / "workspaces.kelb.recovery.bak") == found);
    }
  }
}

TEST_F(RecoveryTest, AFailedRemovalAfterACleanCheckKeepsWhatItsStepLeaves) {
  struct Case {
    std::string name;
    std::string failing;  // the extension of the file whose removal fails
    std::string expected_error;
    bool snapshot_kept;
  };
  const std::string denied = platform::os_error(EACCES).to_string();
  for (const Case& c : std::vector<Case>{
           {"the snapshot", ".recovery.partial", "remove verified startup snapshot: " + denied, true},
           {"the old backup", ".recovery.bak", denied, false}}) {
    SCOPED_TRACE(c.name);
    test_support::StoreTempDir dir;
    fs::path db = dir.path() / "workspaces.kelb";
    make_clean(db, {{"a", "1"}});
    write_bytes(dir.path() / "workspaces.kelb.recovery.bak", "an older backup");
    const std::string found = read_bytes(db);
    RecoveryOptions options;
    // The hook fails for one extension and does the real removal for everything else, so each case
    // breaks a single step and leaves the others working.
    options.remove_file = [&](const fs::path& path) -> Result<bool> {
      if (path.string().ends_with(c.failing)) return std::unexpected(platform::os_error(EACCES));
      return platform::remove_file(path);
    };
    Opening run = open_capturing(db, options);
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(error_text(run), c.expected_error);
    // The two cases together show the order. When the snapshot's removal fails, the snapshot stays
    // and the backup is not reached. When the backup's removal fails, the snapshot is already
    // gone. The backup survives both times.
    EXPECT_EQ(fs::exists(dir.path() / "workspaces.kelb.recovery.partial"), c.snapshot_kept);
    if (c.snapshot_kept) {
      EXPECT_TRUE(read_bytes(dir.path() / "workspaces.kelb.recovery.partial") == found);
    }
    EXPECT_EQ(read_bytes(dir.path() / "workspaces.kelb.recovery.bak"), "an older backup");
    // Nothing of either file is left open, by name or removed.
    EXPECT_EQ(test_support::descriptors_of(dir.path() / "workspaces.kelb.recovery.partial"),
              std::vector<std::string>{});
    EXPECT_EQ(test_support::descriptors_of(dir.path() / "workspaces.kelb.recovery.bak"), std::vector<std::string>{});
    // The database was closed cleanly: it opens without a repair and holds what it held.
    auto reopened = kelb::DatabaseBuilder().set_repair_callback(kelb::abort_repair_callback).open(db);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    EXPECT_EQ(read_table(*reopened, "t"), (std::map<std::string, std::string>{{"a", "1"}}));
  }
}

TEST_F(RecoveryTest, ACleanStartLeavesTheRemovedFilesToItsCloser) {
  make_clean(database(), {{"a", "1"}});
  write_bytes(backup(), "an older backup");
  // The hold is declared before the Opening and so outlives it; the closer inside the result may
  // call into it until the closer ends.
  test_support::CloseHold hold;
  RecoveryOptions options;
  options.before_background_close = hold.waiter();
  Opening run = open_capturing(database(), options);
  ASSERT_TRUE(run.result.has_value()) << error_text(run);
  EXPECT_EQ(run.result->status.dump(), R"({"backup":null,"integrity_checked":true,"state":"clean"})");
  // Both names are gone at once; the files themselves are still held, to be closed later.
  EXPECT_FALSE(fs::exists(snapshot()));
  EXPECT_FALSE(fs::exists(backup()));
  // Linux adds " (deleted)" to the path of an open descriptor whose name has been removed. The
  // entry therefore proves two things at once: the name is gone and the file is still open.
  EXPECT_EQ(test_support::descriptors_of(snapshot()), std::vector<std::string>{snapshot().string() + " (deleted)"});
  EXPECT_EQ(test_support::descriptors_of(backup()), std::vector<std::string>{backup().string() + " (deleted)"});
  ASSERT_NE(run.result->closing, nullptr);
  // The hold must be released before the join. The other way round, join would wait for a close
  // that is itself waiting for the hold.
  hold.release();
  run.result->closing->join();
  EXPECT_EQ(test_support::descriptors_of(snapshot()), std::vector<std::string>{});
  EXPECT_EQ(test_support::descriptors_of(backup()), std::vector<std::string>{});
  EXPECT_EQ(read_table(run.result->database, "t"), (std::map<std::string, std::string>{{"a", "1"}}));

  // A closer dropped before it was joined joins first: its end leaves nothing open.
  kelb::Database::release_handle(std::move(run.result->database));
  test_support::CloseHold second_hold;
  options.before_background_close = second_hold.waiter();
  Opening again = open_capturing(database(), options);
  ASSERT_TRUE(again.result.has_value()) << error_text(again);
  // Only the snapshot is looked at in this round: the first start already deleted the backup, and
  // a clean start makes no new one.
  EXPECT_EQ(test_support::descriptors_of(snapshot()), std::vector<std::string>{snapshot().string() + " (deleted)"});
  // The release has to come from another thread, because the reset below is expected to block this
  // one until the close is done.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    second_hold.release();
  });
  again.result->closing.reset();
  // The flag tells whether the reset waited. Had it returned at once, the 100 milliseconds would
  // not be over and the hold would still be unreleased.
  EXPECT_TRUE(second_hold.released()) << "the closer's end did not wait for its close";
  EXPECT_EQ(test_support::descriptors_of(snapshot()), std::vector<std::string>{});
  releaser.join();
}

// A name that no longer names the file opened for its removal: the name is removed as it always
// was, and the file now under it is neither changed nor kept open.
TEST_F(RecoveryTest, ARemovedNameThatIsNotTheOpenedFileIsNotKeptOpen) {
  struct Case {
    std::string name;
    std::string replaced;  // the extension of the file replaced between its open and its check
    bool link;             // replaced by a symbolic link to the other file instead of the file itself
  };
  for (const Case& c : std::vector<Case>{{"the snapshot by a file", ".recovery.partial", false},
                                         {"the snapshot by a link", ".recovery.partial", true},
                                         {"the old backup by a file", ".recovery.bak", false},
                                         {"the old backup by a link", ".recovery.bak", true}}) {
    SCOPED_TRACE(c.name);
    test_support::StoreTempDir dir;
    fs::path db = dir.path() / "workspaces.kelb";
    fs::path snapshot_path = dir.path() / "workspaces.kelb.recovery.partial";
    fs::path backup_path = dir.path() / "workspaces.kelb.recovery.bak";
    fs::path foreign = dir.path() / "foreign";
    make_clean(db, {{"a", "1"}});
    write_bytes(backup_path, "an older backup");
    write_bytes(foreign, "someone else's bytes");
    test_support::CloseHold hold;
    RecoveryOptions options;
    options.before_background_close = hold.waiter();
    int replaced = 0;
    // The hook runs between the opening of a file for its removal and the test whether the name
    // still means that file. Replacing the name at this point hits the gap exactly, without
    // relying on timing.
    options.before_same_file_check = [&](const fs::path& path) {
      if (!path.string().ends_with(c.replaced)) return;
      ++replaced;
      // The substitute is built under a spare name and then renamed over the target, so the name
      // is replaced in one step and is at no time missing.
      fs::path next = dir.path() / "next";
      if (c.link) {
        fs::create_symlink(foreign, next);
      } else {
        fs::create_hard_link(foreign, next);  // the foreign file keeps its own name as well
      }
      fs::rename(next, path);
    };
    Opening run = open_capturing(db, options);
    ASSERT_TRUE(run.result.has_value()) << error_text(run);
    // This makes sure that the hook was reached for the chosen file; otherwise the case would pass
    // without any replacement having happened.
    EXPECT_EQ(replaced, 1);
    EXPECT_FALSE(fs::exists(snapshot_path));
    EXPECT_FALSE(fs::exists(backup_path));
    EXPECT_EQ(read_bytes(foreign), "someone else's bytes");
    // Checked while the closer is held back: nothing it was handed may be the foreign file.
    EXPECT_EQ(test_support::descriptors_of_inode(foreign), 0);
    // The path alone would not be enough: a descriptor got through the replaced name would be
    // listed under that name. That is why the inode is counted first.
    EXPECT_EQ(test_support::descriptors_of(foreign), std::vector<std::string>{});
    // The replaced file was closed at once; the other one waits for the closer.
    fs::path replaced_path = c.replaced == ".recovery.bak" ? backup_path : snapshot_path;
    fs::path other_path = c.replaced == ".recovery.bak" ? snapshot_path : backup_path;
    // The file that lost its name is closed right away, while the closer is still held. The start
    // may not hand it over once the name has turned out to mean something else.
    EXPECT_EQ(test_support::descriptors_of(replaced_path), std::vector<std::string>{});
    EXPECT_EQ(test_support::descriptors_of(other_path), std::vector<std::string>{other_path.string() + " (deleted)"});
    hold.release();
    run.result->closing->join();
    EXPECT_EQ(test_support::descriptors_of(other_path), std::vector<std::string>{});
  }
}

TEST_F(RecoveryTest, SnapshotIsAByteCopyReleasingTheDatabase) {
  // Larger than one copy step of any buffer, with a tail that is not a whole page.
  std::string bytes(3 * (1 << 20) + 12345, '\0');
  // The multiplier spreads values that do not repeat in step with a buffer, so a block that was
  // skipped, doubled or put in the wrong place would change the comparison. The size is 3158073
  // bytes, which leaves 57 bytes after the last whole 4096-byte page.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_bytes(database(), bytes);
  // The content is no database, so this also shows that the copy treats the file as plain bytes
  // and does not need to understand it.
  auto copied = copy_database_snapshot(database());
  ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
  EXPECT_EQ(*copied, snapshot());
  EXPECT_TRUE(read_bytes(snapshot()) == bytes);
  // The whole-range lock is gone with the copy: another handle can take it.
  auto again = platform::OpenFile::open(database(), platform::OpenFile::Mode::read_write);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again->try_lock_whole_range());
}

TEST(RecoveryPlatform, WholeRangeLockMeetsEveryOtherHandle) {
  test_support::StoreTempDir dir;
  fs::path path = dir.path() / "f";
  write_bytes(path, "x");
  // Both handles belong to one process on purpose. Classic POSIX record locks are owned by the
  // process and would let the second handle through, so the test fails if the lock is switched to
  // that kind.
  auto a = platform::OpenFile::open(path, platform::OpenFile::Mode::read_write);
  auto b = platform::OpenFile::open(path, platform::OpenFile::Mode::read_write);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a->try_lock_whole_range());
  EXPECT_TRUE(*a->try_lock_whole_range()) << "the holder may take its own range again";
  EXPECT_FALSE(*b->try_lock_whole_range()) << "another handle of the same process is refused";
  // A byte far past the end of the file, where the database engine keeps its locks, is covered.
  ASSERT_TRUE(a->close().has_value());
  // The first handle is closed beforehand, so the refusal at the end can come only from the single
  // byte locked through the engine's backend.
  auto engine_like = kelb::FileBackend::open(path, {});
  ASSERT_TRUE(engine_like.has_value());
  auto taken = (*engine_like)->try_lock_exclusive(kelb::LockRange::single(kelb::LOCK_SPACE_BASE + 1));
  ASSERT_TRUE(taken.has_value() && *taken);
  EXPECT_FALSE(*b->try_lock_whole_range());
}

TEST(RecoveryPlatform, OnlyTheRegularFileANameStillNamesIsOpenedForItsRemoval) {
  test_support::StoreTempDir dir;
  write_bytes(dir.path() / "file", "F");
  write_bytes(dir.path() / "other", "O");
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  fs::create_directory(dir.path() / "directory");
  // The fifo has no writer. An open for reading that waits for one would hang the test here
  // instead of returning an invalid descriptor.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::function<void()> between;
    bool kept;
  };
  // The cases share one directory, so their order matters: the rename uses up "other" and puts it
  // in place of "file", and the last case then removes that file.
  for (const Case& c : std::vector<Case>{
           {"file", {}, true},
           {"missing", {}, false},
           {"link", {}, false},
           {"directory", {}, false},
           {"fifo", {}, false},
           {"file", [&] { fs::rename(dir.path() / "other", dir.path() / "file"); }, false},
           {"file", [&] { fs::remove(dir.path() / "file"); }, false}}) {
    SCOPED_TRACE(c.name + (c.between ? " changed after its open" : ""));
    if (c.name == "file" && !fs::exists(dir.path() / "file")) write_bytes(dir.path() / "file", "F");
    platform::UniqueFd held = platform::open_named_file(dir.path() / c.name, c.between);
    EXPECT_EQ(held.valid(), c.kept);
    if (!held) continue;
    struct stat opened {};
    struct stat named {};
    ASSERT_EQ(::fstat(held.get(), &opened), 0);
    ASSERT_EQ(::stat((dir.path() / c.name).c_str(), &named), 0);
    // The inode numbers are equal when descriptor and name mean the same file. This is the
    // condition under which the name may be removed and the descriptor kept for later.
    EXPECT_EQ(opened.st_ino, named.st_ino);
    EXPECT_EQ(::fcntl(held.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // Reading rights are enough, since the descriptor serves only to keep the file open until it
    // is closed later.
    EXPECT_EQ(::fcntl(held.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  }
}

TEST(RecoveryPlatform, TheCloserClosesWhatItIsHandedByItsJoin) {
  test_support::StoreTempDir dir;
  std::vector<fs::path> files;
  auto hold = std::make_unique<test_support::CloseHold>();
  // The lambda refers to the pointer and not to the object behind it, so each round can put in a
  // fresh hold while the closer stays the same. The closer is declared after the hold and is
  // therefore destroyed before it.
  platform::BackgroundCloser closer([&] { hold->wait(); });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first thread" : "a thread started again after a join");
    // Replacing the hold is harmless at this point: in the first round the closer has been given
    // nothing yet, and in the second it was joined, so nobody is waiting on the old one.
    hold = std::make_unique<test_support::CloseHold>();
    files.clear();
    for (int i = 0; i < 3; ++i) {
      files.push_back(dir.path() / ("f" + std::to_string(round) + std::to_string(i)));
      write_bytes(files.back(), "x");
      platform::UniqueFd fd = platform::open_named_file(files.back());
      ASSERT_TRUE(fd.valid());
      ASSERT_TRUE(*platform::remove_file(files.back()));
      closer.close_later(std::move(fd));
    }
    // An empty descriptor is handed over among the real ones. It must not upset the closer, and
    // the join below has to finish as usual.
    closer.close_later(platform::UniqueFd());
    for (const fs::path& file : files) {
      EXPECT_EQ(test_support::descriptors_of(file), std::vector<std::string>{file.string() + " (deleted)"});
    }
    hold->release();
    // Only the first round starts the closer. In the second it was started and joined before, and
    // what it is handed then must still be closed by the time join returns.
    if (round == 0) closer.start();
    closer.join();
    for (const fs::path& file : files) EXPECT_EQ(test_support::descriptors_of(file), std::vector<std::string>{});
  }
}

TEST(RecoveryPlatform, TheCloserClosesNothingBeforeItIsStarted) {
  test_support::StoreTempDir dir;
  fs::path file = dir.path() / "f";
  write_bytes(file, "x");
  // The counter is atomic because the hook runs on the closer's own thread while the test reads
  // it.
  std::atomic<int> closes = 0;
  platform::BackgroundCloser closer([&] { ++closes; });
  platform::UniqueFd fd = platform::open_named_file(file);
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(*platform::remove_file(file));
  closer.close_later(std::move(fd));
  // The pause gives a closer that began too early the time to show itself; without it, the check
  // for zero could pass merely because the thread had not got round to its work.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(closes.load(), 0);
  EXPECT_EQ(test_support::descriptors_of(file), std::vector<std::string>{file.string() + " (deleted)"});
  closer.start();
  closer.join();
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(test_support::descriptors_of(file), std::vector<std::string>{});
}

TEST(RecoveryPlatform, RenameNoReplaceAndRemove) {
  test_support::StoreTempDir dir;
  write_bytes(dir.path() / "a", "A");
  write_bytes(dir.path() / "b", "B");
  // A target that exists is an ordinary answer, false, and not an error. Both files must then be
  // as they were, which the next two lines check.
  EXPECT_FALSE(*platform::rename_no_replace(dir.path() / "a", dir.path() / "b"));
  EXPECT_EQ(read_bytes(dir.path() / "a"), "A");
  EXPECT_EQ(read_bytes(dir.path() / "b"), "B");
  EXPECT_TRUE(*platform::rename_no_replace(dir.path() / "a", dir.path() / "c"));
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  EXPECT_EQ(read_bytes(dir.path() / "c"), "A");
  EXPECT_TRUE(*platform::remove_file(dir.path() / "c"));
  // The second removal finds nothing and says false, again without an error. Callers can delete a
  // file that may be absent without asking first.
  EXPECT_FALSE(*platform::remove_file(dir.path() / "c"));
  // A missing source is different from an occupied target: here there is no answer at all but an
  // error.
  EXPECT_FALSE(platform::rename_no_replace(dir.path() / "missing", dir.path() / "d").has_value());
  write_bytes(dir.path() / "c", "B");
  EXPECT_TRUE(*platform::same_file_contents(dir.path() / "b", dir.path() / "c"));
  write_bytes(dir.path() / "c", "C");
  EXPECT_FALSE(*platform::same_file_contents(dir.path() / "b", dir.path() / "c"));
  // The file now holds "BB" against "B": different as a whole, yet the shorter one is the
  // beginning of the longer. The prefix test has a direction, so swapping the two arguments turns
  // true into false.
  write_bytes(dir.path() / "c", "BB");
  EXPECT_FALSE(*platform::same_file_contents(dir.path() / "b", dir.path() / "c"));
  EXPECT_TRUE(*platform::file_is_prefix_of(dir.path() / "b", dir.path() / "c"));
  EXPECT_FALSE(*platform::file_is_prefix_of(dir.path() / "c", dir.path() / "b"));
  // "CB" contains the "B" but does not begin with it, which rules out a test that merely looks for
  // the content somewhere in the file.
  write_bytes(dir.path() / "c", "CB");
  EXPECT_FALSE(*platform::file_is_prefix_of(dir.path() / "b", dir.path() / "c"));
}

TEST(RecoveryCallbacks, AbortStopsAtOnceAndProgressPrintsWholePercent) {
  kelb::RepairSession session;
  kelb::abort_repair_callback(session);
  EXPECT_TRUE(session.aborted);

  testing::internal::CaptureStderr();
  // The values show that the percentage is rounded to the nearest whole number: 0.004 is 0.4
  // percent and prints 0, while 0.996 is 99.6 percent and prints 100. Cutting off the fraction
  // would print 99 for the latter.
  for (double progress : {0.0, 0.3, 0.6, 0.9, 0.004, 0.996, 1.0}) {
    kelb::RepairSession s;
    s.progress = progress;
    kelb::print_repair_progress_callback(s);
    // The printing callback must leave the repair running, unlike the aborting one tested above.
    EXPECT_FALSE(s.aborted);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Database recovery: 0%\nDatabase recovery: 30%\nDatabase recovery: 60%\nDatabase recovery: 90%\n"
            "Database recovery: 0%\nDatabase recovery: 100%\nDatabase recovery: 100%\n");
}

}  // namespace
}  // namespace trelm
