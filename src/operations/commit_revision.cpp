#include "operations/commit_revision.hpp"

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

Result<Workspace> commit_revision(Engine& engine, const Workspace& workspace, std::string_view expected_revision,
                                  ChangeMap changes, BlobMap blobs, std::string_view message, bool detach) {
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
    for (auto it = blobs.begin(); it != blobs.end(); it = blobs.erase(it))
      TRELM_TRY_VOID(records.put(blob_key(it->first), it->second));
    TRELM_TRY_VOID(records.put(record_key("v", revision.id), revision_text));
    stored.head = revision.id;
    std::string workspace_text;
    stored.write_json(workspace_text);
    TRELM_TRY_VOID(records.put(workspace_key, workspace_text));
    updated = std::move(stored);
    return {};
  }));
  return updated;
}

}  // namespace trelm
