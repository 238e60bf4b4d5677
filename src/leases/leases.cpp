/*
 * Creates, fills, renews and lists temporary copies, and holds the ownership and locking steps
 * that releases share. A new copy passes from `workspace_temporary` through `allocate_lease`,
 * which stores the record and marks the directory, to `prepare_lease`, which writes the files and
 * the Git view and only then calls the lease ready. The database record is the shared state, and
 * it is written before the directory exists so that an interrupted copy can still be found.
 * Creation takes the repository lock and then the allocation lock; `change_lease` takes them the
 * other way round and therefore never waits for the second.
 */
#include "leases/leases.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "git/temporary_view.hpp"
#include "operations/export_ops.hpp"
#include "platform/system.hpp"
#include "platform/tree_fs.hpp"
#include "util/json_reader.hpp"
#include "util/utf8.hpp"

namespace trelm {

namespace {

using platform::TreeDir;
using platform::TreeFileRead;

// The owner file holds an id of at most 100 bytes; reading a little more tells "longer" apart.
constexpr std::uint64_t OWNER_READ_LIMIT = 4096;

std::mutex hooks_mutex;
detail::LeaseHook prepare_hook;

// Binding the reference does not read the hook; the copy is made under the mutex. The caller then
// runs that copy unlocked, so a hook may replace itself.
detail::LeaseHook current_hook(const detail::LeaseHook& hook) {
  std::lock_guard<std::mutex> guard(hooks_mutex);
  return hook;
}

// The test subtracts rather than adds, so it cannot overflow itself: with `a` 5 below the maximum
// and `b` 10, the result is the maximum. A wrapped expiry would be a tiny number, and the new
// lease would be due at once.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Unicode White_Space code points.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when something other than white space remains after trimming both ends.
bool has_visible_text(std::string_view text) {
  // Nothing else moves `pos`, so the loop relies on `decode_utf8` to advance it. Empty text and a
  // tab followed by U+3000 both give false, while U+200B is not in the table above and counts as
  // visible.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::optional<char32_t> c = decode_utf8(text, pos);
    if (!c) return true;  // a byte that is no character is certainly not white space
    if (!is_unicode_space(*c)) return true;
  }
  return false;
}

// The ownership test on a directory already opened: the owner marker equal to `id`, or nothing
// in the directory at all.
Status check_owned_directory(const TreeDir& dir, std::string_view id) {
  TreeFileRead owner = TRELM_TRY(dir.read_file("owner", OWNER_READ_LIMIT));
  // A directory without a marker is accepted only while empty, the state that allocation leaves if
  // it stops between making the directory and writing the marker.
  if (owner.outcome == TreeFileRead::Outcome::missing) {
    std::vector<std::string> names = TRELM_TRY(dir.list_names());
    if (!names.empty()) return fail("unmarked temporary directory contains files");
    return {};
  }
  if (owner.outcome != TreeFileRead::Outcome::regular || owner.exceeds || owner.bytes != id)
    return fail("temporary ownership mismatch");
  return {};
}

// One record that cannot be parsed fails the whole read, so allocation does not compare a count
// that is too low with the limit.
Result<std::vector<Lease>> read_leases(Engine& engine) {
  RecordList records = TRELM_TRY(list_records(*engine.database, LEASE_PREFIX));
  std::vector<Lease> leases;
  leases.reserve(records.size());
  for (const auto& [key, value] : records) leases.push_back(TRELM_TRY(Lease::from_json_text(value)));
  return leases;
}

}  // namespace

namespace detail {
void set_prepare_hook(LeaseHook hook) {
  std::lock_guard<std::mutex> guard(hooks_mutex);
  prepare_hook = std::move(hook);
}
}  // namespace detail

// The id becomes both a database key and a directory name, so the rule is applied before either is
// built.
Result<std::string> lease_argument(const nlohmann::json& arguments) {
  std::string id = TRELM_TRY(string_argument_or(arguments, "lease", "missing lease"));
  TRELM_TRY_VOID(validate_identifier(id));
  return id;
}

std::filesystem::path temporary_root(const Engine& engine) { return engine.home / "temporary"; }

std::filesystem::path lease_directory(const Engine& engine, std::string_view id) {
  return temporary_root(engine) / std::string(id);
}

std::filesystem::path lease_stamps_path(const Engine& engine, std::string_view id) {
  return lease_directory(engine, id) / "tree-stamps";
}

