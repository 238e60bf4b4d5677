#include "operations/commit_revision.hpp"

#include <algorithm>
#include <utility>

#include "engine/blobs.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "platform/system.hpp"

namespace trelm {

Result<std::string> new_revision_id() {
  auto bytes = TRELM_TRY(platform::random_uuid_v4());
  return platform::to_hex(bytes);
}

Status NewBlobs::add(std::string_view oid, std::string compressed) {
  std::array<char, 64> id{};
  if (oid.size() != id.size()) return fail("invalid blob id: {}", oid);
  std::copy(oid.begin(), oid.end(), id.begin());
  blobs_.emplace_back(id, std::move(compressed));
  return {};
}

Status NewBlobs::store(RecordWriter& records) {
  std::sort(blobs_.begin(), blobs_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < blobs_.size(); ++i) {
    auto& [id, compressed] = blobs_[i];
    if (i == 0 || id != blobs_[i - 1].first)
      TRELM_TRY_VOID(records.put(blob_key(std::string_view(id.data(), id.size())), compressed));
    std::string().swap(compressed);
  }
  std::vector<std::pair<std::array<char, 64>, std::string>>().swap(blobs_);
  return {};
}

namespace {

// A change set's text form is about this many bytes per change beyond its path and id, so the
// revision's text is made in one allocation instead of growing by doubling (pages of it never
// written are never made resident).
constexpr std::size_t REVISION_TEXT_BYTES_PER_CHANGE = 80;

std::size_t revision_text_estimate(const Revision& revision) {
  std::size_t bytes = 256 + revision.message.size() * 2;
  for (const auto& [path, entry] : revision.changes)
    bytes += path.size() + REVISION_TEXT_BYTES_PER_CHANGE + (entry ? entry->oid.size() + entry->mode.size() : 0);
  return bytes;
}

Result<Workspace> commit_storing(Engine& engine, const Workspace& workspace, std::string_view expected_revision,
                                 ChangeMap changes, const std::function<Status(RecordWriter&)>& store_blobs,
                                 std::string_view message, bool detach) {
  // Everything that can be prepared is prepared before the write slot is taken, so writers of
  // other workspaces wait only for the few inserts below.
  Revision current = TRELM_TRY(engine.load_revision(workspace.head));
  Revision revision;
  revision.id = TRELM_TRY(new_revision_id());
  revision.repo = workspace.repo;
  if (!detach) revision.parent = workspace.head;
  revision.base = current.base;
  revision.changes = std::move(changes);
  revision.message = std::string(message);
  revision.timestamp = unix_time_seconds();
  std::string revision_text;
  revision_text.reserve(revision_text_estimate(revision));
  revision.write_json(revision_text);
  // Only the text is stored; a large change set is not held through the write as well.
  ChangeMap().swap(revision.changes);

  Workspace updated;
  TRELM_TRY_VOID(write_records(*engine.database, [&](RecordWriter& records) -> Status {
    const std::string workspace_key = record_key("w", workspace.id);
    std::optional<std::string> stored_text = TRELM_TRY(records.get(workspace_key));
    if (!stored_text) return fail("workspace was deleted");
    Workspace stored = TRELM_TRY(Workspace::from_json_text(*stored_text));
    // Both heads must be the expected one: the stored head guards against a concurrent edit,
    // the caller's against changes computed from another head than the one it names.
    if (stored.head != expected_revision || workspace.head != expected_revision)
      return fail("revision conflict: expected {}, current {}", expected_revision, stored.head);
    TRELM_TRY_VOID(store_blobs(records));
    TRELM_TRY_VOID(records.put(record_key("v", revision.id), revision_text));
    std::string().swap(revision_text);
    stored.head = revision.id;
    std::string workspace_text;
    stored.write_json(workspace_text);
    TRELM_TRY_VOID(records.put(workspace_key, workspace_text));
    updated = std::move(stored);
    return {};
  }));
  return updated;
}

}  // namespace

Result<Workspace> commit_revision(Engine& engine, const Workspace& workspace, std::string_view expected_revision,
                                  ChangeMap changes, BlobMap blobs, std::string_view message, bool detach) {
  return commit_storing(
      engine, workspace, expected_revision, std::move(changes),
      [&](RecordWriter& records) -> Status {
        for (auto it = blobs.begin(); it != blobs.end(); it = blobs.erase(it))
          TRELM_TRY_VOID(records.put(blob_key(it->first), it->second));
        return {};
      },
      message, detach);
}

Result<Workspace> commit_revision_with(Engine& engine, const Workspace& workspace, std::string_view expected_revision,
                                       ChangeMap changes, NewBlobs blobs, std::string_view message, bool detach) {
  return commit_storing(
      engine, workspace, expected_revision, std::move(changes),
      [&](RecordWriter& records) { return blobs.store(records); }, message, detach);
}

}  // namespace trelm
