// The revision commit: the only way a workspace head moves. The caller computes the change set
// and the compressed contents of new blobs outside any transaction; the commit appends one new
// revision after the head and moves the head to it in a single write transaction, only when the
// head is still the revision the caller expected. Concurrent edits of one workspace are
// serialised by that test alone: the first to commit wins, every other fails and writes nothing.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/change_list.hpp"
#include "engine/text_arena.hpp"
#include "records/repository.hpp"
#include "util/blake3.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;
class RecordWriter;

// New blobs of an edit: blob id (64 lower-case hex digits) -> one zstd frame of the content.
using BlobMap = std::map<std::string, std::string>;

// New blobs of a large edit, held compactly: each binary id beside its frame, the frames in a
// TextArena, in the order they were made. An id made twice (the same content at two paths) is
// stored once.
class NewBlobs {
 public:
  // `oid` is the blob id (64 lower-case hex digits); anything else fails with "invalid blob id".
  Status add(std::string_view oid, std::string compressed);
  // Room for `count` blobs at once, for a caller that knows how many at most it will add.
  void reserve(std::size_t count) { blobs_.reserve(count); }
  bool empty() const { return blobs_.empty(); }
  // Puts every blob under its record key in ascending key order, letting go of each as it is
  // stored, and leaves the set empty.
  Status store(RecordWriter& records);

 private:
  struct Blob {
    Blake3Digest id;
    std::string_view frame;
  };
  std::vector<Blob> blobs_;
  TextArena frames_;
};

// `workspace` is the record the caller loaded (its id, repo and head are used). Fails with the
// head's load error, "workspace was deleted", "revision conflict: expected {expected}, current
// {stored head}", or a database error; on failure nothing is stored. Returns the workspace with
// its head moved to the new revision. With `detach` the new revision has no parent. The change
// set and the blobs are taken by value and let go of as they are stored, so that a caller that
// moves them in does not hold a large edit twice, once as records and once in the transaction.
Result<Workspace> commit_revision(Engine& engine, const Workspace& workspace, std::string_view expected_revision,
                                  ChangeMap changes, BlobMap blobs, std::string_view message, bool detach);
// The same with the blobs held as a NewBlobs set.
Result<Workspace> commit_revision_with(Engine& engine, const Workspace& workspace, std::string_view expected_revision,
                                       ChangeMap changes, NewBlobs blobs, std::string_view message, bool detach);

// The same with the change set held as a ChangeList (sorted), whose text goes straight into the
// revision's.
Result<Workspace> commit_revision_with(Engine& engine, const Workspace& workspace, std::string_view expected_revision,
                                       ChangeList changes, NewBlobs blobs, std::string_view message, bool detach);

// A new revision id: a random version-4 UUID as 32 lower-case hex digits.
Result<std::string> new_revision_id();

}  // namespace trelm
