// The Git object store inside the database: table "git_objects_v1" holds each object once per
// home ("40-hex id" -> GitObjectRecord), table "git_members_v1" says which repository may see
// which object ("{repo}/{40-hex id}" -> empty). Every store and every load verifies the object's
// id against its content (a load may take that answer as given before for the same record
// bytes); a membership is always written with (or after) its object.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <git2.h>
#include <git2/sys/odb_backend.h>

#include "git/git_error.hpp"
#include "kelb/db.hpp"
#include "util/error.hpp"

namespace trelm {

inline constexpr std::string_view GIT_OBJECTS_TABLE = "git_objects_v1";
inline constexpr std::string_view GIT_MEMBERS_TABLE = "git_members_v1";
inline constexpr std::size_t GIT_OBJECT_HEADER_BYTES = 9;

// The stored form of one Git object: type byte (git_object_t, 1..4), the content's length as a
// u64 little-endian, then the content as one zstd frame.
struct GitObjectRecord {
  // Builds the record bytes at the given zstd level.
  static Result<std::string> encode(git_object_t type, std::span<const std::uint8_t> content, int level);
  // Checks the header and inflates the frame, never producing more than the declared length
  // plus one byte and never allocating from the declared length. Verifies length and `id`.
  // Messages: "invalid Git object record", "invalid object type", zstd's own error,
  // "Git object integrity failure".
  static Result<std::pair<std::uint8_t, std::string>> decode(std::span<const std::uint8_t> record, const git_oid& id);
  // The records this thread's decode took in one call instead of streaming them (a testing aid:
  // the answer is the same either way).
  static std::uint64_t whole_frame_decodes();
};

// Both tables, made when absent, in one write transaction of their own.
Status create_git_tables(kelb::Database& database);

// Fails with "Git object hash mismatch" unless `content` of `type` hashes to `id`.
Status check_git_object_hash(const git_oid& id, git_object_t type, std::span<const std::uint8_t> content);

// The membership key "{repo}/{40-hex}".
std::string member_key(std::string_view repository, const git_oid& id);

// Stores one object and its membership inside the caller's transaction (nothing is committed).
// An existing record is left exactly as its first writer stored it.
Status put_git_object(kelb::WriteTransaction& transaction, std::string_view repository, const git_oid& id,
                      git_object_t type, std::span<const std::uint8_t> content, int level);

// put_git_object over tables the caller holds open (a batch of stores in one transaction).
Status put_git_object(kelb::Table& objects, kelb::Table& members, std::string_view repository, const git_oid& id,
                      git_object_t type, std::span<const std::uint8_t> content, int level);

// put_git_object in a write transaction of its own, committed at once.
Status write_git_object(kelb::Database& database, std::string_view repository, const git_oid& id, git_object_t type,
                        std::span<const std::uint8_t> content, int level);

struct LoadedGitObject {
  std::uint8_t type = 0;
  std::string content;
};

// Reads and verifies one record (memberships are not consulted).
Result<LoadedGitObject> load_git_object(kelb::Database& database, const git_oid& id);

// Git objects as decoded last, each under its id with the stored record it was decoded from. A
// later read of a record of the very same bytes (compared in full) takes the content as it was
// decoded and checked against the id then: decoding and checking the same bytes again gives the
// same answer. A record that differs in any byte, damaged since say, is decoded and checked
// again. Bounded by the bytes it holds and emptied whole when full; an object larger than a
// sixteenth of the bound is not kept. Shared between threads.
class DecodedObjects {
 public:
  static constexpr std::size_t DEFAULT_BYTES = std::size_t{16} << 20;
  explicit DecodedObjects(std::size_t capacity = DEFAULT_BYTES) : capacity_(capacity) {}

