// The engine's start-up (schema, migration, sweeps, clean close on failure) and its operation
// entry (gc apart from every other name, the lifecycle lock and its poisoning), with fake
// services standing in for the subsystems above the engine.
#include "engine/engine.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "engine/daemon_state.hpp"
#include "engine/default_services.hpp"
#include "engine_fixture.hpp"
#include "open_descriptors.hpp"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using engine_test::FakeServices;
using engine_test::read_database;
using engine_test::Records;
using engine_test::StderrCapture;
using engine_test::TempHome;
using engine_test::write_database;

// Success is rendered as the text "<success>", so one EXPECT_EQ covers both outcomes and a
// mismatch prints the error itself.
std::string error_text(const auto& result) { return result ? std::string("<success>") : result.error().to_string(); }

// The migration's own lines among what start-up wrote to standard error.
std::string migration_lines(const std::string& text) {
  // getline drops the newline, so a kept line gets one back. Whatever else start-up writes between
  // the kept lines does not disturb an exact comparison.
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with("Migrating ") || line.starts_with("Repository ")) out += line + "\n";
  }
  return out;
}

// The text comes from Repository's own writer, so a second call with the same arguments gives the
// text the database must still hold for a record the migration left alone. Author and refs keep
// their defaults, which lets a test tell what an import filled in.
std::string repository_json(const std::string& id, const std::string& git_dir, bool stored) {
  Repository repository;
  repository.id = id;
  repository.path = "/checkouts/" + id;
  repository.git_dir = git_dir;
  repository.stored = stored;
  std::string text;
  EXPECT_TRUE(repository.write_json(text));
  return text;
}

// The opened path has parents that do not exist yet and a ".." in the middle. The engine must
// create the parents, report the reduced path as its home, and close the database when the last
// reference goes, so that the file can be read back afterwards.
TEST(EngineOpen, NewHomeIsCreatedCanonicalAndMigratedToSchema2) {
  TempHome temp;
  const auto home = temp.root() / "a" / "b" / ".." / "b" / "home";
  auto services = std::make_shared<FakeServices>();
  {
    auto engine = Engine::open(home, Config{}, services);
    ASSERT_TRUE(engine) << engine.error().to_string();
    EXPECT_EQ((*engine)->home, std::filesystem::canonical(temp.root() / "a" / "b" / "home"));
    EXPECT_EQ((*engine)->storage_status, (nlohmann::json{{"integrity_checked", true}, {"state", "new"}}));
    // The engine holds the one reference to the database, so the end of this scope is what closes
    // the file. A reference kept elsewhere would leave it open.
    EXPECT_EQ((*engine)->database.use_count(), 1);
    // The order matters as much as the names. No import appears because a new home has no
    // repository records, although the migration still ran and left schema "2" behind.
    EXPECT_EQ(services->recorded(), (std::vector<std::string>{"create_git_tables", "cleanup_pending_transfers",
                                                             "reclaim_legacy_builds", "sweep_leases"}));
  }
  // Dropping the engine closed the database cleanly.
  EXPECT_EQ(read_database(temp.root() / "a" / "b" / "home" / "workspaces.kelb"),
            (std::map<std::string, std::string>{{"schema", "2"}}));
}

