// The daemon's maintenance state: the order of the checks in `call`, the gate that is only ever
// tried, the sticky failed flag with its two texts, the poisoned gate, and the idle rule of
// automatic maintenance down to the nanosecond.
#include "engine/daemon_state.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "store_fixture.hpp"

namespace trelm {
namespace {

using namespace std::chrono_literals;
using test_support::message_of;
using test_support::StoreFixture;

// Drives one `DaemonState` per scenario through its public calls and compares the exact JSON or
// error text that comes back. `StateFixture` wires the state to a real engine from the store
// fixture and to `CountingServices`, so a test sees both the answer and whether a sweep reached
// the services. Outcomes are forced by replacing functions in `probes` before the compaction is
// requested: a probe can block, return an error or throw. Refusals come in two shapes, an error
// message or a successful result with `compacted` false and a `reason`, and the tests keep them
// apart.
constexpr const char* FAILED_BEFORE = "database maintenance failed; restart trelm to run recovery before further operations";
// `call` answers with the text above once maintenance has failed; `compact` and `auto_maintain`,
// called directly, answer with this one.
constexpr const char* FAILED_AFTER = "database maintenance failed; restart trelm for recovery";
constexpr const char* IN_PROGRESS = "database maintenance is in progress; retry after it finishes";

// Counts lease sweeps and answers one operation, "echo".
class CountingServices : public test_support::FakeServices {
 public:
  std::atomic<int> sweeps{0};
  Status sweep_leases(Engine&) override {
    ++sweeps;
    return {};
  }
  Result<nlohmann::json> dispatch(Engine&, std::string_view operation, const nlohmann::json& arguments) override {
    if (operation == "echo") return arguments;
    // Echoes the name back, so a test can tell that the state passed the operation on unchanged.
    return fail("unknown operation: {}", operation);
  }
};

// `services` is shared with the engine, so the sweep count stays readable from the test. `state`
// is declared last and therefore destroyed first, before the store it works on.
struct StateFixture {
  StoreFixture store;
  std::shared_ptr<CountingServices> services = std::make_shared<CountingServices>();
  std::shared_ptr<DaemonState> state;

  // The same `config` goes to the engine and to the state. Services are swapped in before the
  // state is built.
  explicit StateFixture(Config config = {}) {
    store.engine->services = services;
    store.engine->config = config;
    state = std::make_shared<DaemonState>(config, store.engine);
  }
};

// Holds a compaction inside its run until released.
struct Blocker {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, released = false;
  // Sets `entered` before sleeping, so whoever sees `wait_entered` return knows the caller is
  // inside and stays there until `release`.
  void enter_and_wait() {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    // The predicate reads a flag that stays set, so a `release` that comes first is not lost and a
    // later entry passes straight through.
    cv.wait(lock, [&] { return released; });
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

TEST(DaemonState, StatusIsReadyAtStartAndNamesAreExact) {
  StateFixture f;
  auto status = f.state->call("maintenance_status", nullptr);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (nlohmann::json{{"state", "ready"}}));
  // Names are case-sensitive: this spelling is not taken as the status request but falls through
  // to `dispatch`, which rejects it.
  EXPECT_EQ(message_of(f.state->call("Maintenance_Status", nullptr)), "unknown operation: Maintenance_Status");
  auto echoed = f.state->call("echo", nlohmann::json{{"a", 1}});
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, (nlohmann::json{{"a", 1}}));
  ASSERT_TRUE(f.state->try_sweep_leases().has_value());
  EXPECT_EQ(f.services->sweeps.load(), 1);
}

TEST(DaemonState, DuringACompactionEverythingElseAnswersAtOnce) {
  StateFixture f;
  f.store.engine->config.compact_min_reclaim_bytes = 0;
  Blocker blocker;
  // `real` copies the original probe before the assignment replaces it. Capturing by reference
  // instead would make the lambda call itself without end.
  f.state->probes.file_size = [&, real = f.state->probes.file_size](const std::filesystem::path& p) {
    blocker.enter_and_wait();
    return real(p);
  };
  // `std::launch::async` is required: a deferred task would start only at `get()`, and
  // `wait_entered` below would never return.
  auto running = std::async(std::launch::async, [&] { return f.state->call("database_compact", nullptr); });
  blocker.wait_entered();

  auto status = f.state->call("maintenance_status", nullptr);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["state"], "compacting");
  EXPECT_TRUE((*status)["started"].is_number_unsigned());
  EXPECT_EQ(message_of(f.state->call("echo", nullptr)), IN_PROGRESS);
  EXPECT_EQ(message_of(f.state->call("gc", nullptr)), IN_PROGRESS);
  // A second compaction is not an error, unlike `echo` and `gc` above: it succeeds with
  // `compacted` false and the reason "busy".
  auto second = f.state->call("database_compact", nullptr);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (nlohmann::json{{"compacted", false},
                                     {"reason", "busy"},
                                     {"message", "A trelm operation is active; retry after it finishes"}}));
  // The sweep reports success although it was skipped; only the zero count shows that the services
  // were not reached.
  ASSERT_TRUE(f.state->try_sweep_leases().has_value());
  EXPECT_EQ(f.services->sweeps.load(), 0);

