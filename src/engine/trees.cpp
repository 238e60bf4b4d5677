#include "engine/trees.hpp"

#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "util/json_reader.hpp"

namespace trelm {

std::string base_key(std::string_view repo, std::string_view commit) {
  std::string key;
  key.reserve(2 + repo.size() + 1 + commit.size() + 1);
  key.append("t/").append(repo).append("/").append(commit).append("/");
  return key;
}

std::string manifest_marker_key(std::string_view repo, std::string_view commit) {
  std::string key;
  key.reserve(2 + repo.size() + 1 + commit.size());
  key.append("m/").append(repo).append("/").append(commit);
  return key;
}

std::optional<VirtualTree> BaseCache::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = trees_.find(key);
  if (it == trees_.end()) return std::nullopt;
  return it->second;  // a shared copy: no node is copied
}

void BaseCache::insert(std::string key, VirtualTree tree, std::size_t max_entries) {
  std::lock_guard lock(mutex_);
  // Emptied whole when full: no bookkeeping of age or use.
  if (!trees_.empty() && trees_.size() >= max_entries) trees_.clear();
  trees_.insert_or_assign(std::move(key), std::move(tree));
}

std::size_t BaseCache::size() const {
  std::lock_guard lock(mutex_);
  return trees_.size();
}

void BaseCache::clear() {
  std::lock_guard lock(mutex_);
  trees_.clear();
}

std::string Engine::tree_key(std::string_view repo, std::string_view head) {
  std::string key = std::to_string(repo.size());
  key.push_back(':');
  key.append(repo).append(head);
  return key;
}

void Engine::keep_computed_values(bool on) {
  tree_cache.set_capacity(on ? KEPT_TREES : 0);
  workspace_records.set_capacity(on ? KEPT_WORKSPACE_RECORDS : 0);
  git_blob_hashes.set_capacity(on ? KEPT_HASHES : 0);
  kept_searches.set_capacity(on ? KEPT_SEARCHES : 0);
  keep_computed_.store(on, std::memory_order_relaxed);
}

namespace {

// The marker counts when it reads as a JSON boolean (false too); anything else, a read failure
// included, means the manifest must be imported (again).
bool manifest_present(kelb::Database& database, const std::string& marker) {
  auto value = load_record_bytes(database, marker);
  if (!value || !*value) return false;
  return json::read_json_bool(**value).has_value();
}

// The base tree from the manifest's file records, in key order (which is the tree's order).
Result<VirtualTree> read_base_tree(kelb::Database& database, const std::string& key) {
  RecordList records = TRELM_TRY(list_records(database, key));
  std::vector<std::pair<std::string, Entry>> entries;
  entries.reserve(records.size());
  for (auto& [record_key_text, value] : records) {
    Entry entry = TRELM_TRY(Entry::from_json_text(value));
    entries.emplace_back(record_key_text.substr(key.size()), std::move(entry));
  }
  return VirtualTree::from_sorted(std::move(entries));
}

void apply_changes(VirtualTree& tree, const ChangeMap& changes) {
  for (const auto& [path, entry] : changes) {
    if (entry) {
      tree.insert(path, *entry);
    } else {
      tree.remove(path);
    }
  }
}

}  // namespace

Status Engine::ensure_base_manifest(const Repository& repository, std::string_view commit) {
  const std::string marker = manifest_marker_key(repository.id, commit);
  if (manifest_present(*database, marker)) return {};

  VirtualTree tree = TRELM_TRY(services->commit_to_virtual_tree(*this, repository, commit));

  auto txn = database->begin_write();
  if (!txn) return fail(database_error(txn.error()));
  {
    auto table = txn->open_table(RECORDS_TABLE);
    if (!table) return fail(database_error(table.error()));
    std::string key = base_key(repository.id, commit);
    const std::size_t prefix = key.size();
    std::string value;
    for (const auto& [path, entry] : tree) {
      key.resize(prefix);
      key.append(path);
      value.clear();
      entry.write_json(value);
      auto inserted = table->insert(key, value);
      if (!inserted) return fail(database_error(inserted.error()));
    }
    // Last, in the same transaction: a manifest is either whole with its marker or absent.
    auto marked = table->insert(marker, std::string_view("true"));
    if (!marked) return fail(database_error(marked.error()));
  }  // the table handle goes before the commit; an early return rolls the transaction back
  auto committed = txn->commit();
  if (!committed) return fail(database_error(committed.error()));
  return {};
}

Result<WorkspaceTree> Engine::workspace_tree(const Workspace& workspace) {
  const std::string kept_key = tree_key(workspace.repo, workspace.head);
  // The revision copied, the tree shared: no node is copied.
  if (std::shared_ptr<const WorkspaceTree> kept = tree_cache.get(kept_key)) return *kept;
  Revision head = TRELM_TRY(load_revision(workspace.head));
  if (head.repo != workspace.repo) return fail("revision belongs to another repository");

  // The base tree: shared from the cache, or built outside the cache's lock and then cached.
  const std::string key = base_key(workspace.repo, head.base);
  std::optional<VirtualTree> cached = base_cache.get(key);
  VirtualTree tree;
  bool complete = true;
  if (cached) {
    tree = std::move(*cached);
  } else {
    // Only a complete manifest is cached: a base read before its import gives an empty tree,
    // which must not outlive the import (it would hide every file of the commit until the cache
    // happened to be emptied). The marker is read first; a manifest never changes once it exists.
    complete = manifest_present(*database, manifest_marker_key(workspace.repo, head.base));
    tree = TRELM_TRY(read_base_tree(*database, key));
    if (complete) base_cache.insert(key, tree, config.max_cached_bases);
  }

  // The chain from the head back to its first revision, at most MAX_REVISION_CHAIN long.
  std::vector<ChangeMap> chain;
  {
    const Revision* current = &head;
    Revision ancestor;
    for (;;) {
      if (current->repo != workspace.repo || current->base != head.base) return fail("invalid revision ancestry");
      if (current == &head) {
        chain.push_back(head.changes);
      } else {
        chain.push_back(std::move(ancestor.changes));
      }
      if (!current->parent) break;
      Revision parent = TRELM_TRY(load_revision(*current->parent));
      if (chain.size() >= MAX_REVISION_CHAIN) return fail("revision chain too deep; create a compacted workspace");
      ancestor = std::move(parent);
      current = &ancestor;
    }
  }

  for (auto it = chain.rbegin(); it != chain.rend(); ++it) apply_changes(tree, *it);
  WorkspaceTree built{std::move(head), std::move(tree)};
  if (complete) tree_cache.insert(kept_key, built);
  return built;
}

}  // namespace trelm
