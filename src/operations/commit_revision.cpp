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
  Blob blob;
  if (!ChangeList::parse_blob_id(oid, blob.id)) return fail("invalid blob id: {}", oid);
  blob.frame = frames_.keep(std::move(compressed));
  blobs_.push_back(blob);
  return {};
}

Status NewBlobs::store(RecordWriter& records) {
  // Binary order of the ids is the order of their lower-case hex keys.
  std::sort(blobs_.begin(), blobs_.end(), [](const Blob& a, const Blob& b) { return a.id < b.id; });
  for (std::size_t i = 0; i < blobs_.size(); ++i) {
    if (i == 0 || blobs_[i].id != blobs_[i - 1].id) TRELM_TRY_VOID(records.put(blob_key(to_hex(blobs_[i].id)), blobs_[i].frame));
    frames_.release(blobs_[i].frame);
  }
  std::vector<Blob>().swap(blobs_);
  frames_.clear();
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

// `write_revision` writes the text of the revision it is given, whose changes it supplies.
Result<Workspace> commit_storing(Engine& engine, const Workspace& workspace, std::string_view expected_revision,
                                 const std::function<void(Revision&, std::string&)>& write_revision,
                                 const std::function<Status(RecordWriter&)>& store_blobs, std::string_view message,
                                 bool detach) {
  // Everything that can be prepared is prepared before the write slot is taken, so writers of
  // other workspaces wait only for the few inserts below.
  Revision current = TRELM_TRY(engine.load_revision(workspace.head));
  Revision revision;
  revision.id = TRELM_TRY(new_revision_id());
  revision.repo = workspace.repo;
  if (!detach) revision.parent = workspace.head;
  revision.base = current.base;
  revision.message = std::string(message);
  revision.timestamp = unix_time_seconds();
  std::string revision_text;
  write_revision(revision, revision_text);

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

// Writes a revision with `changes` as its change set; they are let go of once written, so that
// a large change set is not held through the write as well as its text.
std::function<void(Revision&, std::string&)> writing_change_map(ChangeMap& changes) {
  return [&changes](Revision& revision, std::string& text) {
    revision.changes = std::move(changes);
    text.reserve(revision_text_estimate(revision));
    revision.write_json(text);
    ChangeMap().swap(revision.changes);
  };
}

}  // namespace

Result<Workspace> commit_revision(Engine& engine, const Workspace& workspace, std::string_view expected_revision,
                                  ChangeMap changes, BlobMap blobs, std::string_view message, bool detach) {
  return commit_storing(
      engine, workspace, expected_revision, writing_change_map(changes),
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
      engine, workspace, expected_revision, writing_change_map(changes),
      [&](RecordWriter& records) { return blobs.store(records); }, message, detach);
}

Result<Workspace> commit_revision_with(Engine& engine, const Workspace& workspace, std::string_view expected_revision,
                                       ChangeList changes, NewBlobs blobs, std::string_view message, bool detach) {
  auto write = [&changes](Revision& revision, std::string& text) {
    // The record writer lays the members out; the change list's text goes where the (empty)
    // change map's "{}" stands. No member before it holds a bare quotation mark, so the first
    // match is that member.
    std::string shell;
    revision.write_json(shell);
    constexpr std::string_view EMPTY_CHANGES = "\"changes\":{}";
    const std::size_t at = shell.find(EMPTY_CHANGES) + EMPTY_CHANGES.size() - 2;
    text.reserve(shell.size() + changes.text_size_estimate());
    text.append(shell, 0, at);
    changes.write_json(text);
    text.append(shell, at + 2);
    changes = ChangeList();
  };
  return commit_storing(
      engine, workspace, expected_revision, write, [&](RecordWriter& records) { return blobs.store(records); },
      message, detach);
}

}  // namespace trelm
