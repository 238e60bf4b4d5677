/*
 * Updates a stored repository from a remote through a temporary bare repository. repo_fetch takes
 * the repository lock and then the transfer lock, chooses the source and makes sure the transfer
 * directory is removed afterwards. fetch_into_transfer attaches the stored objects, offers the
 * stored ids for negotiation, fetches, and imports what arrived. Only when each fetched reference
 * is known to have its object does it reread the record and merge the references in a write
 * transaction, so a failure before the commit leaves the stored references as they were.
 */
#include "git/fetch.hpp"

#include <optional>

#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "git/credentials.hpp"
#include "git/git_error.hpp"
#include "git/git_import.hpp"
#include "git/git_store.hpp"
#include "git/registration.hpp"
#include "git/transfers.hpp"
#include "util/utf8.hpp"

namespace trelm {

namespace {

// Where the remote's advertised HEAD is fetched to, so that a HEAD on a commit no branch or tag
// reaches (a remote in the middle of a rebase) is fetched too.
constexpr const char* FETCHED_HEAD_REF = "refs/trelm-fetch/HEAD";
// The stored ids are offered for negotiation under names of their own, so that no stored name
// (which may no longer fit beside the remote's names) is ever created in the transfer repository.
constexpr std::string_view SEED_PREFIX = "refs/trelm-seed/";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Any failure, a missing "origin" or a URL that is not UTF-8 gives nullopt, which lets
// choose_source go on to its next candidate. The URL belongs to the remote and is therefore copied
// before the handle is freed.
std::optional<std::string> origin_url(const std::filesystem::path& git_dir) {
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, git_dir.c_str()) < 0) return std::nullopt;
  RepositoryPtr repository(raw);
  git_remote* remote_raw = nullptr;
  if (git_remote_lookup(&remote_raw, repository.get(), "origin") < 0) return std::nullopt;
  RemotePtr remote(remote_raw);
  const char* url = git_remote_url(remote.get());
  if (!url || !is_valid_utf8(url)) return std::nullopt;
  return std::string(url);
}

// Tries the caller's source, the saved fetch source, the "origin" URL of git_dir, and finally the
// path if it exists. A source that is not a string counts as absent. Since a successful fetch
// saves the source it used, one given explicitly also serves later fetches that name none.
Result<std::string> choose_source(const Repository& record, const nlohmann::json& arguments) {
  if (arguments.is_object()) {
    auto it = arguments.find("source");
    if (it != arguments.end() && it->is_string()) return it->get<std::string>();
  }
  if (record.fetch_source) return *record.fetch_source;
  if (!record.git_dir.empty()) {
    if (auto url = origin_url(record.git_dir)) return *url;
  }
  if (!record.path.empty()) {
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as absent.
    if (std::filesystem::exists(record.path, ec)) return libgit2_path(record.path.string());
  }
  return fail("registration has no saved fetch source; supply source once (Git URL or absolute repository path)");
}

}  // namespace

// Conflicting names are removed for the whole fetch before anything is inserted. Doing both in one
// loop would let a later fetched name erase an entry just written for an earlier one.
void merge_fetched_refs(std::map<std::string, std::string>& refs, const FetchedRefs& fetched, bool prune) {
  if (prune) {
    for (auto it = refs.begin(); it != refs.end();) {
      const std::string& name = it->first;
      // HEAD and names outside these three prefixes survive pruning even when the remote lacks
      // them.
      bool prunable = starts_with(name, "refs/heads/") || starts_with(name, "refs/tags/") ||
                      starts_with(name, "refs/remotes/origin/");
      if (prunable && !fetched.contains(name)) it = refs.erase(it);
      else ++it;
    }
  }
  for (const auto& [name, id] : fetched) {
    // Stored names below the fetched one ("foo/..." for "foo").
    std::string below = name + "/";
    // "0" is the character after "/" in ASCII, so this range holds exactly the names that begin
    // with "name/". For "refs/heads/foo" it removes "refs/heads/foo/a" but keeps
    // "refs/heads/foo-x" and "refs/heads/foobar".
    refs.erase(refs.lower_bound(below), refs.lower_bound(name + "0"));
    // Stored names above it ("foo" for "foo/bar").
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      refs.erase(name.substr(0, slash));
  }
  for (const auto& [name, id] : fetched) refs[name] = id;
}

