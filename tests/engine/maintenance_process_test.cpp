// Maintenance of the real program on a temporary home: `trelm compact` without a daemon, with one,
// and without a database; and kill loops that end the program with SIGKILL at random moments of a
// garbage collection or a compaction (run by the daemon, or in-process by `trelm compact`). After
// each kill the next start-up must recover, pass its integrity check, and hold either everything
// as it was before the collection or everything as it is after it: never a mix of the two.
// Seeded (TRELM_TEST_SEED replays one run), short by default (TRELM_TEST_SCALE lengthens).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/default_services.hpp"
#include "engine/engine.hpp"
#include "engine/gc.hpp"
#include "engine/record_store.hpp"
#include "engine_fixture.hpp"
#include "gc_tables_dump.hpp"
#include "kelb/db.hpp"
#include "records/repository.hpp"
#include "tests/front/daemon_test_support.hpp"

extern char** environ;

namespace trelm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::RunResult;
using test_support::dump_gc_tables;
using Dump = std::map<std::string, std::string>;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::uint64_t value = std::strtoull(text, nullptr, 10);
  return value == 0 ? fallback : value;
}

// The dump of a database file that must have been closed cleanly (repair is refused).
Dump dump_closed(const fs::path& path) {
  auto db = kelb::DatabaseBuilder().set_repair_callback_abort().open(path);
  EXPECT_TRUE(db.has_value()) << "not closed cleanly: " << (db ? "" : db.error().to_string());
  if (!db) return {};
  return dump_gc_tables(*db);
}

// How two dumps differ, shortly, for failure messages.
std::string difference(const Dump& actual, const Dump& expected) {
  std::size_t missing = 0, extra = 0, changed = 0;
  for (const auto& [key, value] : expected) {
    auto it = actual.find(key);
    if (it == actual.end()) {
      ++missing;
    } else if (it->second != value) {
      ++changed;
    }
  }
  for (const auto& [key, value] : actual) extra += expected.contains(key) ? 0 : 1;
  return fmt::format("{} missing, {} extra, {} changed", missing, extra, changed);
}

std::string random_text(std::mt19937_64& random, std::size_t size) {
  std::string text(size, '\0');
  for (auto& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

std::string oid_of(std::mt19937_64& random) { return fmt::format("{:016x}{:016x}{:016x}{:016x}", random(), random(), random(), random()); }

std::string revision_text(const std::string& id, std::optional<std::string> parent, const std::string& blob,
                          std::uint64_t size) {
  Revision revision{.id = id, .repo = "keep", .parent = std::move(parent), .base = "c", .changes = {},
                    .message = "m", .timestamp = 1};
  revision.changes["dir/file"] = Entry{"blob", blob, "100644", size};
  std::string text;
  revision.write_json(text);
  return text;
}

// One round's records: a short live chain under a workspace of its own and one behind an export
// pin, a long unreachable chain whose blobs make a few MiB of garbage, and Git objects held by a
// kept repository and by one that no longer exists.
void add_round(kelb::Database& db, int round, std::mt19937_64& random) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.has_value()) << txn.error().to_string();
  {
    auto records = txn->open_table(RECORDS_TABLE);
    ASSERT_TRUE(records.has_value());
    auto insert = [&](const std::string& key, const std::string& value) {
      ASSERT_TRUE(records->insert(key, value).has_value()) << key;
    };
    if (round == 0) {
      Repository keep{.id = "keep", .path = "/nonexistent/keep", .git_dir = "/nonexistent/keep/.git", .stored = true,
                      .refs = {}, .author_name = "a", .author_email = "a@example.com", .fetch_source = std::nullopt};
      std::string text;
      ASSERT_TRUE(keep.write_json(text).has_value());
      insert("r/keep", text);
    }
    struct Chain {
      std::string prefix;
      int length;
      std::size_t blob_bytes;
      enum { WORKSPACE, PIN, NONE } root;
    };
    for (const Chain& chain : {Chain{"live", 8, 2048, Chain::WORKSPACE}, Chain{"pinned", 4, 2048, Chain::PIN},
                               Chain{"garbage", 700, 4096, Chain::NONE}}) {
      std::optional<std::string> parent;
      for (int i = 0; i < chain.length; ++i) {
        const std::string id = fmt::format("{}-{}-{}", chain.prefix, round, i);
        const std::string blob = oid_of(random);
        insert("b/" + blob, random_text(random, chain.blob_bytes));
        insert("v/" + id, revision_text(id, parent, blob, chain.blob_bytes));
        parent = id;
      }
      if (chain.root == Chain::WORKSPACE) {
        std::string text;
        Workspace{.id = fmt::format("w{}", round), .repo = "keep", .head = *parent}.write_json(text);
        insert(fmt::format("w/w{}", round), text);
      } else if (chain.root == Chain::PIN) {
        insert(fmt::format("export/keep/{}", *parent), nlohmann::json{{"revision", *parent}, {"commit", "c"}}.dump());
      }
    }
  }
  {
    auto members = txn->open_table(GC_GIT_MEMBERS_TABLE);
    ASSERT_TRUE(members.has_value());
    auto objects = txn->open_table(GC_GIT_OBJECTS_TABLE);
    ASSERT_TRUE(objects.has_value());
    for (int i = 0; i < 60; ++i) {
      const std::string oid = oid_of(random).substr(0, 40);
      ASSERT_TRUE(objects->insert(oid, random_text(random, 1024)).has_value());
      // Even objects are shared by both repositories, odd ones only by the one that is gone.
      if (i % 2 == 0) {
        ASSERT_TRUE(members->insert("keep/" + oid, "").has_value());
      }
      ASSERT_TRUE(members->insert(fmt::format("gone{}/{}", round, oid), "").has_value());
    }
  }
  ASSERT_TRUE(txn->commit().has_value());
}