// Opens an existing home with an old recovery backup in it while the background closes are
// blocked. Both recovery files lose their names during the open, yet their descriptors stay with
// the engine. Ending the engine must then block until the closes are released and done.
TEST(EngineOpen, TheEnginesEndWaitsForTheClosesOfWhatItsStartRemoved) {
  TempHome temp;
  auto services = std::make_shared<FakeServices>();
  {
    // This first start creates the database and closes it at the end of the scope, so the start
    // under test finds an existing one and reports "clean" instead of "new".
    auto first = Engine::open(temp.home(), Config{}, services);
    ASSERT_TRUE(first) << first.error().to_string();
  }
  const auto snapshot = temp.home() / "workspaces.kelb.recovery.partial";
  const auto backup = temp.home() / "workspaces.kelb.recovery.bak";
  { std::ofstream(backup) << "an older backup"; }
  test_support::CloseHold hold;
  RecoveryOptions recovery;
  // The waiter stops the background closes before they happen, which makes the moment between
  // unlinking a file and closing it long enough to look at.
  recovery.before_background_close = hold.waiter();
  StderrCapture capture;
  auto engine = Engine::open(temp.home(), Config{}, services, recovery);
  ASSERT_TRUE(engine) << engine.error().to_string();
  EXPECT_EQ((*engine)->storage_status["state"], "clean");
  EXPECT_FALSE(std::filesystem::exists(snapshot));
  EXPECT_FALSE(std::filesystem::exists(backup));
  // The closes are still held back: the engine owns them.
  EXPECT_EQ(test_support::descriptors_of(snapshot), std::vector<std::string>{snapshot.string() + " (deleted)"});
  // Linux appends " (deleted)" to the target of a descriptor whose file has been unlinked. The
  // exact match therefore shows two things at once: the name is gone, and one descriptor is still
  // open.
  EXPECT_EQ(test_support::descriptors_of(backup), std::vector<std::string>{backup.string() + " (deleted)"});
  // The release has to come from another thread, because reset() blocks this one until the closes
  // are done. The delay lets reset() run first: an engine that did not wait would return well
  // inside the 100 ms, with the hold not yet released.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    hold.release();
  });
  engine->reset();
  // This has to be checked before the join. Once the releaser has been joined the hold is released
  // in any case, and the check would prove nothing.
  EXPECT_TRUE(hold.released()) << "the engine ended before the closes it owned";
  EXPECT_EQ(test_support::descriptors_of(snapshot), std::vector<std::string>{});
  EXPECT_EQ(test_support::descriptors_of(backup), std::vector<std::string>{});
  releaser.join();
}

// A zero task timeout fails validation, and that must happen before the first side effect: no home
// directory is made and no service is called.
TEST(EngineOpen, InvalidConfigurationCreatesNothing) {
  TempHome temp;
  Config config;
  config.task_timeout_seconds = 0;
  auto services = std::make_shared<FakeServices>();
  auto engine = Engine::open(temp.home(), config, services);
  ASSERT_FALSE(engine);
  // The expected error is taken from validate() itself, so the test pins that open() passes it on
  // unchanged without repeating its wording.
  EXPECT_EQ(engine.error(), config.validate().error());
  EXPECT_FALSE(std::filesystem::exists(temp.home()));
  EXPECT_TRUE(services->recorded().empty());
}

// Each row builds a database by hand and opens it. A missing record, "1" and "2" are accepted and
// end as "2"; anything else is refused with the file left as it was.
TEST(EngineOpen, SchemaTable) {
  struct Case {
    const char* name;
    std::optional<std::string> schema;  // none: no "schema" record
    bool table;                         // whether "records_v1" exists at all
    std::string error;                  // empty: the open succeeds
  };
  // The row "2\n" differs from an accepted value by one trailing newline and is still refused, so
  // the stored text has to match exactly and is not read leniently as a number.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, true, ""},
      {"no table", std::nullopt, false, ""},
      {"one", "1", true, ""},
      {"two", "2", true, ""},
      {"three", "3", true, "unsupported database schema"},
      {"twelve", "12", true, "unsupported database schema"},
      {"empty", "", true, "unsupported database schema"},
      {"json number", "2\n", true, "unsupported database schema"},
      {"zero", "0", true, "unsupported database schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome temp;
    // An unrelated record goes along with the schema, to show that neither an accepted nor a
    // refused open touches other data.
    Records records{{"w/keep", R"({"id":"keep","repo":"r","head":"h"})"}};
    if (c.schema) records["schema"] = *c.schema;
    write_database(temp.database(), records, c.table);
    const auto before = read_database(temp.database());

    auto services = std::make_shared<FakeServices>();
    auto engine = Engine::open(temp.home(), Config{}, services);
    EXPECT_EQ(error_text(engine), c.error.empty() ? "<success>" : c.error);
    if (engine) {
      // A database that was there before the open reports "clean", even when it lacked the records
      // table; "new" is what a freshly created home reports.
      EXPECT_EQ((*engine)->storage_status.value("state", ""), "clean");
      // The engine has to let go of the database before the file is read back below.
      engine->reset();
      auto after = read_database(temp.database());
      EXPECT_EQ(after["schema"], "2");
      // Start-up may have added or changed "schema", so it is checked by itself and then taken out
      // of both maps. The rest must match exactly. For a row that had no such record, erasing it
      // from `expected` does nothing.
      after.erase("schema");
      auto expected = before;
      expected.erase("schema");
      EXPECT_EQ(after, expected);
    } else {
      // Refused before anything else ran; the file keeps exactly what it had and was closed.
      EXPECT_TRUE(services->recorded().empty());
      // Reading the file here also needs the refused open to have closed it.
      EXPECT_EQ(read_database(temp.database()), before);
    }
  }
}