  // The object decoded from exactly `record` under `id`, when kept.
  std::optional<LoadedGitObject> find(const git_oid& id, std::span<const std::uint8_t> record) const;
  void keep(const git_oid& id, std::span<const std::uint8_t> record, const LoadedGitObject& object);
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  struct Kept {
    std::string record;
    std::uint8_t type = 0;
    std::shared_ptr<const std::string> content;
  };
  struct IdHash {
    std::size_t operator()(const git_oid& id) const noexcept;
  };
  struct IdEqual {
    bool operator()(const git_oid& a, const git_oid& b) const noexcept { return git_oid_equal(&a, &b); }
  };
  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::size_t bytes_ = 0;
  std::unordered_map<git_oid, Kept, IdHash, IdEqual> kept_;
};

// The object ids the repository may see, ascending.
Result<std::vector<git_oid>> list_repository_objects(kelb::Database& database, std::string_view repository);
// The same from the members table `members` of a read the caller holds open.
Result<std::vector<git_oid>> list_repository_objects(const kelb::ReadOnlyTable& members, std::string_view repository);

// Whether the repository may see the object.
Result<bool> repository_has_object(kelb::Database& database, std::string_view repository, const git_oid& id);

inline constexpr int KELB_BACKEND_PRIORITY = 100;

// One read transaction held across many reads of a backend: a tree conversion that reads the
// headers of thousands of objects opens one transaction instead of one per object, and sees the
// tables as they were when it began.
// Memberships found by reads of one commit, under member keys: every commit has an id higher
// than any before it, so a membership found at a commit holds for every read of that commit, and
// none found before the latest commit read is kept. Bounded; emptied whole when full. Shared
// between threads.
class KnownMembers {
 public:
  static constexpr std::size_t MAX_ENTRIES = 65536;
  bool contains(kelb::TransactionId state, const std::string& key) const;
  void insert(kelb::TransactionId state, std::string key);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  kelb::TransactionId state_ = 0;
  std::unordered_set<std::string> keys_;
};

class GitReadSnapshot {
 public:
  static Result<std::shared_ptr<GitReadSnapshot>> begin(kelb::Database& database);
  // The same, taking the memberships of its commit found before from `known` and adding those
  // it finds: the members table is opened only for one not known.
  static Result<std::shared_ptr<GitReadSnapshot>> begin(kelb::Database& database, KnownMembers* known);
  // The same in a read transaction the caller has begun, which must outlive the snapshot, made
  // in `out` (nothing is allocated for it).
  static Status open_in(std::optional<GitReadSnapshot>& out, const kelb::ReadTransaction& transaction,
                        KnownMembers* known);

  // Whether the repository may see the object.
  Result<bool> has_member(std::string_view repository, const git_oid& id) const;
  // The record bytes of the object (at most `limit` of them), or nothing when it is not stored.
  Result<std::optional<std::string>> record(const git_oid& id,
                                            std::size_t limit = std::numeric_limits<std::size_t>::max()) const;
  // The object, read and checked against its id as load_git_object does; with `decoded`, taken
  // from there when its record is the one decoded before, and kept there otherwise (with `keep`).
  Result<LoadedGitObject> object(const git_oid& id, DecodedObjects* decoded = nullptr, bool keep = true) const;

  // Only the snapshot's own functions make one (a key only they can make is the constructor's
  // first argument, so that std::optional can call it).
  class Key {
    friend class GitReadSnapshot;
    Key() = default;
  };
  GitReadSnapshot(Key, std::optional<kelb::ReadTransaction> owned, const kelb::ReadTransaction* borrowed,
                  std::optional<kelb::ReadOnlyTable> members, kelb::ReadOnlyTable objects, KnownMembers* known)
      : GitReadSnapshot(std::move(owned), borrowed, std::move(members), std::move(objects), known) {}

