// The daemon's holder of the workspace engine of one home, shared by the daemon's main thread,
// its maintenance thread and its request workers. Every operation passes the operation gate
// (taken shared, never waited for) on its way to `Engine::call`; compaction takes the gate
// exclusively, so it runs only while no operation is inside, and operations fail at once while it
// runs. After a failed compaction every operation but "maintenance_status" is refused until the
// daemon restarts and recovers. A holder made from a configuration alone carries no engine: it
// answers `health` for a new, unchecked store and refuses every other operation as unknown.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/answer.hpp"
#include "engine/compaction.hpp"
#include "engine/engine_locks.hpp"
#include "engine/patch_edits.hpp"
#include "records/config.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;
class EngineServices;

class DaemonState {
 public:
  // Opens the home's engine (crash-safe opening, schema, start-up sweeps); its error unchanged.
  static Result<std::shared_ptr<DaemonState>> open(const std::filesystem::path& home, const Config& config);
  // The same with the services of the subsystems above the engine.
  static Result<std::shared_ptr<DaemonState>> open(const std::filesystem::path& home, const Config& config,
                                                   std::shared_ptr<EngineServices> services);

  // Runs one operation: its JSON result or its error.
  Result<nlohmann::json> call(std::string_view operation, const nlohmann::json& arguments);
  // The same with the arguments handed over (an operation may let go of them as it reads).
  Result<nlohmann::json> call(std::string_view operation, nlohmann::json&& arguments);
  // The same for a files_apply_patch call whose edits were read compactly.
  Result<nlohmann::json> call(std::string_view operation, PatchCall&& call);
  // The same with the arguments handed over, answered as text where the operation can write its
  // answer straight (see `Engine::call_written`); the gate's own answers are values.
  Result<Answer> call_written(std::string_view operation, nlohmann::json&& arguments);

  // The periodic sweep of expired leases and pending transfers; does nothing while a compaction
  // holds the gate or after one failed.
  Status try_sweep_leases();

  // One turn of automatic maintenance given the user's idle time, or nothing when it cannot be
  // measured. Exactly `compact_idle_seconds` is not idle enough; one nanosecond more is.
  Result<nlohmann::json> auto_maintain(std::optional<std::chrono::nanoseconds> idle_time);
  // The millisecond idle source, converted.
  Result<nlohmann::json> auto_maintain(std::optional<std::chrono::milliseconds> idle_time);

  // Compaction under the exclusive gate: the compaction's result, the busy answer or an error.
  Result<nlohmann::json> compact();

  explicit DaemonState(Config config);
  // Starts closing the files the engine's start-up removed. Their blocks are given back then,
  // and durable writes wait for that meanwhile: the daemon calls it once it is serving.
  void start_startup_closes();

  // A holder over an engine already open.
  DaemonState(Config config, std::shared_ptr<Engine> engine);
  ~DaemonState();

  // How compaction measures the file and the database (tests replace them).
  CompactionProbes probes = default_compaction_probes();

  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // A call whose answer has left and that only reads on for later calls (a search page) is no
  // operation anyone waits for: it gives way to a compaction. It says so while it reads on, and
  // asks whether a compaction wants the gate; a compaction that finds only such calls inside
  // waits a few milliseconds for them to leave instead of answering busy.
  void read_on_began() { read_ons_.fetch_add(1, std::memory_order_acq_rel); }
  void read_on_ended() { read_ons_.fetch_sub(1, std::memory_order_acq_rel); }
  bool compaction_waiting() const { return compaction_waiting_.load(std::memory_order_acquire) != 0; }

 private:
  // Runs `run` on the engine past the operation gate; `T` is the value or the answer.
  template <class T, class Run>
  Result<T> call_gated(std::string_view operation, Run&& run);
  Result<nlohmann::json> compact_holding_gate();
  Status replace_status(nlohmann::json value);

  // Taken shared by operations and the lease sweep and exclusive by compaction, never waited for.
  // An exception unwinding a compaction poisons it for good, and a poisoned gate counts as held.
  std::shared_mutex gate_;
  std::atomic<bool> gate_poisoned_{false};
  // Who holds the gate shared, and how many of them only read on; compactions waiting for them.
  std::atomic<std::size_t> gate_holders_{0};
  std::atomic<std::size_t> read_ons_{0};
  std::atomic<int> compaction_waiting_{0};
  std::shared_ptr<Engine> engine_;
  PoisonableMutex status_mutex_;
  nlohmann::json maintenance_status_;
  Config config_;
  // Set by a failed compaction; never cleared while the process lives.
  std::atomic<bool> failed_{false};
};

}  // namespace trelm