// The dump a collection must leave: a copy of the (cleanly closed) file collected in this process.
Dump collected_dump(const fs::path& database, const fs::path& scratch) {
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  fs::copy_file(database, scratch / "workspaces.kelb");
  auto db = kelb::DatabaseBuilder().open(scratch / "workspaces.kelb");
  EXPECT_TRUE(db.has_value());
  if (!db) return {};
  Engine engine;
  engine.home = scratch;
  engine.database = std::make_shared<kelb::Database>(std::move(*db));
  engine.services = make_default_services();
  auto result = engine.gc();
  EXPECT_TRUE(result.has_value()) << result.error().to_string();
  Dump out = dump_gc_tables(*engine.database);
  engine.database.reset();
  fs::remove_all(scratch);
  return out;
}

// Opens the home in this process as a daemon would, checks how start-up found the database, and
// returns the engine (closing it closes the database cleanly).
std::shared_ptr<Engine> open_home(const fs::path& home, std::vector<std::string> allowed_states) {
  engine_test::StderrCapture quiet;
  auto engine = Engine::open(home, Config{}, make_default_services());
  const std::string err = quiet.finish();
  EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().to_string()) << "\n" << err;
  if (!engine) return nullptr;
  const auto& status = (*engine)->storage_status;
  EXPECT_EQ(status.value("integrity_checked", false), true) << status.dump();
  const std::string state = status.value("state", "");
  EXPECT_NE(std::find(allowed_states.begin(), allowed_states.end(), state), allowed_states.end())
      << "start-up found the database " << status.dump() << "\n" << err;
  return *engine;
}