Result<nlohmann::json> repo_fetch(Engine& engine, const nlohmann::json& arguments) {
  if (!arguments.is_object() || !arguments.contains("repo") || !arguments["repo"].is_string())
    return fail("missing repo");
  std::string id = arguments["repo"].get<std::string>();
  TRELM_TRY_VOID(validate_identifier(id));
  // The shared pointer is declared before the guard and so outlives it, which keeps the mutex in
  // existence until it has been unlocked.
  std::shared_ptr<PoisonableMutex> lock = engine.repository_lock(id);
  PoisonableMutex::Guard guard(*lock);
  if (lock->poisoned()) {
    guard.unlock();
    return fail("repository lock poisoned");
  }
  Repository record = TRELM_TRY(engine.load_repository(id));
  std::string source = TRELM_TRY(choose_source(record, arguments));
  std::string accepted = TRELM_TRY(validate_clone_source(source));

  // Taken while the repository lock is held. Code that needs both locks must keep this order, or
  // two operations could wait for each other.
  PoisonableMutex::Guard transfer_guard(engine.transfer);
  if (engine.transfer.poisoned()) {
    transfer_guard.unlock();
    return fail("transfer lock poisoned");
  }
  Transfer transfer = TRELM_TRY(begin_transfer(engine, id, true));
  Result<nlohmann::json> fetched = fetch_into_transfer(engine, accepted, transfer.directory, id, record, arguments);
  // The handles on the directory are closed once fetch_into_transfer has returned. A failed
  // removal is only noted in a successful answer; after a failed fetch, the fetch's own error is
  // the one returned.
  Status removed = remove_transfer_directory(engine, transfer.id);
  if (!fetched) return fetched;
  if (!removed) (*fetched)["cleanup_pending"] = removed.error().message();
  return fetched;
}

