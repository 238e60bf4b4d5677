// The workspace engine of one home directory: the open database `workspaces.kelb`, the validated
// configuration, how the file was opened at start-up, and the locks that the operations share.
// Every operation reaches it through `Engine::call`; the engine is shared by reference among the
// daemon's threads and closes the database cleanly when its last holder lets it go.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/answer.hpp"
#include "engine/engine_locks.hpp"
#include "engine/lent_values.hpp"
#include "engine/parked_threads.hpp"
#include "engine/recovery.hpp"
#include "engine/search_positions.hpp"
#include "engine/services.hpp"
#include "kelb/db.hpp"
#include "records/config.hpp"
#include "records/entry.hpp"
#include "records/repository.hpp"
#include "records/virtual_tree.hpp"
#include "util/error.hpp"

namespace trelm {

class LineSearch;
class RecordReader;

// A new blob: its Entry (source "blob", oid = BLAKE3 of the raw bytes) and the raw bytes
// compressed as one zstd frame, ready to be stored under "b/{oid}". Nothing is stored yet.
struct BlobEntry {
  Entry entry;
  std::string compressed;
};

// A workspace's head revision exactly as loaded, and the file tree it stands for.
struct WorkspaceTree {
  Revision head;
  VirtualTree tree;
};

// The bounded cache of base trees (the file lists of commits), keyed by base key
// "t/{repo}/{commit}/". Emptied as a whole when it is full and another base is added.
class BaseCache {
 public:
  std::optional<VirtualTree> get(const std::string& key) const;
  void insert(std::string key, VirtualTree tree, std::size_t max_entries);
  std::size_t size() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, VirtualTree> trees_;
};

// Values computed from immutable records, kept under a key naming those records, so that a later
// call needing the same value takes it instead of computing it again. Bounded; emptied whole when
// full. At capacity 0 nothing is taken or added, and what is kept stays for when it is raised
// again (tests compare the answers with and without, over the same kept values).
template <class V>
class KeptValues {
 public:
  explicit KeptValues(std::size_t capacity) : capacity_(capacity) {}

  std::shared_ptr<const V> get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (capacity_ == 0) return nullptr;
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : it->second;
  }
  void insert(std::string key, V value) { insert(std::move(key), std::make_shared<const V>(std::move(value))); }
  void insert(std::string key, std::shared_ptr<const V> kept) {
    std::lock_guard lock(mutex_);
    if (capacity_ == 0) return;
    if (values_.size() >= capacity_) values_.clear();
    values_.insert_or_assign(std::move(key), std::move(kept));
  }
  void set_capacity(std::size_t capacity) {
    std::lock_guard lock(mutex_);
    capacity_ = capacity;
    if (capacity != 0 && values_.size() > capacity) values_.clear();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return values_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::unordered_map<std::string, std::shared_ptr<const V>> values_;
};

// Repository records as last read, each beside the bytes it was read from, so that a load
// finding the same bytes again copies the record instead of reading its text (a repository's
// refs make it the largest record most operations load). Bounded; emptied whole when full.
class RepositoryCache {
 public:
  static constexpr std::size_t MAX_ENTRIES = 64;
  // The record read from exactly `bytes` under `id`, or null.
  std::shared_ptr<const Repository> get(const std::string& id, std::string_view bytes) const;
  void insert(const std::string& id, std::string bytes, std::shared_ptr<const Repository> repository);

 private:
  struct Kept {
    std::string bytes;
    std::shared_ptr<const Repository> repository;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Kept> kept_;
};

// A workspace's record and its repository's, as the commit `state` holds them. Every commit has
// an id of its own, higher than any before it in the file, so records kept under a commit's id
// are what a read of that commit finds: a new revision, a drop, a re-creation of the name or a
// restore commits, and the next call reads the records again.
struct WorkspaceRecords {
  kelb::TransactionId state = 0;
  Workspace workspace;
  std::shared_ptr<const Repository> repository;  // never null
};

class Engine {
 public:
  // ---- start-up and operation entry (engine.cpp) ----

  // Brings a home directory into service: crash-safe opening, tables, schema, start-up sweeps.
  // `services` are the later subsystems' entry points; tests pass fakes.
  // `recovery` holds the start-up's seams; tests replace them.
  static Result<std::shared_ptr<Engine>> open(const std::filesystem::path& home, const Config& config,
                                              std::shared_ptr<EngineServices> services,
                                              const RecoveryOptions& recovery = {});

  // Runs one operation: exactly "gc" under the lifecycle lock held exclusively, every other name
  // through the dispatcher under a shared hold.
  Result<nlohmann::json> call(std::string_view operation, const nlohmann::json& arguments);
  // The same with the arguments handed over, for an operation that lets go of them as it reads.
  Result<nlohmann::json> call(std::string_view operation, nlohmann::json&& arguments);
  // The same for a files_apply_patch call whose edits were read compactly.
  Result<nlohmann::json> call(std::string_view operation, PatchCall&& call);
  // The same with the arguments handed over, for a caller that only sends the answer's text on:
  // an operation that can write its answer straight as text gives the text, any other its value.
  Result<Answer> call_written(std::string_view operation, nlohmann::json&& arguments);

