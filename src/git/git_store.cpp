/*
 * Keeps Git objects in two tables of a kelb database and serves them to libgit2 as an object
 * store. One table maps an object id to its compressed record, shared between repositories; the
 * other holds an empty entry for each object a repository has, and the backend asks it before it
 * answers from the tables. Content is hashed before it is stored, one object per transaction or
 * many gathered in a staging area and flushed together, and hashed again when a record is decoded.
 * Snapshots tie several reads to one transaction, while two caches spare repeated decoding and
 * membership lookups.
 */
#include "git/git_store.hpp"

#include <git2/sys/odb_backend.h>
// For the frame header, to decode a frame in one call when that is safe.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <limits>
#include <type_traits>

#include "engine/record_store.hpp"
#include "git/sha1.hpp"

namespace trelm {

// The slots get a pointer to `parent` and self() casts it back to the whole backend. That cast
// relies on standard layout with `parent` as the first member; a virtual function added to the
// class, for example, stops the build here.
static_assert(std::is_standard_layout_v<KelbGitBackend>, "the backend must start with libgit2's structure");

namespace {

constexpr const char* SLOT_FAILURE = "kelb Git object operation failed";

// Per-thread compression contexts: one allocation per thread instead of one per object.
struct ZstdContexts {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ~ZstdContexts() {
    ZSTD_freeCCtx(cctx);
    ZSTD_freeDCtx(dctx);
  }
};
// A thread's contexts are created at its first use and freed when it ends. They are shared by all
// calls on that thread, so one call must be done with a context before another begins.
ZstdContexts& zstd_contexts() {
  thread_local ZstdContexts contexts;
  return contexts;
}

// The id of an object as Git computes it (SHA-1 of "type size\0" and the content), by the
// system's crypto library: reading a record checks its content against its id, and over the
// hundreds of megabytes a temporary copy or a large read goes through, this runs several times
// faster than libgit2's collision-detecting SHA-1. The ids themselves were computed by libgit2
// when the objects came in. Each thread keeps one hasher: set up afresh per object, it costs a
// third of hashing a small blob.
std::optional<git_oid> plain_object_id(git_object_t type, const void* data, std::size_t size) {
  thread_local Sha1 sha1;
  char header[64];
  const int length = std::snprintf(header, sizeof header, "%s %zu", git_object_type2string(type), size);
  // snprintf answers a negative value on failure and the untruncated length when the buffer is too
  // small; both are refused, since a cut header would give a wrong id.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof header) return std::nullopt;
  sha1.reset();
  // The added one takes in the zero byte that snprintf wrote, which Git hashes as part of the
  // header. For a 12-byte blob that is "blob 12" and the zero, 8 bytes in all.
  sha1.update(header, static_cast<std::size_t>(length) + 1);
  sha1.update(data, size);
  const auto digest = sha1.finish();
  if (!digest) return std::nullopt;
  git_oid id;
  std::memcpy(id.id, digest->data(), GIT_OID_RAWSZ);
  return id;
}

// Decodes `frame` in one call straight into `out`, sized once from the record's length, when the
// frame's own header agrees with that length (or gives none), the length is small and the frame
// is one whole frame that the streaming decoder would take too. Answers false, with `out` to be
// thrown away, for anything else, the damaged records included, which the streaming decoder
// then answers as it always did. Most objects are a few kilobytes: their decode is then one call
// into a buffer that is never filled beforehand, with nothing allocated but the content.
bool decode_whole_frame(ZSTD_DCtx* dctx, std::span<const std::uint8_t> frame, std::uint64_t length, std::string& out) {
  // The one allocation made from the declared length is bounded by this.
  constexpr std::uint64_t WHOLE_FRAME_BYTES = 8 << 20;
  // The bound also keeps `length + 1` below from wrapping round to zero.
  if (length >= WHOLE_FRAME_BYTES) return false;
  ZSTD_frameHeader header;
  if (ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0 || header.frameType != ZSTD_frame) return false;
  if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header.frameContentSize != length) return false;
  // The streaming decoder refuses a window above its default limit; so does this path.
  if (header.windowSize > (std::uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT)) return false;
  // Only the first frame: the streaming decoder stops at its end.
  const std::size_t size = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(size)) return false;
  bool decoded = false;
  // The spare byte makes overlong content visible: a frame with one byte too many decodes to
  // length + 1, which the caller's length check refuses. With more than that zstd runs out of
  // room, and the streaming path gives the answer. The returned size becomes the size of the
  // string.
  out.resize_and_overwrite(static_cast<std::size_t>(length) + 1, [&](char* data, std::size_t capacity) {
    const std::size_t n = ZSTD_decompressDCtx(dctx, data, capacity, frame.data(), size);
    decoded = !ZSTD_isError(n);
    return decoded ? n : std::size_t{0};
  });
  return decoded;
}