// A program run that the test may kill.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& args, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (output.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const std::string program = testing::trelm_binary().string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Spawned() { kill(); }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status once it has ended by itself, without waiting.
  std::optional<int> poll() {
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_;
  }
  // Ends it with SIGKILL unless it ended already; true when the kill ended it.
  bool kill() {
    if (pid_ <= 0 || poll()) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

enum class Killed { GC_IN_DAEMON, COMPACTION_IN_DAEMON, COMPACT_COMMAND };

// Runs the maintenance the mode names and ends the program `delay` after the request was made
// (no kill when `delay` is empty). Answers whether the maintenance had reported success first.
struct RoundOutcome {
  bool completed = false;
  bool killed = false;
  Clock::duration took{};
  std::string output;
};

RoundOutcome run_round(Killed mode, const fs::path& home, std::optional<Clock::duration> delay) {
  RoundOutcome outcome;
  const std::vector<std::string> home_args{"--home", home.string()};
  if (mode == Killed::COMPACT_COMMAND) {
    std::vector<std::string> args = home_args;
    args.push_back("compact");
    const fs::path output = home.parent_path() / "compact.out";
    const auto start = Clock::now();
    Spawned compact(args, output);
    EXPECT_TRUE(compact.valid());
    while (!compact.poll() && (!delay || Clock::now() - start < *delay)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    outcome.took = Clock::now() - start;
    outcome.killed = compact.kill();
    if (auto status = compact.poll(); !outcome.killed && status) {
      outcome.completed = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
      outcome.output = testing::read_file(output) + testing::read_file(output.string() + ".err");
      EXPECT_TRUE(outcome.completed) << outcome.output;
    }
    return outcome;
  }

  fs::remove(home / "connection.json");  // a killed daemon leaves its own behind
  std::vector<std::string> serve_args = home_args;
  serve_args.push_back("serve");
  Spawned serve(serve_args, home.parent_path() / "serve.out");
  const bool ready = testing::wait_until(
      [&] {
        if (serve.poll()) return true;
        auto parsed = nlohmann::json::parse(testing::read_file(home / "connection.json"), nullptr, false);
        return parsed.is_object() && parsed.contains("pid") && parsed["pid"] == serve.pid();
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(ready && !serve.poll()) << testing::read_file(home.parent_path() / "serve.out.err");
  if (!ready || serve.poll()) return outcome;

  std::vector<std::string> call_args = home_args;
  call_args.insert(call_args.end(), {"call", mode == Killed::GC_IN_DAEMON ? "gc" : "database_compact"});
  const auto start = Clock::now();
  auto call = std::async(std::launch::async, [&] { return testing::run_trelm(call_args); });
  while (call.wait_for(std::chrono::microseconds(200)) != std::future_status::ready &&
         (!delay || Clock::now() - start < *delay)) {
  }
  outcome.took = Clock::now() - start;
  outcome.killed = serve.kill();
  RunResult answer = call.get();
  outcome.output = answer.out + answer.err;
  outcome.completed = answer.exit_code == 0;
  if (!outcome.killed || !delay) {
    EXPECT_TRUE(outcome.completed) << outcome.output;
  }
  return outcome;
}

void write_config(const fs::path& home) {
  fs::create_directories(home);
  // Compact whatever can be reclaimed, and never on the daemon's own initiative.
  testing::write_file(home / "config.toml", "auto_compact = false\ncompact_min_reclaim_bytes = 0\n");
}

void kill_loop(Killed mode, std::uint64_t fallback_seed) {
  const std::uint64_t seed = env_number("TRELM_TEST_SEED", fallback_seed);
  const std::uint64_t rounds = 6 * env_number("TRELM_TEST_SCALE", 1);
  SCOPED_TRACE(fmt::format("seed {} (TRELM_TEST_SEED replays it)", seed));
  std::mt19937_64 random(seed);
  testing::TempDir root;
  const fs::path home = root.path() / "home";
  testing::DaemonReaper reaper(home);
  write_config(home);
  {
    auto engine = open_home(home, {"new"});
    ASSERT_TRUE(engine);
  }

  Clock::duration estimate{};
  int killed_before_done = 0;
  // Until at least one kill has landed before the end (a few more rounds at most, should the
  // machine's speed change under the loop).
  std::uint64_t round = 0;
  for (; round < rounds || (killed_before_done == 0 && round < 3 * rounds); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    {
      auto engine = open_home(home, {"clean", "recovered"});
      ASSERT_TRUE(engine);
      add_round(*engine->database, static_cast<int>(round), random);
    }
    const Dump before = dump_closed(home / "workspaces.kelb");
    const Dump after = collected_dump(home / "workspaces.kelb", root.path() / "scratch");
    ASSERT_NE(before, after) << "the round made no garbage";

    // The first round runs to its end and measures the maintenance; later ones are cut at a
    // random moment up to a little past that length.
    std::optional<Clock::duration> delay;
    if (round > 0) {
      const auto span = std::chrono::duration_cast<std::chrono::microseconds>(estimate * 5 / 4).count();
      delay = std::chrono::microseconds(random() % static_cast<std::uint64_t>(span + 1));
    }
    const RoundOutcome outcome = run_round(mode, home, delay);
    if (round == 0) {
      ASSERT_TRUE(outcome.completed) << outcome.output;
      estimate = outcome.took;
    }
    if (outcome.killed && !outcome.completed) ++killed_before_done;
    // A run that ended before its kill shows the maintenance is quicker now: aim shorter.
    if (round > 0 && outcome.completed) estimate = std::min(estimate, outcome.took);

    // A daemon always held the database open when it was killed; `trelm compact` may not have
    // opened it yet. A run that ended by itself closed it.
    std::vector<std::string> states{"recovered"};
    if (mode == Killed::COMPACT_COMMAND && outcome.killed) states.push_back("clean");
    if (!outcome.killed) states = {"clean"};
    auto engine = open_home(home, states);
    ASSERT_TRUE(engine);
    const Dump now = dump_gc_tables(*engine->database);
    if (outcome.completed) {
      EXPECT_EQ(now, after) << "reported done, yet: " << difference(now, after);
    } else {
      EXPECT_TRUE(now == before || now == after)
          << "a mix: against before " << difference(now, before) << "; against after " << difference(now, after);
    }
  }
  EXPECT_GE(killed_before_done, 1) << "no kill landed before the maintenance ended";
  std::printf("maintenance kill loop: %llu rounds, %d killed before the end, a full run took %.3f s\n",
              static_cast<unsigned long long>(round), killed_before_done,
              std::chrono::duration<double>(estimate).count());
}

TEST(MaintenanceKillLoop, GcInTheDaemon) { kill_loop(Killed::GC_IN_DAEMON, 20261218); }
TEST(MaintenanceKillLoop, CompactionInTheDaemon) { kill_loop(Killed::COMPACTION_IN_DAEMON, 20261219); }
TEST(MaintenanceKillLoop, CompactCommandWithoutDaemon) { kill_loop(Killed::COMPACT_COMMAND, 20261220); }

// ---- `trelm compact` ----

class CompactCommandTest : public testing::DaemonHomeTest {
 protected:
  fs::path database() const { return home_ / "workspaces.kelb"; }

  // A home with a closed database holding garbage; the dumps before and after a collection.
  void prepare(const std::string& config) {
    fs::create_directories(home_);
    testing::write_file(home_ / "config.toml", config);
    {
      auto engine = open_home(home_, {"new"});
      ASSERT_TRUE(engine);
      std::mt19937_64 random(7);
      for (int round = 0; round < 2; ++round) add_round(*engine->database, round, random);
    }
    before_ = dump_closed(database());
    after_ = collected_dump(database(), root_.path() / "scratch");
    ASSERT_NE(before_, after_);
  }

  nlohmann::json recovery_status() {
    RunResult health = testing::run_trelm(args({"call", "health"}));
    EXPECT_EQ(health.exit_code, 0) << health.err;
    auto parsed = nlohmann::json::parse(health.out, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("recovery")) return nullptr;
    return parsed["recovery"];
  }

  // Checks a compaction's report: what it says and that it is printed as compact JSON.
  static nlohmann::json report_of(const RunResult& run) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto parsed = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << run.out;
    if (parsed.is_discarded()) return nullptr;
    EXPECT_EQ(run.out, parsed.dump() + "\n") << "not compact JSON with sorted members";
    return parsed;
  }

  // `file_size` is the file's length now; a clean close after the report may have added the
  // allocator's state to it, so with `closed_since` it may be a little longer than reported.
  static void expect_compacted(const nlohmann::json& report, std::uint64_t file_size, bool closed_since) {
    ASSERT_TRUE(report.is_object()) << report.dump();
    EXPECT_EQ(report["compacted"], true) << report.dump();
    EXPECT_EQ(report["reason"], "compacted");
    EXPECT_EQ(report["integrity_checked"], true);
    EXPECT_EQ(report["threshold_bytes"], 0u);
    EXPECT_GT(report["estimated_reclaimable_bytes"].get<std::uint64_t>(), 0u);
    const auto before = report["before_bytes"].get<std::uint64_t>();
    const auto after = report["after_bytes"].get<std::uint64_t>();
    EXPECT_LT(after, before);
    EXPECT_EQ(report["reclaimed_bytes"].get<std::uint64_t>(), before - after);
    if (closed_since) {
      EXPECT_LE(after, file_size);
      EXPECT_LT(file_size, before);
    } else {
      EXPECT_EQ(after, file_size);
    }
    EXPECT_EQ(report.size(), 8u) << report.dump();
  }

  Dump before_, after_;
};

TEST_F(CompactCommandTest, WithoutDaemonCompactsInProcessAndClosesTheDatabaseCleanly) {
  prepare("auto_compact = false\ncompact_min_reclaim_bytes = 0\n");
  RunResult run = testing::run_trelm(args({"compact"}));
  nlohmann::json report = report_of(run);
  expect_compacted(report, fs::file_size(database()), true);
  // It ran the engine's start-up itself, on a database closed cleanly.
  EXPECT_EQ(run.err, "Checking database integrity before serving requests...\nDatabase integrity verified (\"clean\")\n");
  EXPECT_EQ(dump_closed(database()), after_) << "the state was not dropped before the lock, or lost records";

  // The next daemon finds the file closed cleanly, and nothing lost.
  {
    testing::ServeProcess serve(home_);
    ASSERT_TRUE(serve.wait_ready()) << serve.stderr_text();
    nlohmann::json recovery = recovery_status();
    ASSERT_TRUE(recovery.is_object());
    EXPECT_EQ(recovery["state"], "clean") << recovery.dump();
    EXPECT_EQ(recovery["integrity_checked"], true) << recovery.dump();
    EXPECT_EQ(testing::run_trelm(args({"stop"})).exit_code, 0);
    EXPECT_EQ(serve.wait_exit(std::chrono::seconds(30)), std::optional<int>(0));
  }
  EXPECT_EQ(dump_closed(database()), after_);

  // With the default threshold the same command collects nothing more and keeps the file.
  testing::write_file(home_ / "config.toml", "");
  const auto size = fs::file_size(database());
  RunResult again = testing::run_trelm(args({"compact"}));
  nlohmann::json below = report_of(again);
  EXPECT_EQ(below, (nlohmann::json{{"compacted", false},
                                   {"reason", "below_threshold"},
                                   {"before_bytes", size},
                                   {"after_bytes", size},
                                   {"reclaimed_bytes", 0},
                                   {"threshold_bytes", 1000000000}}));
  EXPECT_EQ(dump_closed(database()), after_);
}

TEST_F(CompactCommandTest, WithDaemonRunningIsHandedToTheDaemon) {
  prepare("auto_compact = false\ncompact_min_reclaim_bytes = 0\n");
  testing::ServeProcess serve(home_);
  ASSERT_TRUE(serve.wait_ready()) << serve.stderr_text();
  RunResult run = testing::run_trelm(args({"compact"}));
  nlohmann::json report = report_of(run);
  expect_compacted(report, fs::file_size(database()), false);
  EXPECT_EQ(run.err, "");  // no start-up of its own
  EXPECT_FALSE(serve.exited());

  // The daemon ran it: its maintenance status holds the very report that was printed.
  RunResult status = testing::run_trelm(args({"call", "maintenance_status"}));
  ASSERT_EQ(status.exit_code, 0) << status.err;
  nlohmann::json maintenance = nlohmann::json::parse(status.out, nullptr, false);
  EXPECT_EQ(maintenance["state"], "ready") << status.out;
  EXPECT_EQ(maintenance["result"], report);
  EXPECT_TRUE(maintenance["finished"].is_number_unsigned());

  EXPECT_EQ(testing::run_trelm(args({"stop"})).exit_code, 0);
  EXPECT_EQ(serve.wait_exit(std::chrono::seconds(30)), std::optional<int>(0));
  EXPECT_EQ(dump_closed(database()), after_);
}

TEST_F(CompactCommandTest, NoDatabaseAndAHeldLockWithoutDaemon) {
  // A home that does not exist yet: made, with its lock file, and no database is created.
  RunResult fresh = testing::run_trelm(args({"compact"}));
  EXPECT_EQ(fresh.exit_code, 1);
  EXPECT_EQ(fresh.out, "");
  EXPECT_EQ(fresh.err, "trelm: no database to compact\n");
  EXPECT_TRUE(fs::is_directory(home_));
  EXPECT_TRUE(fs::exists(home_ / "daemon.lock"));
  EXPECT_FALSE(fs::exists(database()));

  // A lock held by something that is no daemon: the command hands the work over and reports
  // that no daemon answers.
  const int holder = ::open((home_ / "daemon.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  RunResult held = testing::run_trelm(args({"compact"}));
  ::close(holder);
  EXPECT_EQ(held.exit_code, 1);
  EXPECT_EQ(held.out, "");
  EXPECT_TRUE(held.err.starts_with("trelm: daemon not running; run trelm start: ")) << held.err;
  EXPECT_FALSE(fs::exists(database()));

  // The lock released again, the answer is the missing database once more.
  RunResult released = testing::run_trelm(args({"compact"}));
  EXPECT_EQ(released.err, "trelm: no database to compact\n");
}

}  // namespace
}  // namespace trelm
