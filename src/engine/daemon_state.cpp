/*
 * Lets many operations use one engine at the same time while keeping compaction alone with it.
 * Operations try to share a gate and compaction tries to take it exclusively; a caller that cannot
 * get it is told so or skips its turn. Atomic flags record a failed or interrupted compaction and
 * are looked at again once the gate is held, because they may have changed in between. The
 * maintenance status has its own mutex, so it stays readable while the gate is taken.
 */
#include "engine/daemon_state.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>

#include "engine/default_services.hpp"
#include "engine/engine.hpp"

namespace trelm {

namespace {

// How long a compaction waits, at most, for calls that only read on to leave the gate. They look
// for a waiting compaction every few hundred files and leave within a millisecond or two.
constexpr auto READ_ON_GIVE_WAY = std::chrono::milliseconds(50);

// Counts a hold of the gate while it lives.
class GateHold {
 public:
  // std::shared_mutex does not tell how many threads share it, so this count is kept beside it for
  // compact() to compare with `read_ons_`.
  explicit GateHold(std::atomic<std::size_t>& holders) : holders_(holders) {
    holders_.fetch_add(1, std::memory_order_acq_rel);
  }
  ~GateHold() { holders_.fetch_sub(1, std::memory_order_acq_rel); }
  // A copy would take 1 off the count without ever having added it.
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  std::atomic<std::size_t>& holders_;
};

}  // namespace
namespace {

constexpr std::string_view FAILED_BEFORE_GATE =
    "database maintenance failed; restart trelm to run recovery before further operations";
constexpr std::string_view FAILED_AFTER_GATE = "database maintenance failed; restart trelm for recovery";
constexpr std::string_view IN_PROGRESS = "database maintenance is in progress; retry after it finishes";
constexpr std::string_view STATUS_POISONED = "maintenance status lock poisoned";

// Unix time in whole seconds; 0 for a clock before 1970.
std::uint64_t unix_seconds() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

DaemonState::DaemonState(Config config) : DaemonState(std::move(config), nullptr) {}

DaemonState::DaemonState(Config config, std::shared_ptr<Engine> engine)
    : engine_(std::move(engine)), maintenance_status_({{"state", "ready"}}), config_(std::move(config)) {}

// Dropping the holder drops the engine, which closes the database once no Git view holds it.
DaemonState::~DaemonState() = default;

Result<std::shared_ptr<DaemonState>> DaemonState::open(const std::filesystem::path& home, const Config& config) {
  return open(home, config, make_default_services());
}

Result<std::shared_ptr<DaemonState>> DaemonState::open(const std::filesystem::path& home, const Config& config,
                                                       std::shared_ptr<EngineServices> services) {
  auto engine = TRELM_TRY(Engine::open(home, config, std::move(services)));
  return std::make_shared<DaemonState>(config, std::move(engine));
}

void DaemonState::start_startup_closes() {
  if (engine_ && engine_->startup_closes) engine_->startup_closes->start();
}

Result<nlohmann::json> DaemonState::call(std::string_view operation, const nlohmann::json& arguments) {
  return call_gated<nlohmann::json>(operation, [&](Engine& engine) { return engine.call(operation, arguments); });
}

Result<nlohmann::json> DaemonState::call(std::string_view operation, nlohmann::json&& arguments) {
  // A call refused at the gate never runs this function, so its arguments are not moved from. The
  // gate runs it at most once, which is what makes moving them here correct.
  return call_gated<nlohmann::json>(operation,
                                    [&](Engine& engine) { return engine.call(operation, std::move(arguments)); });
}

Result<nlohmann::json> DaemonState::call(std::string_view operation, PatchCall&& call) {
  return call_gated<nlohmann::json>(operation,
                                    [&](Engine& engine) { return engine.call(operation, std::move(call)); });
}

Result<Answer> DaemonState::call_written(std::string_view operation, nlohmann::json&& arguments) {
  return call_gated<Answer>(operation,
                            [&](Engine& engine) { return engine.call_written(operation, std::move(arguments)); });
}

// The order of the tests matters. The status is answered first, so it can be read during a
// compaction and after a failed one. The failure flag is looked at before the gate and again once
// it is held. Only then does the engine run, and the gate stays shared until the operation has
// returned.
template <class T, class Run>
Result<T> DaemonState::call_gated(std::string_view operation, Run&& run) {
  if (operation == "maintenance_status") {
    PoisonableMutex::Guard guard(status_mutex_);
    if (status_mutex_.poisoned()) {
      guard.unlock();
      return fail(std::string(STATUS_POISONED));
    }
    // The copy is made under the guard, so a concurrent replacement of the status cannot be seen
    // half done.
    return result_as<T>(nlohmann::json(maintenance_status_));
  }
  if (failed()) return fail(std::string(FAILED_BEFORE_GATE));
  // This has to branch off before the shared lock below: compact() needs the gate for itself, and
  // this call's own hold would keep it out.
  if (operation == "database_compact") return result_as<T>(compact());
  std::shared_lock gate(gate_, std::try_to_lock);
  if (!gate.owns_lock() || gate_poisoned_.load(std::memory_order_acquire)) return fail(std::string(IN_PROGRESS));
  // Declared after the lock and so destroyed before it: the count drops first and the gate is
  // released second. A caller that has left the gate is therefore no longer counted.
  const GateHold hold(gate_holders_);
  // A compaction that failed after the first look and released the gate before this one.
  if (failed()) return fail(std::string(FAILED_AFTER_GATE));
  if (engine_) return run(*engine_);
  if (operation == "health") {
    return result_as<T>(health_result(config_, {{"integrity_checked", false}, {"state", "new"}}));
  }
  return fail("unknown operation: {}", operation);
}

// A skipped sweep returns success, so the caller cannot tell it from one that ran. While it runs
// it counts as an ordinary holder, and a compaction that meets it answers busy.
Status DaemonState::try_sweep_leases() {
  if (failed()) return {};
  std::shared_lock gate(gate_, std::try_to_lock);
  if (!gate.owns_lock()) return {};
  const GateHold hold(gate_holders_);
  if (gate_poisoned_.load(std::memory_order_acquire) || failed() || !engine_) return {};
  return engine_->services->sweep_leases(*engine_);
}

Result<nlohmann::json> DaemonState::auto_maintain(std::optional<std::chrono::milliseconds> idle_time) {
  // The type is spelled out to choose the nanosecond overload; a bare std::nullopt would fit both
  // overloads.
  if (!idle_time) return auto_maintain(std::optional<std::chrono::nanoseconds>());
  // A millisecond reading beyond what nanoseconds can hold (about 292 years) is idle for ever.
  constexpr std::int64_t max_ms = std::chrono::nanoseconds::max().count() / 1'000'000;
  // The largest value converted is 9223372036854 ms; one more would overflow the 64-bit nanosecond
  // count.
  if (idle_time->count() > max_ms) return auto_maintain(std::optional(std::chrono::nanoseconds::max()));
  return auto_maintain(std::optional<std::chrono::nanoseconds>(*idle_time));
}

Result<nlohmann::json> DaemonState::auto_maintain(std::optional<std::chrono::nanoseconds> idle_time) {
  if (!config_.auto_compact) return nlohmann::json{{"compacted", false}, {"reason", "disabled"}};
  if (!idle_time) return nlohmann::json{{"compacted", false}, {"reason", "idle_unavailable"}};
  // Whole seconds and the nanoseconds beyond them, so no setting of the limit overflows.
  const std::int64_t total = std::max<std::int64_t>(idle_time->count(), 0);
  const auto whole = static_cast<std::uint64_t>(total / 1'000'000'000);
  const auto rest = static_cast<std::uint64_t>(total % 1'000'000'000);
  // With a limit of 300 seconds, 300.000000000 s gives whole 300 and rest 0 and counts as active,
  // while 300.000000001 s has rest 1 and goes on to compact. Negative readings were raised to 0
  // above, so they count as active even with a limit of 0.
  if (whole < config_.compact_idle_seconds || (whole == config_.compact_idle_seconds && rest == 0)) {
    return nlohmann::json{{"compacted", false}, {"reason", "user_active"}};
  }
  return compact();
}

Status DaemonState::replace_status(nlohmann::json value) {
  PoisonableMutex::Guard guard(status_mutex_);
  if (status_mutex_.poisoned()) {
    guard.unlock();
    return fail(std::string(STATUS_POISONED));
  }
  maintenance_status_ = std::move(value);
  return {};
}

Result<nlohmann::json> DaemonState::compact() {
  if (failed()) return fail(std::string(FAILED_AFTER_GATE));
  std::unique_lock gate(gate_, std::defer_lock);
  {
    // Calls that only read on see the waiting compaction and leave; any other holder makes the
    // compaction answer busy at once, as before.
    compaction_waiting_.fetch_add(1, std::memory_order_acq_rel);
    const auto give_up = std::chrono::steady_clock::now() + READ_ON_GIVE_WAY;
    // Waiting pays only while read-on calls are the sole holders. With 3 holders and 2 read-ons,
    // one real operation is inside and the loop ends at once; with 3 and 3 it tries again every
    // 200 microseconds until the time is up. The test for 0 read-ons also catches another
    // compaction, whose exclusive hold is not in the holder count.
    while (!gate.try_lock()) {
      const std::size_t read_ons = read_ons_.load(std::memory_order_acquire);
      if (read_ons == 0 || gate_holders_.load(std::memory_order_acquire) > read_ons ||
          std::chrono::steady_clock::now() >= give_up) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Withdrawn whether or not the gate was won, so that read-on calls are not asked to leave for
    // a compaction that has stopped waiting.
    compaction_waiting_.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (!gate.owns_lock() || gate_poisoned_.load(std::memory_order_acquire)) {
    // Busy is a result and not an error: the failure flag stays clear and a later attempt may
    // succeed.
    return nlohmann::json{{"compacted", false},
                          {"reason", "busy"},
                          {"message", "A trelm operation is active; retry after it finishes"}};
  }
  // Another compaction may have failed and released the gate between the first look and this one.
  if (failed()) return fail(std::string(FAILED_AFTER_GATE));
  if (!engine_) return fail("database compaction needs an open store");
  try {
    return compact_holding_gate();
  } catch (...) {
    // The file may be anywhere inside a compaction: the gate counts as held from now on.
    gate_poisoned_.store(true, std::memory_order_release);
    // Unwinding releases the lock itself, so the flag stored just before is what turns later
    // callers away.
    throw;
  }
}

Result<nlohmann::json> DaemonState::compact_holding_gate() {
  // If the status cannot be set, the function returns here, before the database is touched and
  // without setting the failure flag.
  TRELM_TRY_VOID(replace_status({{"state", "compacting"}, {"started", unix_seconds()}}));
  Result<nlohmann::json> outcome = compact_database(*engine_, probes);
  nlohmann::json next;
  if (!outcome) {
    // Every error counts, including a failed collection or size reading before the rewrite began.
    // The flag is set while the gate is still held exclusively, so the next caller to get the gate
    // sees it, and before the status is replaced, so trouble there cannot lose it.
    failed_.store(true, std::memory_order_release);
    next = {{"state", "error"}, {"finished", unix_seconds()}, {"error", outcome.error().to_string()}};
  } else {
    next = {{"state", "ready"}, {"finished", unix_seconds()}, {"result", *outcome}};
  }
  // The final status is published before the gate is released, so a client that has just read
  // "ready" may still have its next call refused as in progress.
  TRELM_TRY_VOID(replace_status(std::move(next)));
  return outcome;
}

}  // namespace trelm