  blocker.release();
  auto result = running.get();
  ASSERT_TRUE(result.has_value()) << message_of(result);
  auto after = f.state->call("maintenance_status", nullptr);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)["state"], "ready");
  EXPECT_EQ((*after)["result"], *result);
  // Equality is allowed, because a short run can start and finish within one unit of the clock.
  EXPECT_GE((*after)["finished"].get<std::uint64_t>(), (*status)["started"].get<std::uint64_t>());
  EXPECT_TRUE(f.state->call("echo", nullptr).has_value());
}

TEST(DaemonState, AFailedCompactionIsStickyUntilANewState) {
  struct Case {
    const char* name;
    std::function<void(StateFixture&)> arm;
    const char* error;
  };
  const Case cases[] = {
      {"file size unreadable",
       [](StateFixture& f) {
         f.state->probes.file_size = [](const std::filesystem::path&) -> Result<std::uint64_t> {
           return fail("disk gone");
         };
       },
       "disk gone"},
      {"another holder of the database",
       [](StateFixture& f) {
         // With no minimum to reclaim and a reported size of 1 << 30 (1,073,741,824) bytes, the
         // run gets past the size check and reaches the test for other holders.
         f.store.engine->config.compact_min_reclaim_bytes = 0;
         f.state->probes.stats = [](kelb::Database&) -> Result<kelb::DatabaseStats> {
           kelb::DatabaseStats stats;
           stats.page_size = 4096;
           return stats;
         };
         f.state->probes.file_size = [](const std::filesystem::path&) -> Result<std::uint64_t> { return 1 << 30; };
       },
       "database readers remain; compaction deferred"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    c.arm(f);
    // This extra `shared_ptr` is the other holder that the second case needs, so it must exist
    // before the compaction. The first case fails at the file size, before it matters.
    std::shared_ptr<kelb::Database> held = f.store.engine->database;
    EXPECT_EQ(message_of(f.state->call("database_compact", nullptr)), c.error);
    EXPECT_TRUE(f.state->failed());
    auto status = f.state->call("maintenance_status", nullptr);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["state"], "error");
    EXPECT_EQ((*status)["error"], c.error);
    EXPECT_TRUE((*status)["finished"].is_number_unsigned());
    EXPECT_EQ(message_of(f.state->call("echo", nullptr)), FAILED_BEFORE);
    // Here a repeated compaction gets an error, not the "busy" result: the failure is checked
    // first.
    EXPECT_EQ(message_of(f.state->call("database_compact", nullptr)), FAILED_BEFORE);
    EXPECT_EQ(message_of(f.state->compact()), FAILED_AFTER);
    EXPECT_EQ(message_of(f.state->auto_maintain(std::optional<std::chrono::nanoseconds>(1h))), FAILED_AFTER);
    ASSERT_TRUE(f.state->try_sweep_leases().has_value());
    EXPECT_EQ(f.services->sweeps.load(), 0);
    // A restart builds a fresh state: ready and serving again.
    held.reset();
    // Built on the same engine, which shows that the failure lives in the old state object and not
    // in the engine.
    auto fresh = std::make_shared<DaemonState>(Config{}, f.store.engine);
    EXPECT_EQ(*fresh->call("maintenance_status", nullptr), (nlohmann::json{{"state", "ready"}}));
    EXPECT_TRUE(fresh->call("echo", nullptr).has_value());
  }
}

