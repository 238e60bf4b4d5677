#include "git/git_import.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "git/git_error.hpp"
#include "git/git_store.hpp"
#include "util/utf8.hpp"

namespace trelm {

MonotonicClock::time_point deadline_after(std::uint64_t seconds) {
  using namespace std::chrono;
  auto now = MonotonicClock::now();
  auto room = duration_cast<std::chrono::seconds>(MonotonicClock::time_point::max() - now).count();
  if (room <= 0 || seconds >= static_cast<std::uint64_t>(room)) return MonotonicClock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

namespace {

using import_detail::IdOrder;
using import_detail::PreparedObject;
using import_detail::PreparedWindow;
using import_detail::ReadyRuns;

// One write transaction with both Git tables held open for the batch.
struct Batch {
  std::optional<kelb::WriteTransaction> txn;
  std::optional<kelb::Table> objects;
  std::optional<kelb::Table> members;

  Status begin(kelb::Database& database) {
    auto t = database.begin_write();
    if (!t) return kelb_fail(t.error());
    txn.emplace(std::move(*t));
    auto o = txn->open_table(GIT_OBJECTS_TABLE);
    if (!o) return kelb_fail(o.error());
    objects.emplace(std::move(*o));
    auto m = txn->open_table(GIT_MEMBERS_TABLE);
    if (!m) return kelb_fail(m.error());
    members.emplace(std::move(*m));
    return {};
  }
  // With `in_background` the commit's sync runs while the next batch is stored: the file and
  // readers wait for it (see WriteTransaction::Settings), and the import's last commit, made
  // without it, waits for the one before and is synced itself before the import goes on.
  Status commit(bool in_background = false) {
    // Tables report their roots to the transaction when released, before it commits.
    objects.reset();
    members.reset();
    txn->settings().sync_in_background = in_background;
    auto rc = txn->commit();
    txn.reset();
    if (!rc) return kelb_fail(rc.error());
    return {};
  }
  ~Batch() {
    objects.reset();
    members.reset();
  }
};

// The enumerating side: walks the source's objects and numbers them in the window, a few at a
// time, so that the window's lock is taken once per ENUMERATED_AT_ONCE objects, not per object.
struct Enumerator {
  static constexpr std::size_t ENUMERATED_AT_ONCE = 16;

  git_odb* odb;
  PreparedWindow* window;
  bool stopped_by_us = false;
  std::optional<Error> failure;  // a fault inside the callback
  std::vector<git_oid> pending{};  // listed, not yet numbered in the window

  // False once the storing thread stopped.
  bool flush() {
    const bool added = window->add_many(pending.data(), pending.size());
    pending.clear();
    return added;
  }

  int on_object(const git_oid& id) noexcept {
    try {
      pending.push_back(id);
      if (pending.size() < ENUMERATED_AT_ONCE || flush()) return 0;
    } catch (...) {
      failure = Error("Git import failed");
    }
    stopped_by_us = true;
    return GIT_EUSER;
  }

  void run() noexcept {
    std::optional<Error> error;
    try {
      pending.reserve(ENUMERATED_AT_ONCE);
      int rc = git_odb_foreach(
          odb,
          [](const git_oid* id, void* payload) noexcept { return static_cast<Enumerator*>(payload)->on_object(*id); },
          this);
      if (failure) error = std::move(failure);
      else if (rc < 0 && !stopped_by_us) error = git_error_value(rc);  // libgit2's message is this thread's
      // The objects listed before the end, or before the source failed, are imported as before.
      if (!stopped_by_us) flush();
    } catch (...) {
      // The source's own failure, when there was one, says more than the one met after it.
      if (!error) error = Error("Git import failed");
    }
    window->finish(std::move(error));
  }
};

// A preparing side: reads each object it takes and compresses the ones the database does not hold
// yet. The read itself checks the content against the id (libgit2 verifies every object it
// reads, see ensure_libgit2), so the content is not hashed a second time here. Presence is looked
// up in a read transaction renewed every IMPORT_BATCH_OBJECTS objects; a renewal waits for no
// write transaction, but one made while a batch's commit (or a file growth) syncs in the
// background would wait until that sync ends, since no reader sees a commit before it is durable,
// so while a sync runs the preparer goes on in the view it holds and renews at its next object
// once none runs. It counts only its own objects: with several preparers, the forced renewal after
// four batches' worth of them can come after about four batches per preparer. The storing side
// looks again inside its write transaction, so a stale answer costs at most one needless
// compression, never a second record.
struct Preparer {
  kelb::Database* database;
  git_odb* odb;
  int level;
  PreparedWindow* window;
  std::optional<kelb::ReadTransaction> txn;
  std::optional<kelb::ReadOnlyTable> objects;
  std::size_t since_snapshot = 0;
  // The source's own database when `odb` is one of this thread's: an object the enumeration
  // listed that `odb` does not find is read from here, so that a database opened over the same
  // directory can only make the reads faster, never fail one the source's would do.
  git_odb* source_odb = nullptr;

  // `read(database)` through `odb`, then through `source_odb` when `odb` does not find the object.
  template <class Read>
  int read_either(const Read& read) {
    int rc = read(odb);
    if (rc == GIT_ENOTFOUND && source_odb != nullptr) {
      git_error_clear();
      rc = read(source_odb);
    }
    return rc;
  }

  Result<bool> stored(const std::string& key) {
    // A view kept on holds the pages of the commits it sees, which later commits must then list
    // instead of reusing: after a few batches the preparer renews it even if it has to wait.
    const bool due = since_snapshot >= IMPORT_BATCH_OBJECTS &&
                     (!database->sync_pending() || since_snapshot >= 4 * IMPORT_BATCH_OBJECTS);
    if (!objects || due) {
      objects.reset();
      txn.reset();
      since_snapshot = 0;
      auto t = database->begin_read();
      if (!t) return kelb_fail(t.error());
      txn.emplace(std::move(*t));
      auto o = txn->open_table(GIT_OBJECTS_TABLE);
      if (!o) return kelb_fail(o.error());
      objects.emplace(std::move(*o));
    }
    since_snapshot += 1;
    auto present = objects->get(key);
    if (!present) return kelb_fail(present.error());
    return present->has_value();
  }

  // False when the storing thread stopped while this object waited for the budget.
  Result<bool> prepare(std::uint64_t number, PreparedObject& out) {
    // The size first, from the header, so that the memory held stays within the budget; when the
    // header cannot be read the full read below reports the error.
    std::size_t header_size = 0;
    git_object_t header_type = GIT_OBJECT_INVALID;
    if (read_either([&](git_odb* from) { return git_odb_read_header(&header_size, &header_type, from, &out.id); }) < 0)
      header_size = 0;
    git_error_clear();
    if (!window->reserve(number, header_size)) return false;
    out.reserved = header_size;
    git_odb_object* raw = nullptr;
    if (int rc = read_either([&](git_odb* from) { return git_odb_read(&raw, from, &out.id); }); rc < 0)
      return git_fail(rc);
    OdbObjectPtr object(raw);
    out.type = git_odb_object_type(raw);
    out.size = git_odb_object_size(raw);
    std::span<const std::uint8_t> content(static_cast<const std::uint8_t*>(git_odb_object_data(raw)), out.size);
    if (!TRELM_TRY(stored(oid_hex(out.id)))) out.record = TRELM_TRY(GitObjectRecord::encode(out.type, content, level));
    return true;
  }

  // Objects taken from the window in one go; a few, so that one preparer slowed by a large object
  // leaves the rest of the queue to the others.
  static constexpr std::size_t TAKEN_AT_ONCE = 4;

  void run() noexcept {
    std::vector<PreparedWindow::Work> works;
    bool stopped = false;
    while (!stopped) {
      works.clear();
      try {
        if (!window->take_some(works, TAKEN_AT_ONCE)) break;
      } catch (...) {
        window->fault(Error("Git import failed"));
        break;
      }
      for (const PreparedWindow::Work& work : works) {
        PreparedObject item;
        item.id = work.id;
        try {
          Result<bool> prepared = prepare(work.number, item);
          if (!prepared) item.error = std::move(prepared).error();
          else stopped = !*prepared;
        } catch (const std::exception& e) {
          item.error = Error(std::string("Git import failed: ") + e.what());
        } catch (...) {
          item.error = Error("Git import failed");
        }
        try {
          window->put(work.number, std::move(item));
        } catch (...) {
          // Nothing was handed over: the storing thread would wait for this object for ever.
          window->fault(Error("Git import failed"));
          stopped = true;
        }
        if (stopped) break;
      }
    }
    objects.reset();
    txn.reset();
  }
};

// Reading, inflating, hashing and compressing dominate the preparation; a few threads keep up
// with the storing thread without taking the whole machine from the daemon's other work.
unsigned default_preparing_threads() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores / 2, 1u, IMPORT_PREPARING_THREADS_MAX);
}

struct ImportState {
  kelb::Database* database;
  git_odb* odb;
  const std::string* repository;
  int level;
  Batch batch;
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
};

// Inserts the object's record unless one is stored. When the preparing thread found none, as it
// almost always does for a new repository, the record goes in at once (see insert_if_absent).
Status store_record(ImportState& s, PreparedObject& item, const std::string& key) {
  if (!item.record) {
    auto present = s.batch.objects->get(key);
    if (!present) return kelb_fail(present.error());
    if (present->has_value()) return {};
    // Stored when it was read, gone now (a collection ran in between): read and compress it here.
    git_odb_object* raw = nullptr;
    if (int rc = git_odb_read(&raw, s.odb, &item.id); rc < 0) return git_fail(rc);
    OdbObjectPtr object(raw);
    std::span<const std::uint8_t> content(static_cast<const std::uint8_t*>(git_odb_object_data(raw)),
                                          git_odb_object_size(raw));
    item.record = TRELM_TRY(GitObjectRecord::encode(git_odb_object_type(raw), content, s.level));
  }
  return import_detail::insert_if_absent(*s.batch.objects, key, *item.record);
}

// Stores one object; a full batch is committed durably, after `runs` gave its held budget bytes
// back, so that preparing goes on during the commit. Its sync runs while the next batch is
// stored, which writes nothing to the file before the sync has ended.
Status store_one(ImportState& s, PreparedObject& item, ReadyRuns& runs) {
  std::string key = oid_hex(item.id);
  TRELM_TRY_VOID(store_record(s, item, key));
  if (auto rc = s.batch.members->insert(member_key(*s.repository, item.id), std::string_view()); !rc)
    return kelb_fail(rc.error());
  s.objects += 1;
  s.bytes = item.size > std::numeric_limits<std::uint64_t>::max() - s.bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                            : s.bytes + item.size;
  if (s.bytes >= IMPORT_BATCH_BYTES || s.objects >= IMPORT_BATCH_OBJECTS) {
    runs.give_back();
    TRELM_TRY_VOID(s.batch.commit(true));
    TRELM_TRY_VOID(s.batch.begin(*s.database));
    s.objects = 0;
    s.bytes = 0;
  }
  return {};
}

// Stores the prepared objects in the order of IdOrder: the deadline is asked before each one and
// every full batch is committed before the next object is taken, exactly as if each object were
// read only at its turn in that order. An object that could not be read fails the import at its
// turn.
Status store_all(ImportState& s, PreparedWindow& queue, MonotonicClock::time_point deadline,
                 const std::function<MonotonicClock::time_point()>& now) {
  IdOrder order;
  ReadyRuns runs(queue);
  bool enumerated = false;
  while (true) {
    if (!enumerated && !runs.fill(order)) {
      enumerated = true;
      // A preparing thread that could not hand its object over stops everything at once.
      if (auto error = queue.take_fault()) return fail(std::move(*error));
    }
    std::optional<PreparedObject> item = order.take();
    if (!item) break;
    if (now() >= deadline) return fail("Git import timed out");
    if (item->error) return fail(std::move(*item->error));
    TRELM_TRY_VOID(store_one(s, *item, runs));
  }
  if (auto error = queue.take_enumeration_error()) return fail(std::move(*error));
  return {};
}

// The value of a configuration key, or nullopt when it cannot be read as UTF-8 text.
std::optional<std::string> config_text(git_config* config, const char* name) {
  GitBuf buf;
  if (git_config_get_string_buf(&buf.buf, config, name) < 0) return std::nullopt;
  std::string value(buf.view());
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace

Status import_detail::insert_if_absent(kelb::Table& objects, const std::string& key, std::string_view record) {
  auto previous = objects.insert(key, record);
  if (!previous) return kelb_fail(previous.error());
  if (!previous->has_value()) return {};
  kelb::Bytes bytes = (*previous)->value();
  std::string first(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  previous->reset();
  if (auto rc = objects.insert(key, std::string_view(first)); !rc) return kelb_fail(rc.error());
  return {};
}

namespace {

std::atomic<std::uint64_t> own_databases_opened{0};

// A database of its own over the source's objects directory, for one preparing thread: threads
// that read through one database wait on each other inside the library for much of their time,
// while databases of their own over the same files do not. Null, so that the thread reads through
// the source's database as before, when the directory cannot be opened or gives another set of
// backends than the source's database has (one set up in memory, not from its directory, such as
// a fetch's, which also reads the objects the database already holds).
OdbPtr open_like(git_repository* source, git_odb* shared) {
  const char* common = git_repository_commondir(source);
  if (common == nullptr || *common == '\0') return nullptr;
  std::string objects(common);
  if (objects.back() != '/') objects += '/';
  objects += "objects";
  git_odb* raw = nullptr;
  if (git_odb_open(&raw, objects.c_str()) < 0) {
    git_error_clear();
    return nullptr;
  }
  OdbPtr own(raw);
  if (git_odb_num_backends(own.get()) != git_odb_num_backends(shared)) return nullptr;
  own_databases_opened.fetch_add(1, std::memory_order_relaxed);
  return own;
}

}  // namespace

std::uint64_t import_detail::preparer_databases_opened() {
  return own_databases_opened.load(std::memory_order_relaxed);
}

Status import_repository(kelb::Database& database, git_repository* source, Repository& record, int compression_level,
                         std::uint64_t time_limit_seconds) {
  return import_repository_until(database, source, record, compression_level, deadline_after(time_limit_seconds));
}

Status import_repository_until(kelb::Database& database, git_repository* source, Repository& record,
                               int compression_level, MonotonicClock::time_point deadline,
                               const std::function<MonotonicClock::time_point()>& now, unsigned preparing_threads) {
  ensure_libgit2();
  git_odb* odb_raw = nullptr;
  if (int rc = git_repository_odb(&odb_raw, source); rc < 0) return git_fail(rc);
  OdbPtr odb(odb_raw);

  ImportState state{&database, odb.get(), &record.id, compression_level, {}, 0, 0};
  TRELM_TRY_VOID(state.batch.begin(database));
  PreparedWindow window;
  Enumerator enumerator{odb.get(), &window, false, std::nullopt, {}};
  std::vector<Preparer> preparers(preparing_threads == 0 ? default_preparing_threads() : preparing_threads,
                                  Preparer{&database, odb.get(), compression_level, &window, {}, {}, 0});
  // Declared before the threads, so that they outlive them; freed once they are joined, with
  // the objects their caches hold. One that cannot be opened means none can.
  std::vector<OdbPtr> own_odbs;
  for (Preparer& preparer : preparers) {
    OdbPtr own = open_like(source, odb.get());
    if (!own) break;
    own_odbs.push_back(std::move(own));
    preparer.odb = own_odbs.back().get();
    preparer.source_odb = odb.get();
  }
  Status stored;
  {
    // Declared before the threads: whatever ends the storing, the window is stopped before the
    // threads are joined (in reverse order of declaration), so none of them waits for ever.
    struct StopOnExit {
      PreparedWindow& window;
      ~StopOnExit() { window.stop(); }
    };
    std::vector<std::jthread> threads;
    StopOnExit stop_on_exit{window};
    try {
      threads.reserve(preparers.size() + 1);
      threads.emplace_back([&enumerator] { enumerator.run(); });
      for (Preparer& preparer : preparers) threads.emplace_back([&preparer] { preparer.run(); });
    } catch (const std::system_error& e) {
      return fail(std::string("Git import failed: ") + e.what());
    }
    stored = store_all(state, window, deadline, now);
  }
  own_odbs.clear();
  TRELM_TRY_VOID(stored);
  TRELM_TRY_VOID(state.batch.commit());

  // References: resolved to direct references, never peeled.
  std::map<std::string, std::string> refs;
  git_reference_iterator* it_raw = nullptr;
  if (int r = git_reference_iterator_new(&it_raw, source); r < 0) return git_fail(r);
  ReferenceIteratorPtr it(it_raw);
  while (true) {
    git_reference* ref_raw = nullptr;
    int r = git_reference_next(&ref_raw, it.get());
    if (r == GIT_ITEROVER) break;
    if (r < 0) return git_fail(r);
    ReferencePtr ref(ref_raw);
    git_reference* resolved_raw = nullptr;
    if (int rr = git_reference_resolve(&resolved_raw, ref.get()); rr < 0) return git_fail(rr);
    ReferencePtr resolved(resolved_raw);
    std::string_view name = git_reference_name(resolved.get());
    if (!is_valid_utf8(name)) continue;
    const git_oid* target = git_reference_target(resolved.get());
    if (!target) continue;
    refs[std::string(name)] = oid_hex(*target);
  }

  // HEAD: absent or unborn gives no entry; one that does not lead to a commit fails.
  git_reference* head_raw = nullptr;
  if (git_repository_head(&head_raw, source) >= 0) {
    ReferencePtr head(head_raw);
    git_object* peeled_raw = nullptr;
    if (int r = git_reference_peel(&peeled_raw, head.get(), GIT_OBJECT_COMMIT); r < 0) return git_fail(r);
    ObjectPtr peeled(peeled_raw);
    refs["HEAD"] = oid_hex(*git_object_id(peeled.get()));
  }
  git_error_clear();

  git_config* config_raw = nullptr;
  if (int r = git_repository_config(&config_raw, source); r < 0) return git_fail(r);
  ConfigPtr config(config_raw);
  std::string author_name = config_text(config.get(), "user.name").value_or(std::string(DEFAULT_AUTHOR_NAME));
  std::string author_email = config_text(config.get(), "user.email").value_or(std::string(DEFAULT_AUTHOR_EMAIL));

  record.refs = std::move(refs);
  record.author_name = std::move(author_name);
  record.author_email = std::move(author_email);
  record.stored = true;
  return {};
}

}  // namespace trelm