 private:
  GitReadSnapshot(std::optional<kelb::ReadTransaction> owned, const kelb::ReadTransaction* borrowed,
                  std::optional<kelb::ReadOnlyTable> members, kelb::ReadOnlyTable objects, KnownMembers* known)
      : owned_(std::move(owned)),
        transaction_(owned_ ? *owned_ : *borrowed),
        known_(known),
        members_(std::move(members)),
        objects_(std::move(objects)) {}
  // The tables a snapshot reads, opened in `transaction` (the members only without `known`).
  struct Tables {
    std::optional<kelb::ReadOnlyTable> members;
    std::optional<kelb::ReadOnlyTable> objects;
  };
  static Result<Tables> open_tables(const kelb::ReadTransaction& transaction, KnownMembers* known);
  // The members table, opened on first use when it was not opened at the start.
  Result<const kelb::ReadOnlyTable*> members() const;
  std::optional<kelb::ReadTransaction> owned_;  // empty when the caller's transaction is read
  const kelb::ReadTransaction& transaction_;
  KnownMembers* const known_;
  mutable std::mutex opening_;
  mutable std::optional<kelb::ReadOnlyTable> members_;
  kelb::ReadOnlyTable objects_;
};

// Objects that one operation writes through a database repository, held in memory and then
// stored together with their memberships: one durable commit for the operation's objects instead
// of one per object. The backend that holds them answers reads of them at once. Used by one
// operation on one thread.
class GitObjectStaging {
 public:
  // Once this much content is held, the next object stores what is held first.
  static constexpr std::size_t FLUSH_BYTES = 64 * 1024 * 1024;

  struct Object {
    git_object_t type;
    std::string content;
  };

  GitObjectStaging(std::shared_ptr<kelb::Database> database, std::string repository, int compression_level);

  // Holds one object; its hash is checked first ("Git object hash mismatch").
  Status stage(const git_oid& id, git_object_t type, std::span<const std::uint8_t> content);
  // Stores every held object and its membership in one write transaction, committed at once,
  // and holds nothing afterwards. Nothing held: no transaction.
  Status flush();
  const Object* find(const git_oid& id) const;
  std::size_t size() const { return objects_.size(); }

 private:
  std::shared_ptr<kelb::Database> database_;
  std::string repository_;
  int compression_level_;
  std::map<std::string, Object> objects_;  // by 40-hex id: stored in key order
  std::size_t bytes_ = 0;
};

// libgit2's view of one repository's objects: an object-database backend whose every lookup is
// limited to the repository's memberships. Each slot opens its own transaction; none throws.
struct KelbGitBackend {
  git_odb_backend parent;
  std::shared_ptr<kelb::Database> database;
  std::string repository;
  int compression_level = 3;
  bool writable = true;
  // When set, writes are held here instead of being committed one by one.
  std::shared_ptr<GitObjectStaging> staging;
  // When set, reads go through this one read transaction instead of one of their own each.
  std::shared_ptr<GitReadSnapshot> snapshot;

  // Adds a new backend to `odb` at KELB_BACKEND_PRIORITY; from then on the odb owns it.
  static Status attach(git_odb* odb, std::shared_ptr<kelb::Database> database, std::string repository,
                       int compression_level, bool read_only);

  static int read(void** data, std::size_t* length, git_object_t* type, git_odb_backend* backend,
                  const git_oid* id) noexcept;
  static int read_header(std::size_t* length, git_object_t* type, git_odb_backend* backend, const git_oid* id) noexcept;
  static int write(git_odb_backend* backend, const git_oid* id, const void* data, std::size_t length,
                   git_object_t type) noexcept;
  static int exists(git_odb_backend* backend, const git_oid* id) noexcept;
  static int foreach(git_odb_backend* backend, git_odb_foreach_cb callback, void* payload) noexcept;
  static void free(git_odb_backend* backend) noexcept;
};

// A new object database whose only backend is a writable KelbGitBackend of the repository.
Result<OdbPtr> open_database_odb(std::shared_ptr<kelb::Database> database, std::string_view repository,
                                 int compression_level);

// open_database_odb wrapped as a repository (no directory on disk). With `staging`, objects
// written through it are held there until its flush instead of being committed one by one.
Result<RepositoryPtr> open_database_repository(std::shared_ptr<kelb::Database> database,
                                               std::string_view repository, int compression_level,
                                               std::shared_ptr<GitObjectStaging> staging = nullptr);

// A read-only view of the repository's objects (no write may go through it) whose reads all
// share one read transaction, held until the repository is freed.
Result<RepositoryPtr> open_database_snapshot_repository(std::shared_ptr<kelb::Database> database,
                                                        std::string_view repository);

}  // namespace trelm