// Counted per thread, so a reading leaves out the decodes made on other threads.
thread_local std::uint64_t whole_frame_decode_count = 0;

// Relies on libgit2 numbering commit, tree, blob and tag consecutively from 1 to 4; its delta
// types and its "any" and "invalid" markers fall outside the range.
bool valid_type(int type) { return type >= GIT_OBJECT_COMMIT && type <= GIT_OBJECT_TAG; }

Status check_hash(const git_oid& id, git_object_t type, std::span<const std::uint8_t> content) {
  return check_git_object_hash(id, type, content);
}

std::span<const std::uint8_t> bytes_of(const void* data, std::size_t length) {
  return {static_cast<const std::uint8_t*>(data), length};
}

KelbGitBackend* self(git_odb_backend* backend) { return reinterpret_cast<KelbGitBackend*>(backend); }

// Puts the same text in libgit2's error state for each kind of failure, so the message of the
// inner error does not reach the caller of libgit2.
int slot_failure() noexcept {
  git_error_set_str(GIT_ERROR_ODB, SLOT_FAILURE);
  return GIT_ERROR;
}

// Runs a slot's body; a failure or a fault becomes the fixed class-9 error and -1.
template <class Body>
int guarded(Body&& body) noexcept {
  try {
    Result<int> result = body();
    if (!result) return slot_failure();
    // A value passes through unchanged, so GIT_ENOTFOUND is returned as a value and not as a
    // failure. The catch below keeps exceptions from unwinding through libgit2's C frames.
    return *result;
  } catch (...) {
    return slot_failure();
  }
}

}  // namespace

// Recomputes the id from type and content with libgit2's own hash. The writing functions call it
// before they touch a table, so content is not stored under an id that does not match it.
Status check_git_object_hash(const git_oid& id, git_object_t type, std::span<const std::uint8_t> content) {
  git_oid actual;
  if (int rc = git_odb_hash(&actual, content.data(), content.size(), type); rc < 0) return git_fail(rc);
  if (!git_oid_equal(&actual, &id)) return fail("Git object hash mismatch");
  return {};
}