// Makes the four service steps of start-up fail one after the other. The recorded calls must end
// with the failing step, its error must come out unchanged, and the database must be closed and
// readable although no engine was returned.
TEST(EngineOpen, StartUpFailuresStopAtTheirStepAndCloseTheDatabase) {
  struct Case {
    std::string failing;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"create_git_tables", {"create_git_tables"}},
      {"cleanup_pending_transfers", {"create_git_tables", "cleanup_pending_transfers"}},
      {"reclaim_legacy_builds", {"create_git_tables", "cleanup_pending_transfers", "reclaim_legacy_builds"}},
      {"sweep_leases", {"create_git_tables", "cleanup_pending_transfers", "reclaim_legacy_builds", "sweep_leases"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    TempHome temp;
    auto services = std::make_shared<FakeServices>();
    services->failures[c.failing] = c.failing + " broke";
    auto engine = Engine::open(temp.home(), Config{}, services);
    EXPECT_EQ(error_text(engine), c.failing + " broke");
    EXPECT_EQ(services->recorded(), c.calls);
    // records_v1 and "schema" stay committed; the migration (between the first and second
    // sweep) wrote "2" only when it ran.
    const bool migrated = c.failing != "create_git_tables" && c.failing != "cleanup_pending_transfers";
    // With "cleanup_pending_transfers" failing, the migration was not reached and the file says
    // "1". With "reclaim_legacy_builds" failing, the migration had already committed, so the file
    // says "2" although the start as a whole failed.
    EXPECT_EQ(read_database(temp.database()),
              (std::map<std::string, std::string>{{"schema", migrated ? "2" : "1"}}));
  }
}

// Four starts over one database: the first stops at gamma's missing directory, the second at
// zeta's import, the third finishes, and the fourth finds nothing to do. A start gets fresh fake
// services, so its recorded calls and injected failures belong to it alone.
TEST(EngineMigration, PartWayFailureResumeAndMissingGitDirectory) {
  TempHome temp;
  // beta is already stored and must be passed over. The key "ra" sorts directly after the "r/"
  // range, since 'a' is greater than '/'. A listing that ran past its prefix would meet a value
  // that is not JSON and fail the start.
  write_database(temp.database(), {{"schema", "1"},
                                   {"r/alpha", repository_json("alpha", "/git/alpha", false)},
                                   {"r/beta", repository_json("beta", "/git/beta", true)},
                                   {"r/gamma", repository_json("gamma", "/git/gamma", false)},
                                   {"r/zeta", repository_json("zeta", "/git/zeta", false)},
                                   {"ra", "not a repository record and not under r/"}});
  const auto beta_before = read_database(temp.database())["r/beta"];

  // gamma's Git directory is gone: alpha is migrated and committed, gamma and zeta are not.
  auto services = std::make_shared<FakeServices>();
  // Opening this directory fails, which stops the migration at gamma, after alpha in key order and
  // before zeta.
  services->missing_git_dirs = {"/git/gamma"};
  {
    StderrCapture capture;
    auto engine = Engine::open(temp.home(), Config{}, services);
    const std::string text = capture.finish();
    EXPECT_EQ(error_text(engine),
              "migration needs original repository at /git/gamma; restore it and retry: "
              "could not find repository at '/git/gamma'");
    // A repository's first line is written before its work and the second after it. gamma
    // therefore has just the first one, and beta, already stored, has none.
    EXPECT_EQ(migration_lines(text),
              "Migrating Git objects for repository alpha into kelb...\n"
              "Repository alpha migration complete\n"
              "Migrating Git objects for repository gamma into kelb...\n");
  }
  // gamma has no import call because opening its source failed first, and zeta was not tried. The
  // two later start-up steps are missing too, as a failed migration ends the start.
  EXPECT_EQ(services->recorded(),
            (std::vector<std::string>{"create_git_tables", "cleanup_pending_transfers", "open_git_source /git/alpha",
                                      "import_repository alpha /git/alpha", "open_git_source /git/gamma"}));
  auto stored = read_database(temp.database());
  // The schema moves to "2" once all repositories are through; alpha's own commit does not change
  // it.
  EXPECT_EQ(stored["schema"], "1");
  auto alpha = Repository::from_json_text(stored["r/alpha"]);
  ASSERT_TRUE(alpha);
  EXPECT_TRUE(alpha->stored);
  // repository_json set neither an author nor refs, so these values came in with the import. The
  // migration has to write back the whole imported record and not merely flip `stored`.
  EXPECT_EQ(alpha->author_name, "Imported Author");
  EXPECT_EQ(alpha->refs.at("HEAD"), std::string(40, 'a'));
  // Compared as text: a stored repository's record is not even rewritten with the same content.
  EXPECT_EQ(stored["r/beta"], beta_before);
  EXPECT_EQ(stored["r/gamma"], repository_json("gamma", "/git/gamma", false));
  EXPECT_EQ(stored["r/zeta"], repository_json("zeta", "/git/zeta", false));

  // The directory is back but zeta's import fails: gamma stays migrated.
  services = std::make_shared<FakeServices>();
  // This time the failure comes from the import itself and not from opening the source, a later
  // point within one repository's migration.
  services->failing_imports = {"zeta"};
  {
    StderrCapture capture;
    auto engine = Engine::open(temp.home(), Config{}, services);
    capture.finish();
    EXPECT_EQ(error_text(engine), "import of zeta failed");
  }
  stored = read_database(temp.database());
  // gamma was committed before zeta was begun, so zeta's failure cannot take it back.
  EXPECT_TRUE(Repository::from_json_text(stored["r/gamma"])->stored);
  EXPECT_FALSE(Repository::from_json_text(stored["r/zeta"])->stored);
  EXPECT_EQ(stored["schema"], "1");

  // The next start resumes with zeta only and completes.
  services = std::make_shared<FakeServices>();
  {
    StderrCapture capture;
    auto engine = Engine::open(temp.home(), Config{}, services);
    const std::string text = capture.finish();
    ASSERT_TRUE(engine) << engine.error().to_string();
    // alpha and gamma are not announced again. What the earlier, failed starts completed counts,
    // and only the repository still unstored is worked on.
    EXPECT_EQ(migration_lines(text),
              "Migrating Git objects for repository zeta into kelb...\n"
              "Repository zeta migration complete\n");
  }
  stored = read_database(temp.database());
  EXPECT_EQ(stored["schema"], "2");
  EXPECT_TRUE(Repository::from_json_text(stored["r/zeta"])->stored);
  EXPECT_EQ(stored["r/beta"], beta_before);

  // All stored and "2": the migration lists, migrates nothing, writes no line, keeps "2".
  services = std::make_shared<FakeServices>();
  {
    StderrCapture capture;
    auto engine = Engine::open(temp.home(), Config{}, services);
    const std::string text = capture.finish();
    ASSERT_TRUE(engine) << engine.error().to_string();
    EXPECT_EQ(migration_lines(text), "");
  }
  // No source is opened and nothing is imported, but the sweeps on both sides of the migration run
  // as on any other start.
  EXPECT_EQ(services->recorded(), (std::vector<std::string>{"create_git_tables", "cleanup_pending_transfers",
                                                           "reclaim_legacy_builds", "sweep_leases"}));
  EXPECT_EQ(read_database(temp.database())["schema"], "2");
}

// The record parses as JSON but lacks what a repository needs. Start-up must pass on the record
// parser's own error and leave the schema at "1", instead of skipping the record and calling the
// migration complete.
TEST(EngineMigration, ARecordThatIsNotARepositoryFailsStartUp) {
  TempHome temp;
  write_database(temp.database(), {{"schema", "1"}, {"r/broken", R"({"id":"broken"})"}});
  auto services = std::make_shared<FakeServices>();
  auto engine = Engine::open(temp.home(), Config{}, services);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), Repository::from_json_text(R"({"id":"broken"})").error());
  EXPECT_EQ(read_database(temp.database())["schema"], "1");
}