// A throw ends differently from a returned error: it passes through `call` to the caller, and
// later work is refused as in progress or busy although nothing runs. The failure texts do not
// appear, and status still answers.
TEST(DaemonState, AnExceptionInsideACompactionPoisonsTheGate) {
  StateFixture f;
  f.state->probes.file_size = [](const std::filesystem::path&) -> Result<std::uint64_t> {
    throw std::runtime_error("boom");
  };
  EXPECT_THROW((void)f.state->call("database_compact", nullptr), std::runtime_error);
  EXPECT_EQ(message_of(f.state->call("echo", nullptr)), IN_PROGRESS);
  auto busy = f.state->compact();
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ((*busy)["reason"], "busy");
  ASSERT_TRUE(f.state->try_sweep_leases().has_value());
  EXPECT_EQ(f.services->sweeps.load(), 0);
  EXPECT_TRUE(f.state->call("maintenance_status", nullptr).has_value());
}

// Idle time must be strictly greater than the limit. With 300 s, 300,000,000,000 ns is refused and
// 300,000,000,001 ns starts a run. Rounding to whole seconds would turn 300.001 s into 300 and
// wrongly refuse it. The disabled switch is checked before the idle time, so an unknown idle time
// still answers "disabled".
TEST(DaemonState, AutoMaintainIdleRule) {
  using ns = std::chrono::nanoseconds;
  struct Case {
    const char* name;
    bool enabled;
    std::optional<ns> idle;
    const char* reason;  // "started" when a compaction runs
  };
  const Case cases[] = {
      {"disabled, idle unknown", false, std::nullopt, "disabled"},
      {"disabled, long idle", false, ns(1h), "disabled"},
      {"idle unknown", true, std::nullopt, "idle_unavailable"},
      {"299.9 s", true, ns(299'900ms), "user_active"},
      {"exactly 300 s", true, ns(300s), "user_active"},
      {"negative", true, ns(-5s), "user_active"},
      {"300 s and 1 ns", true, ns(300s) + ns(1), "started"},
      {"300.001 s", true, ns(300'001ms), "started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.auto_compact = c.enabled;
    config.compact_idle_seconds = 300;
    StateFixture f(config);
    auto result = f.state->auto_maintain(c.idle);
    ASSERT_TRUE(result.has_value()) << message_of(result);
    // Converting to `std::string` compares the characters; two `const char*` would compare
    // addresses.
    if (std::string(c.reason) == "started") {
      // The default threshold is far above this small file: the compaction ran and said so.
      EXPECT_EQ((*result)["reason"], "below_threshold");
      EXPECT_EQ((*f.state->call("maintenance_status", nullptr))["state"], "ready");
      // A run that compacts nothing still leaves `finished` in the status, whereas a skipped one
      // leaves the bare ready state expected below.
      EXPECT_TRUE(f.state->call("maintenance_status", nullptr)->contains("finished"));
    } else {
      EXPECT_EQ(*result, (nlohmann::json{{"compacted", false}, {"reason", c.reason}}));
      EXPECT_EQ(*f.state->call("maintenance_status", nullptr), (nlohmann::json{{"state", "ready"}}));
    }
  }
  // The millisecond source converts: 300 000 ms is not enough, 300 001 ms is.
  Config config;
  // `auto_compact` keeps its default here, and the last expectation holds only while that default
  // is on.
  config.compact_idle_seconds = 300;
  StateFixture f(config);
  EXPECT_EQ((*f.state->auto_maintain(std::optional<std::chrono::milliseconds>(300'000ms)))["reason"], "user_active");
  EXPECT_EQ((*f.state->auto_maintain(std::optional<std::chrono::milliseconds>(300'001ms)))["reason"],
            "below_threshold");
}

}  // namespace
}  // namespace trelm
