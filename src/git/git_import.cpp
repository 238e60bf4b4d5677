#include "git/git_import.hpp"

#include <limits>
#include <optional>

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
  Status commit() {
    // Tables report their roots to the transaction when released, before it commits.
    objects.reset();
    members.reset();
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

struct ImportState {
  kelb::Database* database;
  git_odb* odb;
  const std::string* repository;
  int level;
  MonotonicClock::time_point deadline;
  const std::function<MonotonicClock::time_point()>* now;
  Batch batch;
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  std::optional<Error> error;
};

Status import_one(ImportState& s, const git_oid& id) {
  if ((*s.now)() >= s.deadline) return fail("Git import timed out");
  git_odb_object* raw = nullptr;
  if (int rc = git_odb_read(&raw, s.odb, &id); rc < 0) return git_fail(rc);
  OdbObjectPtr object(raw);
  std::size_t size = git_odb_object_size(raw);
  std::span<const std::uint8_t> content(static_cast<const std::uint8_t*>(git_odb_object_data(raw)), size);
  TRELM_TRY_VOID(put_git_object(*s.batch.objects, *s.batch.members, *s.repository, id, git_odb_object_type(raw),
                                content, s.level));
  s.objects += 1;
  s.bytes = size > std::numeric_limits<std::uint64_t>::max() - s.bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                       : s.bytes + size;
  if (s.bytes >= IMPORT_BATCH_BYTES || s.objects >= IMPORT_BATCH_OBJECTS) {
    TRELM_TRY_VOID(s.batch.commit());
    TRELM_TRY_VOID(s.batch.begin(*s.database));
    s.objects = 0;
    s.bytes = 0;
  }
  return {};
}

int import_callback(const git_oid* id, void* payload) noexcept {
  auto& s = *static_cast<ImportState*>(payload);
  try {
    Status st = import_one(s, *id);
    if (st) return 0;
    s.error = std::move(st).error();
  } catch (const std::exception& e) {
    s.error = Error(std::string("Git import failed: ") + e.what());
  } catch (...) {
    s.error = Error("Git import failed");
  }
  return GIT_EUSER;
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

Status import_repository(kelb::Database& database, git_repository* source, Repository& record, int compression_level,
                         std::uint64_t time_limit_seconds) {
  return import_repository_until(database, source, record, compression_level, deadline_after(time_limit_seconds));
}

Status import_repository_until(kelb::Database& database, git_repository* source, Repository& record,
                               int compression_level, MonotonicClock::time_point deadline,
                               const std::function<MonotonicClock::time_point()>& now) {
  ensure_libgit2();
  git_odb* odb_raw = nullptr;
  if (int rc = git_repository_odb(&odb_raw, source); rc < 0) return git_fail(rc);
  OdbPtr odb(odb_raw);

  ImportState state{&database, odb.get(), &record.id, compression_level, deadline, &now, {}, 0, 0, std::nullopt};
  TRELM_TRY_VOID(state.batch.begin(database));
  int rc = git_odb_foreach(odb.get(), import_callback, &state);
  if (state.error) return fail(std::move(*state.error));
  if (rc < 0) return git_fail(rc);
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