Result<nlohmann::json> fetch_into_transfer(Engine& engine, std::string_view accepted_source,
                                           const std::filesystem::path& transfer_directory, std::string_view id,
                                           const Repository& loaded, const nlohmann::json& arguments) {
  ensure_libgit2();
  git_repository_init_options init;
  if (int rc = git_repository_init_options_init(&init, GIT_REPOSITORY_INIT_OPTIONS_VERSION); rc < 0)
    return git_fail(rc);
  init.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH;
  init.mode = 0;
  std::string pack = (transfer_directory / "pack").string();
  git_repository* raw = nullptr;
  if (int rc = git_repository_init_ext(&raw, pack.c_str(), &init); rc < 0) return git_fail(rc);
  RepositoryPtr repository(raw);
  {
    git_odb* odb_raw = nullptr;
    if (int rc = git_repository_odb(&odb_raw, repository.get()); rc < 0) return git_fail(rc);
    OdbPtr odb(odb_raw);
    // Has to precede the seeding below, because libgit2 refuses to create a reference to an object
    // it cannot find, and the new repository has no objects of its own.
    TRELM_TRY_VOID(KelbGitBackend::attach(odb.get(), engine.database, std::string(id),
                                          engine.config.compression_level, true));
  }

  // Negotiation: offer every stored id.
  std::size_t seed = 0;
  for (const auto& [name, target] : loaded.refs) {
    if (name == "HEAD") continue;
    git_oid oid = TRELM_TRY(parse_oid(target));
    // Numbered names cannot collide or nest, whatever the stored names look like: the first id
    // becomes refs/trelm-seed/0, the next refs/trelm-seed/1. HEAD is skipped here and set
    // separately below.
    std::string seed_name = std::string(SEED_PREFIX) + std::to_string(seed++);
    git_reference* ref = nullptr;
    if (int rc = git_reference_create(&ref, repository.get(), seed_name.c_str(), &oid, 1, "trelm fetch negotiation");
        rc < 0)
      return git_fail(rc);
    git_reference_free(ref);
  }
  if (auto head = loaded.refs.find("HEAD"); head != loaded.refs.end()) {
    git_oid oid = TRELM_TRY(parse_oid(head->second));
    // HEAD gets the id itself because no stored branch name exists in this repository for it to
    // point to.
    if (int rc = git_repository_set_head_detached(repository.get(), &oid); rc < 0) return git_fail(rc);
  }

  std::string url(accepted_source);
  git_remote* remote_raw = nullptr;
  if (int rc = git_remote_create_anonymous(&remote_raw, repository.get(), url.c_str()); rc < 0) return git_fail(rc);
  RemotePtr remote(remote_raw);

  // Created after the local preparation, so seeding many references does not use up the transfer's
  // time.
  TransferCallbackState state = new_transfer_state(engine.config.task_timeout_seconds);
  git_fetch_options options;
  if (int rc = git_fetch_options_init(&options, GIT_FETCH_OPTIONS_VERSION); rc < 0) return git_fail(rc);
  options.callbacks.transfer_progress = fetch_progress_callback;
  options.callbacks.credentials = fetch_credentials_callback;
  options.callbacks.payload = &state;
  options.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_ALL;

  std::string head_spec = std::string("+HEAD:") + FETCHED_HEAD_REF;
  // The leading "+" accepts branches and tags whose history was rewritten. The array points into
  // head_spec, which must stay alive until the fetch has returned.
  const char* specs[] = {"+refs/heads/*:refs/heads/*", "+refs/tags/*:refs/tags/*", head_spec.c_str()};
  git_strarray refspecs{const_cast<char**>(specs), 3};
  {
    // As in a clone, the watchdog is confined to the network call, so that the import and the
    // database work below are not interrupted.
    TransferWatchdog watchdog(state.deadline);
    if (int rc = git_remote_fetch(remote.get(), &refspecs, &options, nullptr); rc < 0)
      return std::unexpected(transfer_error(rc, state.deadline, watchdog));
  }
  const git_indexer_progress* stats = git_remote_stats(remote.get());
  // The statistics belong to the remote, so the numbers are copied before it is reset.
  std::uint64_t received_objects = stats ? stats->received_objects : 0;
  std::uint64_t received_bytes = stats ? stats->received_bytes : 0;

  const git_remote_head** heads = nullptr;
  std::size_t head_count = 0;
  // Gives the list the remote advertised during the fetch. The entries are owned by the remote,
  // hence the copies made of names and ids in the loop.
  if (int rc = git_remote_ls(&heads, &head_count, remote.get()); rc < 0) return git_fail(rc);
  FetchedRefs fetched;
  for (std::size_t i = 0; i < head_count; ++i) {
    const git_remote_head* head = heads[i];
    if (!head || !head->name) continue;
    std::string name = head->name;
    bool wanted = name == "HEAD" || starts_with(name, "refs/heads/") || starts_with(name, "refs/tags/");
    // An annotated tag is advertised twice, as "refs/tags/v1" and as "refs/tags/v1^{}" for the
    // object it points to. Only the first is a real reference.
    if (!wanted || name.ends_with("^{}") || git_oid_is_zero(&head->oid)) continue;
    // Names Git could not store (or we could not write as text) are left out.
    int valid = 0;
    if (!is_valid_utf8(name) || git_reference_name_is_valid(&valid, name.c_str()) < 0 || !valid) continue;
    std::string hex = oid_hex(head->oid);
    fetched[name] = hex;
    // Skips the 11 characters of "refs/heads/", so "refs/heads/main" is also recorded as
    // "refs/remotes/origin/main".
    if (starts_with(name, "refs/heads/")) fetched["refs/remotes/origin/" + name.substr(11)] = hex;
  }
  remote.reset();

  // The import works on a copy that is then discarded; the references to be stored come from the
  // advertised list instead.
  Repository copy = loaded;
  TRELM_TRY_VOID(import_repository(*engine.database, repository.get(), copy, engine.config.compression_level,
                                   engine.config.task_timeout_seconds));
  // Checked before the record is touched, so that no stored reference can name an object the
  // database lacks.
  for (const auto& [name, hex] : fetched) {
    git_oid oid = TRELM_TRY(parse_oid(hex));
    bool present = TRELM_TRY(repository_has_object(*engine.database, id, oid));
    if (!present) return fail("fetched ref has no stored object");
  }

  bool prune = false;
  // A value that is not a boolean counts as false, so nothing is pruned unless the caller asks for
  // it plainly.
  if (auto it = arguments.find("prune"); it != arguments.end() && it->is_boolean()) prune = it->get<bool>();

  std::optional<std::string> head_after;
  {
    std::string key = record_key("r", id);
    // The record is read again inside the transaction, so the merge starts from what is stored now
    // and not from the copy loaded before the transfer.
    auto txn = engine.database->begin_write();
    if (!txn) return fail(database_error(txn.error()));
    {
      auto table = txn->open_table(RECORDS_TABLE);
      if (!table) return fail(database_error(table.error()));
      auto found = table->get(key);
      if (!found) return fail(database_error(found.error()));
      if (!*found) return fail("repository missing");
      auto value = (*found)->value();
      // The text is copied and the found value released before the insert below writes to the same
      // table.
      std::string text(reinterpret_cast<const char*>(value.data()), value.size());
      found->reset();
      Repository stored = TRELM_TRY(Repository::from_json_text(text));
      merge_fetched_refs(stored.refs, fetched, prune);
      stored.fetch_source = std::string(accepted_source);
      // Read after the merge: a remote that advertises no HEAD leaves the stored one in the
      // answer, and without either the answer holds null.
      if (auto h = stored.refs.find("HEAD"); h != stored.refs.end()) head_after = h->second;
      std::string out;
      TRELM_TRY_VOID(stored.write_json(out));
      auto written = table->insert(key, out);
      if (!written) return fail(database_error(written.error()));
    }
    auto committed = txn->commit();
    if (!committed) return fail(database_error(committed.error()));
  }

  nlohmann::json result = nlohmann::json::object();
  result["head"] = head_after ? nlohmann::json(*head_after) : nlohmann::json(nullptr);
  result["note"] = FETCH_NOTE;
  result["received_bytes"] = received_bytes;
  result["received_objects"] = received_objects;
  result["repo"] = std::string(id);
  result["storage"] = "kelb";
  result["workspaces_changed"] = false;
  return result;
}

}  // namespace trelm
