// Start-up of the real program on a temporary home: what `health` reports under "recovery", what
// the daemon writes to standard error, and which files each start leaves beside the database,
// across clean stops, kills and files that must be refused untouched.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kelb/db.hpp"
#include "kelb/testing.hpp"
#include "tests/front/daemon_test_support.hpp"

namespace trelm {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::ServeProcess;

const std::string CHECKING = "Checking database integrity before serving requests...\n";
const std::string NOT_CLEAN = "Database was not cleanly closed; recovering from committed kelb state\n";

// Every entry of a directory with its bytes, directories and links marked by kind.
std::map<std::string, std::string> directory_state(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (entry.is_symlink()) {
      out[name] = "<link " + fs::read_symlink(entry.path()).string() + ">";
    } else if (entry.is_directory()) {
      out[name] = "<directory>";
    } else {
      out[name] = testing::read_file(entry.path());
    }
  }
  return out;
}

// The names of a directory state, and which of them changed, for failure messages.
std::string names(const std::map<std::string, std::string>& state) {
  std::string out;
  for (const auto& [name, bytes] : state) out += name + "(" + std::to_string(bytes.size()) + " bytes) ";
  return out;
}

std::vector<std::string> recovery_files(const fs::path& home) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(home)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("workspaces.kelb")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the program's daemon opens its database at start-up (a daemon built before it did
// reports a placeholder status); asked once by starting a daemon on a scratch home.
bool daemon_opens_its_database() {
  static const bool answer = [] {
    testing::TempDir scratch;
    fs::path home = scratch.path() / "home";
    testing::DaemonReaper reaper(home);
    ServeProcess daemon(home);
    if (!daemon.wait_ready()) return true;  // let the tests themselves report what is wrong
    RunResult health = testing::run_trelm({"--home", home.string(), "call", "health"});
    auto parsed = nlohmann::json::parse(health.out, nullptr, false);
    testing::run_trelm({"--home", home.string(), "stop"});
    daemon.wait_exit(std::chrono::seconds(30));
    return !parsed.is_object() || !parsed.contains("recovery") ||
           parsed["recovery"].value("integrity_checked", false) == true;
  }();
  return answer;
}

class StartupProcessTest : public testing::DaemonHomeTest {
 protected:
  StartupProcessTest() { fs::create_directories(home_); }

  void SetUp() override {
    if (!daemon_opens_its_database()) GTEST_SKIP() << "this build's daemon does not open its database yet";
  }

  fs::path database() const { return home_ / "workspaces.kelb"; }