// A record is one type byte, the uncompressed length in eight bytes with the lowest first, and one
// zstd frame. Content of 300 bytes gives the length bytes 2c 01 followed by six zeros. decode()
// and the backend's read_header() read this same layout, so a change has to reach all three.
Result<std::string> GitObjectRecord::encode(git_object_t type, std::span<const std::uint8_t> content, int level) {
  std::string out;
  std::size_t compressed = 0;
  // The buffer is sized for the worst case but never filled beforehand: the header and the frame
  // are written straight into it and it is cut to what was written.
  out.resize_and_overwrite(GIT_OBJECT_HEADER_BYTES + ZSTD_compressBound(content.size()), [&](char* data, std::size_t size) {
    data[0] = static_cast<char>(static_cast<std::uint8_t>(type));
    std::uint64_t length = content.size();
    for (int i = 0; i < 8; ++i) data[1 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    compressed = ZSTD_compressCCtx(zstd_contexts().cctx, data + GIT_OBJECT_HEADER_BYTES, size - GIT_OBJECT_HEADER_BYTES,
                                   content.data(), content.size(), level);
    // The callback can only hand back a size, so a compression error leaves through `compressed`
    // and the string ends up empty. The test after the call has to come before `out` is returned.
    return ZSTD_isError(compressed) ? std::size_t{0} : GIT_OBJECT_HEADER_BYTES + compressed;
  });
  if (ZSTD_isError(compressed)) return fail(ZSTD_getErrorName(compressed));
  return out;
}

// Checks from the outside in: the record must hold a whole header and a known type, its frame must
// give exactly the declared length, and the content must hash to `id`. As the type is part of what
// is hashed, an altered type byte fails even when it is another valid type.
Result<std::pair<std::uint8_t, std::string>> GitObjectRecord::decode(std::span<const std::uint8_t> record,
                                                                     const git_oid& id) {
  if (record.size() < GIT_OBJECT_HEADER_BYTES) return fail("invalid Git object record");
  std::uint8_t type = record[0];
  if (!valid_type(type)) return fail("invalid object type");
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length |= static_cast<std::uint64_t>(record[1 + i]) << (8 * i);
  // One byte past the declared length is enough to tell a longer content; saturate at the top.
  std::uint64_t limit = length == std::numeric_limits<std::uint64_t>::max() ? length : length + 1;

  ZSTD_DCtx* dctx = zstd_contexts().dctx;
  const std::span<const std::uint8_t> frame = record.subspan(GIT_OBJECT_HEADER_BYTES);
  std::string out;
  std::size_t produced = 0;
  if (!decode_whole_frame(dctx, frame, length, out)) {
    // The general path, which also gives every damaged record its answer: the output grows only
    // as content actually comes out, so a lying header costs nothing.
    out.clear();
    // The context is reused from object to object, so a decode that stopped halfway would
    // otherwise carry its state into this one.
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    constexpr std::uint64_t FIRST_CHUNK = 64 * 1024;
    while (produced < limit) {
      if (produced == out.size()) {
        // Grows only when the buffer is full. For a declared length of 200,000 the limit is
        // 200,001, and the sizes are 65,536, then 131,072, then 200,001.
        std::uint64_t want = std::min<std::uint64_t>(limit, out.empty() ? FIRST_CHUNK : std::uint64_t(out.size()) * 2);
        out.resize(static_cast<std::size_t>(want));
      }
      // Described afresh in each round, because a resize may have moved the buffer; starting at
      // `produced` keeps what is already decoded.
      ZSTD_outBuffer o{out.data(), out.size(), produced};
      std::size_t rc = ZSTD_decompressStream(dctx, &o, &in);
      if (ZSTD_isError(rc)) return fail(ZSTD_getErrorName(rc));
      bool progressed = o.pos != produced;
      produced = o.pos;
      if (rc == 0) break;                               // the frame is complete
      if (!progressed && in.pos == in.size) break;      // input used up, nothing more comes out
    }
  } else {
    produced = out.size();
    ++whole_frame_decode_count;
  }
  out.resize(produced);
  // Catches content that is too short or too long. If the header declares 10 bytes and the frame
  // holds 12, the loop stops at its limit of 11, which is not 10; a frame of 7 bytes ends at 7 and
  // fails too.
  if (produced != length) return fail("Git object integrity failure");
  const std::optional<git_oid> actual = plain_object_id(static_cast<git_object_t>(type), out.data(), out.size());
  if (!actual) return fail("SHA-1 computation failed");
  if (!git_oid_equal(&*actual, &id)) return fail("Git object integrity failure");
  return std::pair<std::uint8_t, std::string>{type, std::move(out)};
}

std::uint64_t GitObjectRecord::whole_frame_decodes() { return whole_frame_decode_count; }

// Both tables are opened in one write transaction. The blocks end the life of each table handle
// before the commit, an order the other writers here keep as well.
Status create_git_tables(kelb::Database& database) {
  auto txn = database.begin_write();
  if (!txn) return kelb_fail(txn.error());
  {
    auto objects = txn->open_table(GIT_OBJECTS_TABLE);
    if (!objects) return kelb_fail(objects.error());
  }
  {
    auto members = txn->open_table(GIT_MEMBERS_TABLE);
    if (!members) return kelb_fail(members.error());
  }
  if (auto rc = txn->commit(); !rc) return kelb_fail(rc.error());
  return {};
}

// Builds "repository/hex id". The slash closes the repository part, so a listing for "demo"
// searches "demo/" and does not pick up the keys of "demo2".
std::string member_key(std::string_view repository, const git_oid& id) {
  std::string key;
  key.reserve(repository.size() + 1 + GIT_OID_HEXSZ);
  key.append(repository);
  key.push_back('/');
  key.append(oid_hex(id));
  return key;
}

// An object that is already stored, by whichever repository, is not compressed or written again;
// only the membership is added. The caller owns the transaction behind both tables and must not
// commit after an error, as the object may have gone in without its membership.
Status put_git_object(kelb::Table& objects, kelb::Table& members, std::string_view repository, const git_oid& id,
                      git_object_t type, std::span<const std::uint8_t> content, int level) {
  TRELM_TRY_VOID(check_hash(id, type, content));
  std::string key = oid_hex(id);
  auto present = objects.get(key);
  if (!present) return kelb_fail(present.error());
  if (!present->has_value()) {
    std::string record = TRELM_TRY(GitObjectRecord::encode(type, content, level));
    if (auto rc = objects.insert(key, std::string_view(record)); !rc) return kelb_fail(rc.error());
  }
  if (auto rc = members.insert(member_key(repository, id), std::string_view()); !rc) return kelb_fail(rc.error());
  return {};
}

// For a caller that has a transaction but no open tables. Object and membership go into the same
// transaction, so one commit covers both, and the handle on the first table is closed before the
// second is opened.
Status put_git_object(kelb::WriteTransaction& transaction, std::string_view repository, const git_oid& id,
                      git_object_t type, std::span<const std::uint8_t> content, int level) {
  TRELM_TRY_VOID(check_hash(id, type, content));
  std::string key = oid_hex(id);
  {
    auto objects = transaction.open_table(GIT_OBJECTS_TABLE);
    if (!objects) return kelb_fail(objects.error());
    auto present = objects->get(key);
    if (!present) return kelb_fail(present.error());
    if (!present->has_value()) {
      std::string record = TRELM_TRY(GitObjectRecord::encode(type, content, level));
      if (auto rc = objects->insert(key, std::string_view(record)); !rc) return kelb_fail(rc.error());
    }
  }
  auto members = transaction.open_table(GIT_MEMBERS_TABLE);
  if (!members) return kelb_fail(members.error());
  if (auto rc = members->insert(member_key(repository, id), std::string_view()); !rc) return kelb_fail(rc.error());
  return {};
}

Status write_git_object(kelb::Database& database, std::string_view repository, const git_oid& id, git_object_t type,
                        std::span<const std::uint8_t> content, int level) {
  // The hash is checked before the write slot is taken, so a bad object never waits for it.
  TRELM_TRY_VOID(check_hash(id, type, content));
  auto txn = database.begin_write();
  if (!txn) return kelb_fail(txn.error());
  TRELM_TRY_VOID(put_git_object(*txn, repository, id, type, content, level));
  if (auto rc = txn->commit(); !rc) return kelb_fail(rc.error());
  return {};
}

GitObjectStaging::GitObjectStaging(std::shared_ptr<kelb::Database> database, std::string repository,
                                   int compression_level)
    : database_(std::move(database)), repository_(std::move(repository)), compression_level_(compression_level) {}

// The flush comes before the new object is added, so the held total can pass FLUSH_BYTES by the
// size of the last object. Whatever was staged since the last flush reaches the database only
// through another flush(), so the final batch needs an explicit one. A repeated id is dropped
// without error, as the hash check has tied it to the same content.
Status GitObjectStaging::stage(const git_oid& id, git_object_t type, std::span<const std::uint8_t> content) {
  TRELM_TRY_VOID(check_hash(id, type, content));
  if (bytes_ >= FLUSH_BYTES) TRELM_TRY_VOID(flush());
  auto [slot, added] = objects_.try_emplace(oid_hex(id));
  if (!added) return {};
  slot->second = Object{type, std::string(reinterpret_cast<const char*>(content.data()), content.size())};
  bytes_ += content.size();
  return {};
}

Status GitObjectStaging::flush() {
  if (objects_.empty()) return {};
  auto txn = database_->begin_write();
  if (!txn) return kelb_fail(txn.error());
  {
    auto objects = txn->open_table(GIT_OBJECTS_TABLE);
    if (!objects) return kelb_fail(objects.error());
    auto members = txn->open_table(GIT_MEMBERS_TABLE);
    if (!members) return kelb_fail(members.error());
    for (const auto& [hex, object] : objects_) {
      git_oid id;
      if (int rc = git_oid_fromstrn(&id, hex.data(), hex.size()); rc < 0) return git_fail(rc);
      TRELM_TRY_VOID(put_git_object(*objects, *members, repository_, id, object.type,
                                    bytes_of(object.content.data(), object.content.size()), compression_level_));
    }
  }
  if (auto rc = txn->commit(); !rc) return kelb_fail(rc.error());
  // Cleared only after the commit succeeded: a failed flush keeps the objects, where find() still
  // sees them and a later flush can write them again.
  objects_.clear();
  bytes_ = 0;
  return {};
}

// The pointer leads into the staging's own container and is good only until flush() clears it, so
// callers copy or use the object at once.
const GitObjectStaging::Object* GitObjectStaging::find(const git_oid& id) const {
  if (objects_.empty()) return nullptr;
  auto it = objects_.find(oid_hex(id));
  return it == objects_.end() ? nullptr : &it->second;
}

namespace {

// The stored object `id` of the objects table, decoded and checked against its id, or taken
// from `kept` when it holds it decoded from the same record (and kept there, with `keep`).
Result<LoadedGitObject> read_checked_object(const kelb::ReadOnlyTable& objects, const git_oid& id,
                                            DecodedObjects* kept, bool keep) {
  auto value = objects.get(oid_hex(id));
  if (!value) return kelb_fail(value.error());
  if (!value->has_value()) return fail("Git object missing from kelb");
  const auto record = (*value)->value();
  if (kept != nullptr) {
    if (std::optional<LoadedGitObject> found = kept->find(id, record)) return std::move(*found);
  }
  auto decoded = TRELM_TRY(GitObjectRecord::decode(record, id));
  LoadedGitObject object{decoded.first, std::move(decoded.second)};
  // Reached only after decode() has matched the content to the id, so a damaged record is not kept
  // from here.
  if (kept != nullptr && keep) kept->keep(id, record, object);
  return object;
}

}  // namespace

std::size_t DecodedObjects::IdHash::operator()(const git_oid& id) const noexcept {
  // The ids are hashes already: their first bytes spread as well as any.
  std::size_t h;
  std::memcpy(&h, id.id, sizeof h);
  return h;
}

// A hit needs the record bytes to be equal in full, not just the id, so a changed record under the
// same id is decoded and checked anew.
std::optional<LoadedGitObject> DecodedObjects::find(const git_oid& id, std::span<const std::uint8_t> record) const {
  std::shared_ptr<const std::string> content;
  std::uint8_t type = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = kept_.find(id);
    if (it == kept_.end() || it->second.record.size() != record.size() ||
        std::memcmp(it->second.record.data(), record.data(), record.size()) != 0)
      return std::nullopt;
    // Only the shared pointer is taken under the lock. The content is copied after the lock is
    // released, and the pointer keeps it alive if another thread empties the cache meanwhile.
    content = it->second.content;
    type = it->second.type;
  }
  return LoadedGitObject{type, *content};
}