// ---- operation entry ----

class EngineCall : public ::testing::Test {
 protected:
  // Opens a real engine on a new home with fake services. The calls made by start-up are cleared
  // at the end, so a test compares just the calls it caused itself.
  void SetUp() override {
    services = std::make_shared<FakeServices>();
    auto opened = Engine::open(temp.home(), Config{}, services);
    ASSERT_TRUE(opened) << opened.error().to_string();
    engine = *opened;
    services->calls.clear();
  }

  // Members are destroyed in reverse order, so the engine gives up its reference to the database
  // before the home it lives in goes. Moving `temp` below `engine` would turn that round.
  TempHome temp;
  std::shared_ptr<FakeServices> services;
  std::shared_ptr<Engine> engine;
};

// The name is matched whole: other case, a space on either side, a prefix or a longer word all go
// to the dispatcher, with name and arguments as given.
TEST_F(EngineCall, OnlyExactlyGcBypassesTheDispatcher) {
  const nlohmann::json args = {{"recursive", true}};
  for (std::string name : {"GC", "gc ", " gc", "Gc", "g", "gcx", "health"}) {
    auto result = engine->call(name, args);
    ASSERT_TRUE(result) << name;
    EXPECT_EQ(*result, (nlohmann::json{{"operation", name}}));
  }
  EXPECT_EQ(engine->call("", nullptr).value(), (nlohmann::json{{"operation", ""}}));
  // The spacing is significant. "dispatch gc  {" has two spaces, one belonging to the name "gc "
  // and one separating it from the arguments. The last entry is the empty name between two spaces,
  // followed by null arguments.
  EXPECT_EQ(services->recorded(),
            (std::vector<std::string>{"dispatch GC {\"recursive\":true}", "dispatch gc  {\"recursive\":true}",
                                      "dispatch  gc {\"recursive\":true}", "dispatch Gc {\"recursive\":true}",
                                      "dispatch g {\"recursive\":true}", "dispatch gcx {\"recursive\":true}",
                                      "dispatch health {\"recursive\":true}", "dispatch  null"}));
  services->calls.clear();
  // "gc", with or without arguments, never reaches the dispatcher.
  EXPECT_EQ(engine->call("gc", args), engine->call("gc", nullptr));
  // The fake dispatcher would have recorded either call, so an empty list shows that both went to
  // the collector.
  EXPECT_TRUE(services->recorded().empty());
}