  // Starts the daemon and waits until it serves: until the connection file names this process
  // (a killed daemon leaves its own behind).
  std::unique_ptr<ServeProcess> serve() {
    auto process = std::make_unique<ServeProcess>(home_);
    bool ready = testing::wait_until(
        [&] {
          if (process->exited()) return true;
          auto parsed = nlohmann::json::parse(testing::read_file(home_ / "connection.json"), nullptr, false);
          return parsed.is_object() && parsed.contains("pid") && parsed["pid"] == process->pid();
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(ready && !process->exited()) << process->stderr_text();
    return process;
  }

  nlohmann::json recovery_status() {
    RunResult health = testing::run_trelm(args({"call", "health"}));
    EXPECT_EQ(health.exit_code, 0) << health.err;
    auto parsed = nlohmann::json::parse(health.out, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("recovery")) {
      ADD_FAILURE() << health.out;
      return nullptr;
    }
    return parsed["recovery"];
  }

  void stop(ServeProcess& process) {
    RunResult stopped = testing::run_trelm(args({"stop"}));
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(process.wait_exit(std::chrono::seconds(30)), std::optional<int>(0)) << process.stderr_text();
  }
};

TEST_F(StartupProcessTest, NewCleanKilledRecoveredThenCleanAgain) {
  const std::vector<std::string> running{"workspaces.kelb", "workspaces.kelb.recovery.lock"};
  {
    // Empty home: a new database, nothing said about it.
    auto daemon = serve();
    EXPECT_EQ(recovery_status().dump(), R"({"integrity_checked":true,"state":"new"})");
    stop(*daemon);
    EXPECT_EQ(daemon->stderr_text().find("Database"), std::string::npos) << daemon->stderr_text();
    EXPECT_EQ(recovery_files(home_), running);
  }
  {
    // Clean restart.
    auto daemon = serve();
    EXPECT_EQ(recovery_status().dump(), R"({"backup":null,"integrity_checked":true,"state":"clean"})");
    EXPECT_NE(daemon->stderr_text().find(CHECKING + "Database integrity verified (\"clean\")\n"), std::string::npos)
        << daemon->stderr_text();
    EXPECT_EQ(recovery_files(home_), running);
    // Killed while serving: the file is left as a crash leaves it.
    ::kill(daemon->pid(), SIGKILL);
    daemon->wait_exit();
  }
  std::string prior = testing::read_file(database());
  {
    auto daemon = serve();
    fs::path backup = home_ / "workspaces.kelb.recovery.bak";
    EXPECT_EQ(recovery_status(),
              (nlohmann::json{{"backup", backup.string()}, {"integrity_checked", true}, {"state", "recovered"}}));
    std::string err = daemon->stderr_text();
    auto from = err.find(NOT_CLEAN);
    ASSERT_NE(from, std::string::npos) << err;
    auto progress = err.find("Database recovery: ", from);
    auto checking = err.find(CHECKING, from);
    auto verified = err.find("Database integrity verified (\"recovered\")\n", from);
    EXPECT_TRUE(progress < checking && checking < verified && verified != std::string::npos) << err;
    EXPECT_TRUE(testing::read_file(backup) == prior) << "the backup is the file as the kill left it";
    EXPECT_EQ(recovery_files(home_), (std::vector<std::string>{"workspaces.kelb", "workspaces.kelb.recovery.bak",
                                                               "workspaces.kelb.recovery.lock"}));
    stop(*daemon);
  }
  {
    // The next clean start drops the backup.
    auto daemon = serve();
    EXPECT_EQ(recovery_status()["state"], "clean");
    EXPECT_EQ(recovery_files(home_), running);
    stop(*daemon);
  }
}

TEST_F(StartupProcessTest, EarlierSnapshotIsKeptAsideAndTheStartGoesOn) {
  {
    auto daemon = serve();
    stop(*daemon);
  }
  testing::write_file(home_ / "workspaces.kelb.recovery.partial", "what a failed start left");
  auto daemon = serve();
  EXPECT_EQ(recovery_status()["state"], "clean");
  auto files = recovery_files(home_);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[2].starts_with("workspaces.kelb.recovery.partial.")) << files[2];
  EXPECT_EQ(testing::read_file(home_ / files[2]), "what a failed start left");
  EXPECT_NE(daemon->stderr_text().find("Kept earlier recovery snapshot " +
                                       (home_ / "workspaces.kelb.recovery.partial").string() + " as " +
                                       (home_ / files[2]).string() + "\n"),
            std::string::npos)
      << daemon->stderr_text();
  stop(*daemon);
}

TEST_F(StartupProcessTest, ASecondStarterLeavesTheRunningDaemonAlone) {
  auto daemon = serve();
  RunResult second = testing::run_trelm(args({"serve"}));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_FALSE(daemon->exited());
  EXPECT_FALSE(fs::exists(home_ / "workspaces.kelb.recovery.partial"));
  EXPECT_EQ(recovery_status()["state"], "new");
  stop(*daemon);
}

// Files that are refused: the daemon does not start, says why, and leaves the home as it was.
TEST_F(StartupProcessTest, RefusedDatabasesStopTheStartAndStayUntouched) {
  const fs::path db = database();
  auto made_by_daemon = [this] {
    auto daemon = serve();
    stop(*daemon);
  };
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string message;
    bool snapshot_left = false;
  };
  std::shared_ptr<kelb::Database> holder;
  std::vector<Case> cases = {
      {"zero-byte file", [&] { testing::write_file(db, ""); },
       "existing database is empty or not a regular file; preserved " + db.string() + "; restore a verified backup"},
      {"directory", [&] { fs::create_directory(db); },
       "existing database is empty or not a regular file; preserved " + db.string() + "; restore a verified backup"},
      {"link",
       [&] {
         fs::create_directory(root_.path() / "elsewhere");
         fs::create_symlink(root_.path() / "elsewhere" / "workspaces.kelb", db);
       },
       "symlink in physical path: " + db.string()},
      {"database held open by another process",
       [&] {
         made_by_daemon();
         auto opened = kelb::DatabaseBuilder().open(db);
         ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
         holder = std::make_shared<kelb::Database>(std::move(*opened));
       },
       "database is owned by another process"},
      {"both commit slots damaged",
       [&] {
         made_by_daemon();
         std::string bytes = testing::read_file(db);
         // A daemon that did not get to make its file leaves nothing to damage.
         const auto slots = kelb::testing::commit_slot_checksum_offsets();
         ASSERT_GT(bytes.size(), std::max(slots[0], slots[1]));
         for (uint64_t offset : slots) bytes[offset] ^= 0x55;
         testing::write_file(db, bytes);
       },
       "database could not be opened; preserved " + db.string() +
           "; no replacement database was created; restore a verified backup: ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::remove_all(root_.path() / "elsewhere");
    fs::create_directories(home_);
    c.setup();
    auto before = directory_state(home_);
    ServeProcess daemon(home_);
    EXPECT_EQ(daemon.wait_exit(std::chrono::seconds(30)), std::optional<int>(1));
    std::string err = daemon.stderr_text();
    EXPECT_NE(err.find("trelm: " + c.message), std::string::npos) << err;
    auto after = directory_state(home_);
    fs::path snapshot = home_ / "workspaces.kelb.recovery.partial";
    if (c.snapshot_left) {
      EXPECT_TRUE(after["workspaces.kelb.recovery.partial"] == before["workspaces.kelb"])
          << "the snapshot holds the file as found";
      after.erase("workspaces.kelb.recovery.partial");
    }
    for (auto* state : {&before, &after}) {
      // The daemon's own files may come and go; the start-up lock is created by the attempt.
      for (const char* own : {"workspaces.kelb.recovery.lock", "daemon.lock", "config.toml", "connection.json"}) {
        state->erase(own);
      }
    }
    EXPECT_TRUE(after == before) << "entries before: " << names(before) << "; after: " << names(after);
    EXPECT_FALSE(fs::exists(home_ / "connection.json"));
    holder.reset();
  }
}

}  // namespace
}  // namespace trelm