void DecodedObjects::keep(const git_oid& id, std::span<const std::uint8_t> record, const LoadedGitObject& object) {
  const std::size_t size = record.size() + object.content.size();
  // An entry is charged for its record and its content together. With a capacity of 64 MiB, for
  // instance, anything above 4 MiB is not kept, so no single object can fill the cache.
  if (size > capacity_ / 16) return;
  Kept kept{std::string(reinterpret_cast<const char*>(record.data()), record.size()), object.type,
            std::make_shared<const std::string>(object.content)};
  std::lock_guard lock(mutex_);
  // The old entry leaves together with its share of `bytes_`. Without this, emplace would keep the
  // old entry while the new size was added to the total.
  if (auto it = kept_.find(id); it != kept_.end()) {
    bytes_ -= it->second.record.size() + it->second.content->size();
    kept_.erase(it);
  }
  // Entries carry no age, so the whole cache is emptied when the new one does not fit. Afterwards
  // it does fit, being at most a sixteenth of the capacity.
  if (bytes_ + size > capacity_) {
    kept_.clear();
    bytes_ = 0;
  }
  kept_.emplace(id, std::move(kept));
  bytes_ += size;
}

std::size_t DecodedObjects::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

// The keys belong to one transaction id only. For another state the answer is false, which means
// "not known" and sends the caller to the table; it does not mean that the object is absent.
bool KnownMembers::contains(kelb::TransactionId state, const std::string& key) const {
  std::lock_guard lock(mutex_);
  return state == state_ && keys_.contains(key);
}