  // The lock of one repository id, made on first request and kept for the engine's life.
  std::shared_ptr<PoisonableMutex> repository_lock(const std::string& id);

  // Imports the Git objects of every repository not yet stored; a step of `open`.
  Status migrate_git_objects();

  // ---- garbage collection (gc.cpp) ----
  Result<nlohmann::json> gc();

  // ---- records (record_store.cpp) ----
  Result<Repository> load_repository(std::string_view id) const;
  // The same record, shared with the cache instead of copied: for readers that change nothing.
  Result<std::shared_ptr<const Repository>> load_shared_repository(std::string_view id) const;
  Result<Revision> load_revision(std::string_view id) const;
  Result<Workspace> load_workspace(std::string_view name) const;
  // The same two loads from a read the caller holds open (records of one state).
  Result<std::shared_ptr<const Repository>> load_shared_repository(std::string_view id,
                                                                   const RecordReader& records) const;
  Result<Workspace> load_workspace(std::string_view name, const RecordReader& records) const;
  // The workspace `name` and its repository from one read of the latest commit: kept from the
  // last call when no commit has been made since, else read and kept.
  Result<std::shared_ptr<const WorkspaceRecords>> load_workspace_records(std::string_view name) const;
  // The same, leaving the read the records answered are of in `opened` (emptied first, and left
  // empty on an error): a caller that reads more of that state in the call reads it there, instead
  // of beginning another read that may see a later commit.
  Result<std::shared_ptr<const WorkspaceRecords>> load_workspace_records(
      std::string_view name, std::optional<kelb::ReadTransaction>& opened) const;

  // ---- blobs and file content (blobs.cpp) ----
  Result<BlobEntry> make_blob_entry(std::string content, std::string_view mode) const;
  // The raw content of an entry of repository `repo`; `git` is the operation's Git view slot.
  Result<std::string> read_entry_content(std::string_view repo, const Entry& entry, GitReaderContext& git) const;

  // ---- base manifests and workspace trees (trees.cpp) ----
  Status ensure_base_manifest(const Repository& repository, std::string_view commit);
  Result<WorkspaceTree> workspace_tree(const Workspace& workspace);
  static std::string tree_key(std::string_view repo, std::string_view head);

  // ---- tree differences (tree_diff.cpp) ----
  Result<bool> entries_equal(std::string_view repo, const Entry* a, const Entry* b, GitReaderContext& git) const;

  // ---- fields ----
  std::filesystem::path home;  // canonical
  Config config;
  nlohmann::json storage_status;
  std::shared_ptr<kelb::Database> database;
  std::shared_ptr<EngineServices> services;
  BaseCache base_cache;
  // Workspace trees as built last, under the key tree_key(repository, head revision). A stored
  // revision never changes, and every edit, restore, squash, or drop and re-creation of a name
  // leaves the workspace on a head of another id, so a tree built for a head serves every later
  // call on that head: the chain of revisions is not read and replayed again. Only trees over a
  // complete base manifest are kept.
  static constexpr std::size_t KEPT_TREES = 16;
  KeptValues<WorkspaceTree> tree_cache{KEPT_TREES};
  // The records of the workspaces called last, under their names (see WorkspaceRecords).
  static constexpr std::size_t KEPT_WORKSPACE_RECORDS = 64;
  mutable KeptValues<WorkspaceRecords> workspace_records{KEPT_WORKSPACE_RECORDS};
  // The BLAKE3 hex digests of Git blobs read by files_read, under their object ids: a Git object's
  // content never changes.
  static constexpr std::size_t KEPT_HASHES = 16384;
  KeptValues<std::string> git_blob_hashes{KEPT_HASHES};
  // Compiled search patterns, lent to a search's threads and kept for the next search of the
  // same pattern. Their matchers' states grow with the text searched, so only a few are kept.
  static constexpr std::size_t KEPT_SEARCHES = 8;
  mutable LentValues<const LineSearch> kept_searches{KEPT_SEARCHES};
  // Turns the four above on (at their capacities) or off (see KeptValues::set_capacity; the
  // kept searches are let go), and with them the decoded Git blobs the services keep (left as
  // they are while off, and not used).
  void keep_computed_values(bool on);
  bool keeps_computed_values() const { return keep_computed_.load(std::memory_order_relaxed); }
  SearchPositions search_positions;
  // The reading threads of searches, kept between them.
  ParkedThreads search_threads;
  mutable RepositoryCache repository_cache;  // filled by the const loads
  WriterPreferringRwLock lifecycle;
  PoisonableMutex temporary_allocation;
  PoisonableMutex transfer;
  // The closes of the files the start-up removed, which give their blocks back: started by
  // whoever serves (see DaemonState::start_startup_closes), made at the latest by the engine's
  // end, which waits for them.
  std::unique_ptr<platform::BackgroundCloser> startup_closes;

 private:
  // Runs `run` as one call of `operation` (the holds and the exception rule of `call`); `T` is
  // the value or the answer.
  template <class T>
  Result<T> call_with(std::string_view operation, const std::function<Result<T>()>& run);

  std::atomic<bool> keep_computed_{true};
  std::mutex repository_locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<PoisonableMutex>> repository_locks_;
};

}  // namespace trelm