std::filesystem::path lease_view_objects_path(const Engine& engine, std::string_view id) {
  return lease_directory(engine, id) / "view-objects";
}

std::string lease_key(std::string_view id) { return std::string(LEASE_PREFIX) + std::string(id); }
std::string lease_history_key(std::string_view id) { return std::string(LEASE_HISTORY_PREFIX) + std::string(id); }

Status store_lease(Engine& engine, const Lease& lease) {
  std::string text;
  lease.write_json(text);
  return store_record_bytes(*engine.database, lease_key(lease.id), text);
}

nlohmann::json lease_view(const Engine& engine, const Lease& lease) {
  nlohmann::json view = lease.to_json_value();
  if (!lease.cleanup_error || lease.cleanup_error->empty()) view["cleanup_error"] = nullptr;
  // Paths here are already "/"-separated; only bytes that are no text need replacing.
  view["path"] = replace_invalid_utf8((lease_directory(engine, lease.id) / "tree").string());
  view["instruction"] = std::string(LEASE_INSTRUCTION);
  return view;
}

Result<std::uint64_t> requested_ttl(const Engine& engine, const nlohmann::json& arguments) {
  // The default passes through the same range check as a requested value. A string, a fraction or
  // a negative number is ignored and the default used, whereas 0 is accepted as a number and then
  // refused by the range.
  std::uint64_t ttl = engine.config.temporary_ttl_seconds;
  if (arguments.is_object()) {
    auto it = arguments.find("ttl_seconds");
    if (it != arguments.end()) {
      // The JSON library keeps signed and unsigned integers apart, so a non-negative value stored
      // as signed needs the second branch.
      if (it->is_number_unsigned()) ttl = it->get<std::uint64_t>();
      else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) ttl = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  if (ttl < 1 || ttl > engine.config.temporary_max_ttl_seconds)
    return fail("temporary TTL must be 1..{} seconds", engine.config.temporary_max_ttl_seconds);
  return ttl;
}

Result<Lease> allocate_lease(Engine& engine, const Workspace& workspace, std::string_view purpose, bool build,
                             std::uint64_t ttl) {
  if (purpose.size() > MAX_PURPOSE_BYTES || !has_visible_text(purpose))
    return fail("give a short reason the tool needs physical files");

  // Held until the function returns, which makes counting the leases and storing the new one a
  // single step; otherwise two callers could both see the last free place and both take it.
  PoisonableMutex::Guard guard(engine.temporary_allocation);
  if (engine.temporary_allocation.poisoned()) {
    guard.unlock();
    return fail("temporary allocation lock poisoned");
  }
  std::vector<Lease> existing = TRELM_TRY(read_leases(engine));
  // Leases in all states count, including expired ones and those stuck in "creating" or
  // "deleting", until their record is deleted.
  if (existing.size() >= engine.config.max_temporary_copies)
    return fail("temporary copy limit reached; release an existing lease before allocating another");

  Lease lease;
  lease.id = platform::to_hex(TRELM_TRY(platform::random_uuid_v4()));
  lease.workspace = workspace.id;
  lease.repo = workspace.repo;
  lease.revision = workspace.head;
  lease.purpose = std::string(purpose);
  lease.build = build;
  lease.expires_at = saturating_add(unix_time_seconds(), ttl);
  lease.state = "creating";
  TRELM_TRY_VOID(validate_identifier(lease.id));
  // The record comes before the directory. If a later step fails, the sweep finds a lease that is
  // not "ready" and clears up after it; a directory made first could be left with no record naming
  // it.
  TRELM_TRY_VOID(store_lease(engine, lease));

  const std::filesystem::path directory = lease_directory(engine, lease.id);
  TRELM_TRY_VOID(reject_reparse_points(directory.string()));
  TreeDir root = TRELM_TRY(TreeDir::create(temporary_root(engine).string()));
  TreeDir dir = TRELM_TRY(root.create_new_dir(lease.id));
  TRELM_TRY_VOID(dir.write_file("owner", lease.id, platform::WriteOptions{}));
  return lease;
}

Status check_temporary_ownership(const Engine& engine, const Lease& lease) {
  // The id is checked again because it is about to be joined to a path, and the lease may have
  // been read from the database.
  TRELM_TRY_VOID(validate_identifier(lease.id));
  const std::filesystem::path directory = lease_directory(engine, lease.id);
  TRELM_TRY_VOID(reject_reparse_points(directory.string()));
  std::optional<TreeDir> root = TRELM_TRY(TreeDir::open_if_exists(temporary_root(engine).string()));
  // Without a root or a lease directory there is nothing that could belong to someone else, so
  // preparation and release may both go on.
  if (!root) return {};
  std::optional<TreeDir> dir = TRELM_TRY(root->open_dir(lease.id));
  if (!dir) return {};
  TRELM_TRY_VOID(reject_reparse_points((directory / "owner").string()));
  return check_owned_directory(*dir, lease.id);
}

Result<RepositoryPtr> prepare_lease(Engine& engine, Lease& lease, const Workspace& workspace, const VirtualTree& tree) {
  // Comes before the first write, so a directory whose marker names something else is left
  // untouched.
  TRELM_TRY_VOID(check_temporary_ownership(engine, lease));
  const std::filesystem::path directory = lease_directory(engine, lease.id);
  // The work tree is written before the Git view, which is given the same `tree` directory. The
  // stamps go beside that directory, so they do not show up among the copy's own files.
  TRELM_TRY_VOID(export_workspace(engine, workspace, tree, (directory / "tree").string(),
                                  lease_stamps_path(engine, lease.id).string()));
  if (detail::LeaseHook hook = current_hook(prepare_hook)) TRELM_TRY_VOID(hook(lease));

  const Repository repository = TRELM_TRY(engine.load_repository(workspace.repo));
  const Revision head = TRELM_TRY(engine.load_revision(workspace.head));
  GitReaderContext git;
  RepositoryPtr view =
      TRELM_TRY(materialize_temporary_view(*engine.database, repository, directory / "git", directory / "tree",
                                           head.base, tree, engine_content_reader(engine, repository, git),
                                           view_pack_store(engine.home, repository.id),
                                           lease_view_objects_path(engine, lease.id)));

  // The lease changes only once files and view are both complete; after an earlier error a new
  // lease is still "creating" and thus due for the sweep. Workspace and revision are set again
  // because the lease passed in may have described another one, and an old cleanup error no longer
  // applies.
  lease.workspace = workspace.id;
  lease.revision = workspace.head;
  lease.state = "ready";
  lease.cleanup_error.reset();
  TRELM_TRY_VOID(store_lease(engine, lease));  // the view handle is released on the way out
  return view;
}

Result<nlohmann::json> workspace_temporary(Engine& engine, const nlohmann::json& arguments) {
  // Arguments that are not an object are treated as an empty one and end in "missing workspace".
  // `empty` is a named object because `args` may refer to it for the rest of the function.
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& args = arguments.is_object() ? arguments : empty;
  auto workspace_name = args.find("workspace");
  if (workspace_name == args.end() || !workspace_name->is_string()) return fail("missing workspace");
  const Workspace workspace = TRELM_TRY(engine.load_workspace(workspace_name->get<std::string>()));
  auto expected = args.find("expected_revision");
  // The same `workspace` value is used for everything below, so the copy is made from the very
  // head that the caller named.
  if (expected == args.end() || !expected->is_string() || expected->get<std::string>() != workspace.head)
    return fail("revision conflict");

  std::shared_ptr<PoisonableMutex> lock = engine.repository_lock(workspace.repo);
  // Waits for the repository, and `allocate_lease` then waits for the allocation lock while this
  // one is held. Code that already holds the allocation lock must therefore only try a repository
  // lock.
  PoisonableMutex::Guard guard(*lock);
  if (lock->poisoned()) {
    guard.unlock();
    return fail("repository lock poisoned");
  }
  // The tree, the purpose argument and the TTL are settled before `allocate_lease`, so a failure
  // in any of them leaves no record to sweep.
  const WorkspaceTree current = TRELM_TRY(engine.workspace_tree(workspace));
  auto purpose = args.find("purpose");
  if (purpose == args.end() || !purpose->is_string()) return fail("missing purpose");
  const std::uint64_t ttl = TRELM_TRY(requested_ttl(engine, args));
  Lease lease = TRELM_TRY(allocate_lease(engine, workspace, purpose->get<std::string>(), false, ttl));
  {
    // The inner block closes the Git view before the answer is built, since this operation needs
    // only the files on disk.
    RepositoryPtr view = TRELM_TRY(prepare_lease(engine, lease, workspace, current.tree));
  }
  return lease_view(engine, lease);
}

Result<nlohmann::json> change_lease(Engine& engine, const nlohmann::json& arguments,
                                    const std::function<Result<nlohmann::json>(Lease&)>& change) {
  const std::string id = TRELM_TRY(lease_argument(arguments));
  PoisonableMutex::Guard allocation(engine.temporary_allocation);
  if (engine.temporary_allocation.poisoned()) {
    allocation.unlock();
    return fail("temporary allocation lock poisoned");
  }
  // This first read serves to learn which repository to lock; its other fields may be out of date
  // by the time that lock is held.
  Lease lease = TRELM_TRY(load_record<Lease>(*engine.database, lease_key(id)));
  std::shared_ptr<PoisonableMutex> lock = engine.repository_lock(lease.repo);
  // Blocking here could deadlock with `workspace_temporary`, which holds the repository lock while
  // it waits for the allocation lock. A poisoned lock gives the same answer as a busy one.
  PoisonableMutex::Guard busy(*lock, std::try_to_lock);
  if (!busy.owns() || lock->poisoned()) {
    if (busy.owns()) busy.unlock();
    return fail("repository job is active; retry after it finishes");
  }
  lease = TRELM_TRY(load_record<Lease>(*engine.database, lease_key(id)));
  return change(lease);
}

Result<nlohmann::json> temporary_renew(Engine& engine, const nlohmann::json& arguments) {
  return change_lease(engine, arguments, [&](Lease& lease) -> Result<nlohmann::json> {
    // A "creating" copy may be incomplete and a "deleting" one partly removed, so neither can have
    // its life extended.
    if (lease.state != "ready") return fail("temporary copy is not ready");
    const std::uint64_t now = unix_time_seconds();
    const std::uint64_t ttl = TRELM_TRY(requested_ttl(engine, arguments));
    // Renewal never shortens a lease: with expiry 5000, now 1000 and TTL 600, the candidate 1600
    // loses and 5000 stays. A lease past its expiry can still be renewed while its record is
    // "ready"; at 6000 the same call gives 6600.
    lease.expires_at = std::max(lease.expires_at, saturating_add(now, ttl));
    TRELM_TRY_VOID(store_lease(engine, lease));
    return lease_view(engine, lease);
  });
}

Result<nlohmann::json> temporary_list(Engine& engine, const nlohmann::json&) {
  nlohmann::json active = nlohmann::json::array();
  for (const Lease& lease : TRELM_TRY(read_leases(engine))) active.push_back(lease_view(engine, lease));

  std::vector<nlohmann::json> history;
  for (const auto& [key, value] : TRELM_TRY(list_records(*engine.database, LEASE_HISTORY_PREFIX)))
    history.push_back(TRELM_TRY(json::read_json_value(value)));
  // An entry without a usable timestamp counts as 0 and so sorts behind the dated ones instead of
  // failing the listing.
  const auto stamp = [](const nlohmann::json& entry) -> std::uint64_t {
    if (!entry.is_object()) return 0;
    auto it = entry.find("timestamp");
    if (it == entry.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
  };
  // Newest first; the stable sort leaves entries of the same second in the order in which the
  // database listed them.
  std::stable_sort(history.begin(), history.end(),
                   [&](const nlohmann::json& a, const nlohmann::json& b) { return stamp(a) > stamp(b); });
  // Shortens only this answer, after sorting, so the oldest entries drop out; the stored history
  // is not touched.
  if (history.size() > engine.config.max_run_history) history.resize(engine.config.max_run_history);
  nlohmann::json recent = nlohmann::json::array();
  for (auto& entry : history) recent.push_back(std::move(entry));

  nlohmann::json transfers = nlohmann::json::array();
  const std::string home = engine.home.string();
  for (const auto& [key, value] : TRELM_TRY(list_records(*engine.database, "transfer/"))) {
    nlohmann::json entry = TRELM_TRY(json::read_json_value(value));
    // A record that is not an object carries nothing to describe but its place.
    if (!entry.is_object()) entry = nlohmann::json::object();
    // The key "transfer/abc" gives the id "abc". Id and path are derived from the key and replace
    // any fields of those names in the record.
    const std::string id = key.substr(std::string_view("transfer/").size());
    entry["id"] = id;
    entry["path"] = replace_invalid_utf8((engine.home / "transfers" / id).string());
    transfers.push_back(std::move(entry));
  }
  return nlohmann::json{{"active", std::move(active)}, {"recent", std::move(recent)}, {"transfers", std::move(transfers)}};
}

}  // namespace trelm