// Keeps the keys of the newest state seen. While keys for state 7 are held, an insert for 6 is
// ignored and one for 8 clears them first, because memberships may differ between states. A full
// set is cleared as well, which costs later lookups but no correctness.
void KnownMembers::insert(kelb::TransactionId state, std::string key) {
  std::lock_guard lock(mutex_);
  if (state < state_) return;
  if (state > state_ || keys_.size() >= MAX_ENTRIES) keys_.clear();
  state_ = state;
  keys_.insert(std::move(key));
}

std::size_t KnownMembers::size() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

Result<std::shared_ptr<GitReadSnapshot>> GitReadSnapshot::begin(kelb::Database& database) {
  return begin(database, nullptr);
}

// The snapshot takes over the read transaction along with the tables opened from it, so its later
// reads are made in that one transaction. `known` is passed as a plain pointer and has to outlive
// the snapshot.
Result<std::shared_ptr<GitReadSnapshot>> GitReadSnapshot::begin(kelb::Database& database, KnownMembers* known) {
  auto txn = database.begin_read();
  if (!txn) return kelb_fail(txn.error());
  Tables tables = TRELM_TRY(open_tables(*txn, known));
  return std::shared_ptr<GitReadSnapshot>(new GitReadSnapshot(std::move(*txn), nullptr, std::move(tables.members),
                                                              std::move(*tables.objects), known));
}

// Builds the snapshot in place over a transaction that stays with the caller. It is handed on by
// address, so it must live longer than the snapshot in `out`. If a table fails to open, `out` is
// left as it was.
Status GitReadSnapshot::open_in(std::optional<GitReadSnapshot>& out, const kelb::ReadTransaction& transaction,
                                KnownMembers* known) {
  Tables tables = TRELM_TRY(open_tables(transaction, known));
  out.emplace(Key{}, std::nullopt, &transaction, std::move(tables.members), std::move(*tables.objects), known);
  return {};
}

// The members table is opened right away only when there are no known members. With them, a read
// may be answered without that table, so members() opens it when it is first needed.
Result<GitReadSnapshot::Tables> GitReadSnapshot::open_tables(const kelb::ReadTransaction& transaction,
                                                             KnownMembers* known) {
  Tables tables;
  if (known == nullptr) {
    auto opened = transaction.open_table(GIT_MEMBERS_TABLE);
    if (!opened) return kelb_fail(opened.error());
    tables.members.emplace(std::move(*opened));
  }
  auto objects = transaction.open_table(GIT_OBJECTS_TABLE);
  if (!objects) return kelb_fail(objects.error());
  tables.objects.emplace(std::move(*objects));
  return tables;
}

// The lock lets threads that share the snapshot open the table just once. The pointer can be used
// after the lock is released, because the table, once set, is not replaced here.
Result<const kelb::ReadOnlyTable*> GitReadSnapshot::members() const {
  std::lock_guard lock(opening_);
  if (!members_) {
    auto opened = transaction_.open_table(GIT_MEMBERS_TABLE);
    if (!opened) return kelb_fail(opened.error());
    members_.emplace(std::move(*opened));
  }
  return &*members_;
}