TEST_F(EngineCall, DispatcherErrorsPassUnchanged) {
  // The error has a second part, "inner", so the comparison also fails if the engine kept the
  // message but dropped or extended what goes with it.
  services->on_dispatch = [](std::string_view, const nlohmann::json&) -> Result<nlohmann::json> {
    return std::unexpected(Error("outer", {"inner"}));
  };
  auto result = engine->call("anything", nlohmann::json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error("outer", {"inner"}));
}

// "first" stays inside the dispatcher with its shared hold, gc queues behind it for the exclusive
// hold, and "second" arrives last. "second" must not slip in beside "first", although both want
// shared holds; it has to wait until gc is done.
TEST_F(EngineCall, GcWaitsForRunningOperationsAndLaterCallsWaitForGc) {
  std::promise<void> release_first;
  auto released = release_first.get_future().share();
  std::atomic<bool> first_inside{false};
  std::atomic<bool> second_ran_before_release{false};
  std::atomic<bool> first_released{false};
  services->on_dispatch = [&](std::string_view op, const nlohmann::json&) -> Result<nlohmann::json> {
    if (op == "first") {
      first_inside = true;
      released.wait();
      // Set while "first" still has its shared hold. gc cannot enter before that hold ends, so a
      // "second" that waited for gc is bound to see the flag set.
      first_released = true;
    } else if (op == "second" && !first_released.load()) {
      second_ran_before_release = true;
    }
    return nlohmann::json(std::string(op));
  };
  // The test goes on once "first" is known to be inside. Otherwise gc might take the lock before
  // there was anything to wait for.
  std::thread first([&] { EXPECT_TRUE(engine->call("first", nullptr)); });
  while (!first_inside.load()) std::this_thread::yield();

  std::atomic<bool> gc_returned{false};
  std::thread gc([&] {
    engine->call("gc", nullptr);
    gc_returned = true;
  });
  // Wait until gc queues for the exclusive hold: new shared holds are refused from then on.
  while (true) {
    if (!engine->lifecycle.try_lock_shared()) break;
    // A probe that succeeded must be given back at once, or this thread itself would be a reader
    // that gc has to wait for.
    engine->lifecycle.unlock_shared();
    std::this_thread::yield();
  }
  std::thread second([&] { EXPECT_TRUE(engine->call("second", nullptr)); });
  // Time for "second" to reach the lock and, if the order were broken, to run. gc cannot have
  // returned by now, because "first" is still blocked inside.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(gc_returned.load());
  // From here the calls can finish one after the other: "first" leaves, gc gets its exclusive
  // hold, and "second" follows.
  release_first.set_value();
  first.join();
  gc.join();
  second.join();
  EXPECT_TRUE(gc_returned.load());
  EXPECT_FALSE(second_ran_before_release.load()) << "an operation overtook the queued gc";
}

