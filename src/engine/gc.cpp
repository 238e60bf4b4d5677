#include "engine/gc.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "records/lease.hpp"
#include "records/repository.hpp"
#include "util/json_reader.hpp"

namespace trelm {
namespace {

// The revision ids the traversal has reached. Open addressing over ids kept in one vector: one
// allocation per growth instead of a node per id, and the ids can be handed out sorted afterwards.
class IdSet {
 public:
  // Adds `id` unless present; answers whether it was added.
  bool insert(std::string&& id) {
    if ((ids_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t hash = std::hash<std::string_view>{}(id);
    for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
      const std::uint32_t index = slots_[slot];
      if (index == 0) {
        slots_[slot] = static_cast<std::uint32_t>(ids_.size() + 1);
        ids_.push_back(std::move(id));
        hashes_.push_back(hash);
        return true;
      }
      if (hashes_[index - 1] == hash && ids_[index - 1] == id) return false;
    }
  }
  const std::string& last() const { return ids_.back(); }

  // The ids in byte order; the set is emptied.
  std::vector<std::string> take_sorted() {
    std::vector<std::string> ids = std::move(ids_);
    *this = IdSet();
    std::sort(ids.begin(), ids.end());
    return ids;
  }

 private:
  void grow() {
    const std::size_t size = std::max<std::size_t>(64, slots_.size() * 2);
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      std::size_t slot = hashes_[i] & mask_;
      while (slots_[slot] != 0) slot = (slot + 1) & mask_;
      slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
  }

  std::vector<std::string> ids_;
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint32_t> slots_;  // index into ids_ plus one; 0 is empty
  std::size_t mask_ = 0;
};

void sort_unique(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Answers, for ids asked in ascending byte order (as a table scan yields them), whether each is
// in a sorted list: one pass over both instead of a lookup per id.
class SortedMembership {
 public:
  explicit SortedMembership(const std::vector<std::string>& sorted) : sorted_(sorted) {}
  bool contains(std::string_view id) {
    while (next_ < sorted_.size() && std::string_view(sorted_[next_]) < id) ++next_;
    return next_ < sorted_.size() && std::string_view(sorted_[next_]) == id;
  }

 private:
  const std::vector<std::string>& sorted_;
  std::size_t next_ = 0;
};

// Calls `visit(key, value)` for every entry whose key begins with `prefix` (an empty prefix
// visits the whole table), by the record store's bounded walk, which reads no leaf past the
// prefix's keys. The range is released before this returns, so the caller may change the table
// afterwards.
Status scan_prefix(kelb::Table& table, std::string_view prefix, const RecordWriter::Visitor& visit) {
  return RecordWriter(table).for_each(prefix, visit);
}

Status remove_keys(kelb::Table& table, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    auto removed = table.remove(key);
    if (!removed) return fail(database_error(removed.error()));
  }
  return {};
}

}  // namespace

Result<nlohmann::json> Engine::gc() {
  std::shared_ptr<kelb::Database> db = database;
  auto txn = db->begin_write();
  if (!txn) return fail(database_error(txn.error()));

  std::vector<std::string> work;
  IdSet reached;
  std::vector<std::string> live_blobs;
  std::vector<std::string> record_removals;
  std::uint64_t removed_records = 0;

  {
    auto records_opened = txn->open_table(RECORDS_TABLE);
    if (!records_opened) return fail(database_error(records_opened.error()));
    kelb::Table& records = *records_opened;

    TRELM_TRY_VOID(scan_prefix(records, "w/", [&](std::string_view, std::string_view value) -> Status {
      Workspace workspace = TRELM_TRY(Workspace::from_json_text(value));
      work.push_back(std::move(workspace.head));
      return {};
    }));
    TRELM_TRY_VOID(scan_prefix(records, "export/", [&](std::string_view, std::string_view value) -> Status {
      nlohmann::json pin = TRELM_TRY(json::read_json_value(value));
      if (!pin.is_object()) return fail("missing string argument: {}", "revision");
      auto revision = pin.find("revision");
      if (revision == pin.end() || !revision->is_string()) return fail("missing string argument: {}", "revision");
      work.push_back(revision->get<std::string>());
      return {};
    }));
    // Every lease keeps its revision, whatever its state.
    TRELM_TRY_VOID(scan_prefix(records, "lease/", [&](std::string_view, std::string_view value) -> Status {
      Lease lease = TRELM_TRY(Lease::from_json_text(value));
      work.push_back(std::move(lease.revision));
      return {};
    }));

    // A last-in-first-out work list instead of recursion: parent chains run very deep.
    std::string key;
    while (!work.empty()) {
      std::string id = std::move(work.back());
      work.pop_back();
      if (!reached.insert(std::move(id))) continue;
      key.assign("v/");
      key.append(reached.last());
      auto found = records.get(key);
      if (!found) return fail(database_error(found.error()));
      if (!*found) return fail("missing live revision");
      kelb::Bytes bytes = (*found)->value();
      Revision revision =
          TRELM_TRY(Revision::from_json_text({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
      if (revision.parent) work.push_back(std::move(*revision.parent));
      for (auto& [path, change] : revision.changes) {
        if (change && change->source == "blob") live_blobs.push_back(std::move(change->oid));
      }
    }

    // Both sweeps walk keys in byte order, so sorted lists of the live ids serve as their sets.
    const std::vector<std::string> live_revisions = reached.take_sorted();
    SortedMembership revision_live(live_revisions);
    TRELM_TRY_VOID(scan_prefix(records, "v/", [&](std::string_view k, std::string_view) -> Status {
      if (!revision_live.contains(k.substr(2))) record_removals.emplace_back(k);
      return {};
    }));
    sort_unique(live_blobs);
    SortedMembership blob_live(live_blobs);
    TRELM_TRY_VOID(scan_prefix(records, "b/", [&](std::string_view k, std::string_view) -> Status {
      if (!blob_live.contains(k.substr(2))) record_removals.emplace_back(k);
      return {};
    }));
    removed_records = record_removals.size();
    TRELM_TRY_VOID(remove_keys(records, record_removals));
  }
  live_blobs = {};

  {
    auto records_opened = txn->open_table(RECORDS_TABLE);
    if (!records_opened) return fail(database_error(records_opened.error()));
    auto members_opened = txn->open_table(GC_GIT_MEMBERS_TABLE);
    if (!members_opened) return fail(database_error(members_opened.error()));

    std::vector<std::string> live_objects;
    std::vector<std::string> member_removals;
    // Memberships are ordered by repository, so one lookup of "r/" serves a whole run of keys.
    std::string last_repository;
    bool last_present = false;
    bool have_last = false;
    TRELM_TRY_VOID(scan_prefix(*members_opened, "", [&](std::string_view k, std::string_view) -> Status {
      std::size_t slash = k.find('/');
      if (slash == std::string_view::npos) return fail("invalid Git membership");
      std::string_view repository = k.substr(0, slash);
      if (!have_last || repository != last_repository) {
        auto found = records_opened->get(record_key("r", repository));
        if (!found) return fail(database_error(found.error()));
        last_repository.assign(repository);
        last_present = found->has_value();
        have_last = true;
      }
      if (last_present) {
        live_objects.emplace_back(k.substr(slash + 1));
      } else {
        member_removals.emplace_back(k);
      }
      return {};
    }));
    TRELM_TRY_VOID(remove_keys(*members_opened, member_removals));

    {
      auto objects_opened = txn->open_table(GC_GIT_OBJECTS_TABLE);
      if (!objects_opened) return fail(database_error(objects_opened.error()));
      sort_unique(live_objects);
      SortedMembership object_live(live_objects);
      std::vector<std::string> object_removals;
      TRELM_TRY_VOID(scan_prefix(*objects_opened, "", [&](std::string_view k, std::string_view) -> Status {
        if (!object_live.contains(k)) object_removals.emplace_back(k);
        return {};
      }));
      TRELM_TRY_VOID(remove_keys(*objects_opened, object_removals));
    }
    // Leaving the scope closes the members table before the records table.
  }

  auto committed = txn->commit();
  if (!committed) return fail(database_error(committed.error()));

  nlohmann::json result = nlohmann::json::object();
  result["note"] = GC_NOTE;
  result["removed_records"] = removed_records;
  return result;
}

}  // namespace trelm