// Only a found membership is remembered, under this transaction's id; a missing one is looked up
// in the table each time.
Result<bool> GitReadSnapshot::has_member(std::string_view repository, const git_oid& id) const {
  std::string key = member_key(repository, id);
  const kelb::TransactionId state = transaction_.transaction_id();
  if (known_ != nullptr && known_->contains(state, key)) return true;
  const kelb::ReadOnlyTable* members = TRELM_TRY(this->members());
  auto value = members->get(key);
  if (!value) return kelb_fail(value.error());
  if (!value->has_value()) return false;
  if (known_ != nullptr) known_->insert(state, std::move(key));
  return true;
}

// Copies at most `limit` bytes, which lets read_header() fetch a record's header without its
// frame. The bytes are neither decoded nor checked, and a missing object is an empty optional, not
// an error.
Result<std::optional<std::string>> GitReadSnapshot::record(const git_oid& id, std::size_t limit) const {
  auto value = objects_.get(oid_hex(id));
  if (!value) return kelb_fail(value.error());
  if (!value->has_value()) return std::optional<std::string>();
  auto bytes = (*value)->value();
  return std::optional<std::string>(
      std::string(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), limit)));
}

Result<LoadedGitObject> GitReadSnapshot::object(const git_oid& id, DecodedObjects* decoded, bool keep) const {
  return read_checked_object(objects_, id, decoded, keep);
}

// Looks at the objects table alone, so it also answers for objects of other repositories. A caller
// acting for one repository has to check membership first, as KelbGitBackend::read does.
Result<LoadedGitObject> load_git_object(kelb::Database& database, const git_oid& id) {
  auto txn = database.begin_read();
  if (!txn) return kelb_fail(txn.error());
  auto objects = txn->open_table(GIT_OBJECTS_TABLE);
  if (!objects) return kelb_fail(objects.error());
  return read_checked_object(*objects, id, nullptr, false);
}

Result<std::vector<git_oid>> list_repository_objects(kelb::Database& database, std::string_view repository) {
  auto txn = database.begin_read();
  if (!txn) return kelb_fail(txn.error());
  auto members = txn->open_table(GIT_MEMBERS_TABLE);
  if (!members) return kelb_fail(members.error());
  return list_repository_objects(*members, repository);
}

Result<std::vector<git_oid>> list_repository_objects(const kelb::ReadOnlyTable& members, std::string_view repository) {
  std::string prefix = std::string(repository) + "/";
  auto range = members.range(prefix_start(prefix), prefix_end(prefix));
  std::vector<git_oid> ids;
  while (true) {
    auto next = range.next();
    if (!next) return kelb_fail(next.error());
    if (!next->has_value()) break;
    auto key_bytes = (*next)->key.value();
    std::string_view key(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size());
    // Stops at the first key outside the prefix, whatever the upper bound of the range lets
    // through.
    if (!key.starts_with(prefix)) break;
    std::string_view rest = key.substr(prefix.size());
    git_oid oid;
    // A key whose remainder libgit2 cannot parse as an id fails the whole listing instead of being
    // skipped.
    if (int rc = git_oid_fromstrn(&oid, rest.data(), rest.size()); rc < 0) return git_fail(rc);
    ids.push_back(oid);
  }
  return ids;
}

Result<bool> repository_has_object(kelb::Database& database, std::string_view repository, const git_oid& id) {
  auto txn = database.begin_read();
  if (!txn) return kelb_fail(txn.error());
  auto members = txn->open_table(GIT_MEMBERS_TABLE);
  if (!members) return kelb_fail(members.error());
  auto value = members->get(member_key(repository, id));
  if (!value) return kelb_fail(value.error());
  return value->has_value();
}

// ---- the backend ----

Status KelbGitBackend::attach(git_odb* odb, std::shared_ptr<kelb::Database> database, std::string repository,
                              int compression_level, bool read_only) {
  // Owned here until libgit2 has accepted it, so a failure on the way deletes it. Releasing it
  // earlier would leak it on failure, and not releasing it would free it twice.
  auto backend = std::make_unique<KelbGitBackend>();
  backend->database = std::move(database);
  backend->repository = std::move(repository);
  backend->compression_level = compression_level;
  backend->writable = !read_only;
  // Must come before the slots are assigned: it fills the structure with libgit2's defaults and
  // would wipe them out.
  if (git_odb_init_backend(&backend->parent, GIT_ODB_BACKEND_VERSION) < 0) return fail("initialize kelb backend");
  backend->parent.read = &KelbGitBackend::read;
  backend->parent.read_header = &KelbGitBackend::read_header;
  // Without a write slot, libgit2 passes over this backend when it stores an object.
  if (!read_only) backend->parent.write = &KelbGitBackend::write;
  backend->parent.exists = &KelbGitBackend::exists;
  backend->parent.foreach = &KelbGitBackend::foreach;
  backend->parent.free = &KelbGitBackend::free;
  if (git_odb_add_backend(odb, &backend->parent, KELB_BACKEND_PRIORITY) < 0) return fail("attach kelb Git backend");
  backend.release();  // owned by the odb, freed through the free slot
  return {};
}