TEST_F(EngineCall, AnExceptionUnwindingTheExclusiveHoldPoisonsEveryLaterCallAndSweep) {
  // What an unexpected exception out of gc does to the hold that Engine::call took for it.
  std::thread([&] {
    // The guard lives inside the try block, so it is destroyed by the unwinding before the handler
    // runs. The exception is caught in the thread because one that left the thread function would
    // end the process through std::terminate.
    try {
      WriterPreferringRwLock::ExclusiveGuard hold(engine->lifecycle);
      throw std::runtime_error("gc failed half-way");
    } catch (const std::runtime_error&) {
    }
  }).join();
  // gc takes the lock exclusively and the other names take it shared; both ways in must refuse
  // with the same error.
  for (const char* name : {"gc", "health", "GC", "anything"}) {
    EXPECT_EQ(error_text(engine->call(name, nullptr)), "lifecycle lock poisoned") << name;
  }
  // The sweep reports the poisoning by itself, without going through Engine::call. The default
  // services are held to the same behaviour below, so the fake does not differ from them here.
  EXPECT_EQ(error_text(services->sweep_leases(*engine)), "lifecycle lock poisoned");
  auto defaults = make_default_services();
  EXPECT_EQ(error_text(defaults->sweep_leases(*engine)), "lifecycle lock poisoned");
  // Nothing reached the dispatcher, and every hold was released again.
  EXPECT_EQ(services->recorded(), (std::vector<std::string>{"sweep_leases"}));
  // A poisoned lock can still be taken. try_lock() would fail if one of the refused calls above
  // had kept its hold, so this checks that the error paths release what they took.
  EXPECT_TRUE(engine->lifecycle.try_lock());
  engine->lifecycle.unlock();
}

// An ordinary operation runs under a shared hold, and unwinding that kind does not poison. One
// failing operation must not make the engine refuse all that follow.
TEST_F(EngineCall, AnExceptionFromAnOperationDoesNotPoison) {
  services->on_dispatch = [](std::string_view op, const nlohmann::json&) -> Result<nlohmann::json> {
    if (op == "throw") throw std::runtime_error("operation failed");
    return nlohmann::json("ok");
  };
  // The exception does not leave the engine: it becomes the call's error.
  EXPECT_EQ(error_text(engine->call("throw", nullptr)), "throw failed unexpectedly: operation failed");
  EXPECT_FALSE(engine->lifecycle.poisoned());
  // The next call shows that the shared hold was released as well and that the engine still serves
  // operations.
  EXPECT_EQ(engine->call("next", nullptr).value(), nlohmann::json("ok"));
}

// Callers that ask for the same id must end up on one mutex, or the lock would not keep them
// apart. "Repo" and "repo" are different ids and do not share.
TEST_F(EngineCall, RepositoryLocksAreOnePerExactId) {
  auto a = engine->repository_lock("repo");
  auto b = engine->repository_lock("repo");
  auto c = engine->repository_lock("Repo");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // The map keeps its lock even when no caller holds a reference.
  PoisonableMutex* raw = a.get();
  // With both references dropped, the engine's map alone keeps the lock alive. A map that let it
  // go could hand a later caller a different lock.
  a.reset();
  b.reset();
  EXPECT_EQ(engine->repository_lock("repo").get(), raw);
}