// Staged objects are tried first because the tables may not hold them yet, then the snapshot if
// there is one, then the database. Membership is asked before the object is loaded, so an object
// that only other repositories have is reported as not found.
int KelbGitBackend::read(void** data, std::size_t* length, git_object_t* type, git_odb_backend* backend,
                         const git_oid* id) noexcept {
  return guarded([&]() -> Result<int> {
    KelbGitBackend* b = self(backend);
    LoadedGitObject object;
    if (const GitObjectStaging::Object* held = b->staging ? b->staging->find(*id) : nullptr) {
      object = LoadedGitObject{static_cast<std::uint8_t>(held->type), held->content};
    } else if (b->snapshot) {
      if (!TRELM_TRY(b->snapshot->has_member(b->repository, *id))) return GIT_ENOTFOUND;
      // Decoded straight from the stored page, without a copy of the record.
      object = TRELM_TRY(b->snapshot->object(*id));
    } else {
      if (!TRELM_TRY(repository_has_object(*b->database, b->repository, *id))) return GIT_ENOTFOUND;
      object = TRELM_TRY(load_git_object(*b->database, *id));
    }
    // libgit2 takes over this buffer and frees it, so it has to come from libgit2's allocator.
    // Empty content still asks for one byte, so that a null pointer can only mean a failed
    // allocation.
    void* buffer = git_odb_backend_data_alloc(backend, object.content.empty() ? 1 : object.content.size());
    if (!buffer) return fail("Git object allocation failed");
    if (!object.content.empty()) std::memcpy(buffer, object.content.data(), object.content.size());
    *data = buffer;
    *length = object.content.size();
    *type = static_cast<git_object_t>(object.type);
    return 0;
  });
}

int KelbGitBackend::read_header(std::size_t* length, git_object_t* type, git_odb_backend* backend,
                                const git_oid* id) noexcept {
  return guarded([&]() -> Result<int> {
    KelbGitBackend* b = self(backend);
    if (const GitObjectStaging::Object* held = b->staging ? b->staging->find(*id) : nullptr) {
      *length = held->content.size();
      *type = held->type;
      return 0;
    }
    // Length and type from the record's header; nothing is decompressed or verified.
    auto answer = [&](std::span<const std::uint8_t> bytes) -> Result<int> {
      if (bytes.size() < GIT_OBJECT_HEADER_BYTES) return fail("invalid Git object record");
      std::uint64_t n = 0;
      for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(bytes[1 + i]) << (8 * i);
      // Where size_t has 32 bits, the cast below would cut a larger length without notice.
      if (n > std::numeric_limits<std::size_t>::max()) return fail("invalid Git object record");
      *length = static_cast<std::size_t>(n);
      *type = static_cast<git_object_t>(bytes[0]);
      return 0;
    };
    if (b->snapshot) {
      if (!TRELM_TRY(b->snapshot->has_member(b->repository, *id))) return GIT_ENOTFOUND;
      std::optional<std::string> header = TRELM_TRY(b->snapshot->record(*id, GIT_OBJECT_HEADER_BYTES));
      if (!header) return GIT_ENOTFOUND;
      return answer(bytes_of(header->data(), header->size()));
    }
    // Without a snapshot, membership and record are read in one transaction, so both answers come
    // from the same state.
    auto txn = b->database->begin_read();
    if (!txn) return kelb_fail(txn.error());
    {
      auto members = txn->open_table(GIT_MEMBERS_TABLE);
      if (!members) return kelb_fail(members.error());
      auto member = members->get(member_key(b->repository, *id));
      if (!member) return kelb_fail(member.error());
      if (!member->has_value()) return GIT_ENOTFOUND;
    }
    auto objects = txn->open_table(GIT_OBJECTS_TABLE);
    if (!objects) return kelb_fail(objects.error());
    auto value = objects->get(oid_hex(*id));
    if (!value) return kelb_fail(value.error());
    if (!value->has_value()) return GIT_ENOTFOUND;
    return answer((*value)->value());
  });
}