// Runs the engine with its default services instead of the fakes: health, the answer to unknown
// names, gc, the sweep and a blob load that has to fail.
TEST(DefaultServices, HealthAndUnknownOperations) {
  TempHome temp;
  Config config;
  // A value unlike the other test's 9, and negative, so that health has to show the configured
  // level with its sign.
  config.compression_level = -5;
  auto engine = Engine::open(temp.home(), config, make_default_services());
  ASSERT_TRUE(engine) << engine.error().to_string();
  auto health = (*engine)->call("health", nlohmann::json::object());
  ASSERT_TRUE(health);
  // The library writes object keys in sorted order, so comparing the dumped text is stable and
  // also pins that there are no further fields.
  EXPECT_EQ(health->dump(), R"({"compression_level":-5,"recovery":{"integrity_checked":true,"state":"new"},)"
                            R"("schema":2,"version":"0.3.1"})");
  EXPECT_EQ(error_text((*engine)->call("Health", nullptr)), "unknown operation: Health");
  EXPECT_EQ(error_text((*engine)->call("workspace_list", nullptr)), "unknown operation: workspace_list");
  auto collected = (*engine)->call("gc", nullptr);  // the collector, not the dispatcher
  ASSERT_TRUE(collected) << collected.error().to_string();
  // The fallback of -1 makes a missing field fail the check; a fallback of 0 would hide it.
  EXPECT_EQ(collected->value("removed_records", -1), 0);
  EXPECT_TRUE((*engine)->services->sweep_leases(**engine));
  GitReaderContext git;
  // This new home has no repository "r", so the load has to come back as an error and not as an
  // empty blob.
  EXPECT_FALSE((*engine)->services->load_repository_blob(**engine, "r", std::string(40, '0'), 10, git));
}

// Opens the state of one home twice in a row, then a second time while it is still open. The
// scopes matter: the first state has to be gone before the next start, or that start would be
// refused like the last one.
TEST(DaemonStateOpen, OperationsReachTheEngineOfTheHome) {
  TempHome temp;
  Config config;
  config.compression_level = 9;
  {
    auto state = DaemonState::open(temp.home(), config);
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ((*state)->call("health", nullptr)->dump(),
              R"({"compression_level":9,"recovery":{"integrity_checked":true,"state":"new"},)"
              R"("schema":2,"version":"0.3.1"})");
    EXPECT_EQ((*state)->call("maintenance_status", nullptr)->dump(), R"({"state":"ready"})");
    // Operation names are matched with their case here too, as in the engine below the state.
    EXPECT_EQ(error_text((*state)->call("Maintenance_status", nullptr)), "unknown operation: Maintenance_status");
    EXPECT_TRUE((*state)->try_sweep_leases());
  }
  // The state closed the database; the next start finds it clean.
  {
    StderrCapture capture;
    auto state = DaemonState::open(temp.home(), config);
    capture.finish();
    ASSERT_TRUE(state) << state.error().to_string();
    auto health = (*state)->call("health", nullptr);
    ASSERT_TRUE(health);
    EXPECT_EQ((*health)["recovery"]["state"], "clean");
    // A second holder of the same home cannot open the database while this one has it.
    StderrCapture quiet;
    // The refusal comes back as an error while the first state stays open; the second opener
    // neither waits nor shares the database.
    auto second = DaemonState::open(temp.home(), config);
    quiet.finish();
    EXPECT_FALSE(second);
  }
  EXPECT_EQ(read_database(temp.database())["schema"], "2");
}

// Services passed in replace the default ones: an answer in the fake dispatcher's form and the
// recorded calls show that operations and sweeps both reach the given object.
TEST(DaemonStateOpen, GivenServicesServeTheOperations) {
  TempHome temp;
  auto services = std::make_shared<FakeServices>();
  StderrCapture quiet;
  auto state = DaemonState::open(temp.home(), Config{}, services);
  quiet.finish();
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ((*state)->call("workspace_list", {{"limit", 2}})->dump(), R"({"operation":"workspace_list"})");
  EXPECT_TRUE((*state)->try_sweep_leases());
  const auto calls = services->recorded();
  // The two entries of interest are read from the end, because the start-up calls come first in
  // the list. The size check guards the subtraction below, which is unsigned and would wrap for a
  // shorter list.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "dispatch workspace_list {\"limit\":2}");
  EXPECT_EQ(calls.back(), "sweep_leases");
}

}  // namespace
}  // namespace trelm