// With staging, success means that the object is held in memory; it reaches the database with a
// flush. Otherwise each object is written and committed in a transaction of its own.
int KelbGitBackend::write(git_odb_backend* backend, const git_oid* id, const void* data, std::size_t length,
                          git_object_t type) noexcept {
  return guarded([&]() -> Result<int> {
    KelbGitBackend* b = self(backend);
    if (!valid_type(type)) return fail("invalid object type");
    if (b->staging) {
      TRELM_TRY_VOID(b->staging->stage(*id, type, bytes_of(data, length)));
      return 0;
    }
    TRELM_TRY_VOID(write_git_object(*b->database, b->repository, *id, type, bytes_of(data, length),
                                    b->compression_level));
    return 0;
  });
}

int KelbGitBackend::exists(git_odb_backend* backend, const git_oid* id) noexcept {
  return guarded([&]() -> Result<int> {
    KelbGitBackend* b = self(backend);
    // A staged object counts as present before it is flushed, in line with what read() and
    // read_header() answer.
    if (b->staging && b->staging->find(*id)) return 1;
    if (b->snapshot) return TRELM_TRY(b->snapshot->has_member(b->repository, *id)) ? 1 : 0;
    return TRELM_TRY(repository_has_object(*b->database, b->repository, *id)) ? 1 : 0;
  });
}

int KelbGitBackend::foreach(git_odb_backend* backend, git_odb_foreach_cb callback, void* payload) noexcept {
  // The ids are listed first: the callback may take as long as it likes without a read
  // transaction open, and then returns its own value, which is no slot failure.
  std::vector<git_oid> ids;
  int listed = guarded([&]() -> Result<int> {
    KelbGitBackend* b = self(backend);
    // A read-only backend reports success without ids, so enumerating a snapshot repository calls
    // the callback for none of its objects.
    if (!b->writable) return 0;
    if (b->staging) TRELM_TRY_VOID(b->staging->flush());  // held objects are listed too
    ids = TRELM_TRY(list_repository_objects(*b->database, b->repository));
    if (!ids.empty() && !callback) return fail("missing Git enumeration callback");
    return 0;
  });
  if (listed != 0) return listed;
  for (const git_oid& id : ids) {
    if (int rc = callback(&id, payload); rc != 0) return rc;
  }
  return 0;
}

// Deleting through the full type matters: it also gives up the backend's shares in the database,
// the staging and the snapshot.
void KelbGitBackend::free(git_odb_backend* backend) noexcept { delete self(backend); }

Result<OdbPtr> open_database_odb(std::shared_ptr<kelb::Database> database, std::string_view repository,
                                 int compression_level) {
  ensure_libgit2();
  git_odb* raw = nullptr;
  if (int rc = git_odb_new(&raw); rc < 0) return git_fail(rc);
  OdbPtr odb(raw);
  TRELM_TRY_VOID(KelbGitBackend::attach(odb.get(), std::move(database), std::string(repository), compression_level,
                                        false));
  return odb;
}

// The staging is shared with the caller. What libgit2 writes through the repository gathers there
// until a flush, and reads through the same repository find it meanwhile.
Result<RepositoryPtr> open_database_repository(std::shared_ptr<kelb::Database> database,
                                               std::string_view repository, int compression_level,
                                               std::shared_ptr<GitObjectStaging> staging) {
  OdbPtr odb = TRELM_TRY(open_database_odb(std::move(database), repository, compression_level));
  if (staging) {
    // The odb's only backend is the one just attached.
    git_odb_backend* backend = nullptr;
    if (int rc = git_odb_get_backend(&backend, odb.get(), 0); rc < 0) return git_fail(rc);
    self(backend)->staging = std::move(staging);
  }
  git_repository* raw = nullptr;
  if (int rc = git_repository_wrap_odb(&raw, odb.get()); rc < 0) return git_fail(rc);
  return RepositoryPtr(raw);  // the repository holds its own reference to the odb
}

Result<RepositoryPtr> open_database_snapshot_repository(std::shared_ptr<kelb::Database> database,
                                                        std::string_view repository) {
  ensure_libgit2();
  // Taken before `database` is moved into the backend below, since the pointer is empty after
  // that.
  std::shared_ptr<GitReadSnapshot> snapshot = TRELM_TRY(GitReadSnapshot::begin(*database));
  git_odb* raw_odb = nullptr;
  if (int rc = git_odb_new(&raw_odb); rc < 0) return git_fail(rc);
  OdbPtr odb(raw_odb);
  // The level has no effect here: only the write slot uses it, and a read-only backend has none.
  TRELM_TRY_VOID(KelbGitBackend::attach(odb.get(), std::move(database), std::string(repository), 3, true));
  git_odb_backend* backend = nullptr;
  if (int rc = git_odb_get_backend(&backend, odb.get(), 0); rc < 0) return git_fail(rc);
  // From here on, the backend answers its object lookups from this one transaction instead of
  // opening a new one for each.
  self(backend)->snapshot = std::move(snapshot);
  git_repository* raw = nullptr;
  if (int rc = git_repository_wrap_odb(&raw, odb.get()); rc < 0) return git_fail(rc);
  return RepositoryPtr(raw);
}

}  // namespace trelm
