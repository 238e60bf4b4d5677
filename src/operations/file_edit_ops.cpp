/*
 * Turns write, replace, patch, delete, copy and rename requests into a set of changed paths plus
 * the new blobs they need. Arguments are read and checked first, then looked up against the head
 * tree in the context, so a bad request fails before a commit is attempted. The operations meet in
 * `commit_changes`, which checks the resulting tree and passes everything on with the caller's
 * expected revision. Patches come in two forms: a walk over parsed JSON that fills a map keyed by
 * path, and a walk over compact records that fills a list sorted just before the commit. The UTF-8
 * and substring helpers support exact text replacement.
 */
#include "operations/file_edit_ops.hpp"

#include <string.h>

#include <algorithm>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/arguments.hpp"
#include "engine/blobs.hpp"
#include "engine/change_list.hpp"
#include "engine/engine.hpp"
#include "engine/patch_edits.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "engine/tree_diff.hpp"
#include "engine/tree_entries.hpp"
#include "operations/commit_revision.hpp"

namespace trelm {

namespace {

// What an edit will commit: the change set and the compressed contents of its new blobs.
struct Edit {
  // Keyed by path: an entry means the path will hold that content, and nullopt means the path is
  // removed.
  ChangeMap changes;
  // Stays empty for deletes, copies and renames, which bring in no new content.
  NewBlobs blobs;
};

// The byte offset of the next occurrence of `needle` (non-empty) at or after `from`, or npos.
// memmem is linear in the haystack whatever the two texts are.
std::size_t find_from(std::string_view haystack, std::string_view needle, std::size_t from) {
  // Keeps the subtraction on the next line from wrapping around. A `from` equal to the size is
  // allowed and leaves an empty haystack, in which a non-empty needle is not found.
  if (from > haystack.size()) return std::string_view::npos;
  const void* hit = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  if (hit == nullptr) return std::string_view::npos;
  // The offset counts from the start of the whole haystack, not from `from`: searching "abcb" for
  // "b" from 2 gives 3.
  return static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
}

// The mode of new content at `path`: the "mode" member when it is a string, else the mode of the
// file there now, else "100644".
std::string write_mode(const WorkspaceContext& context, const nlohmann::json& arguments, const std::string& path) {
  // The head tree is consulted here, so earlier edits of the same patch do not influence the
  // default.
  const Entry* current = context.tree.get(path);
  return optional_string_argument(arguments, "mode", current != nullptr ? current->mode : "100644");
}

// Hashes and compresses the content, then records the blob and the change that points to it. A
// path already in the change set would be overwritten silently, so callers that take several paths
// must refuse duplicates first.
Status add_write(Engine& engine, Edit& edit, const std::string& path, std::string content, std::string_view mode) {
  BlobEntry blob = TRELM_TRY(engine.make_blob_entry(std::move(content), mode));
  // The blob is added before the entry is moved into the change set, because the oid is read from
  // that entry.
  TRELM_TRY_VOID(edit.blobs.add(blob.entry.oid, std::move(blob.compressed)));
  edit.changes[path] = std::move(blob.entry);
  return {};
}

// Checks the tree the change set makes and commits the change set; answers the new head.
// `Changes` is a ChangeMap or a sorted ChangeList.
template <class Changes>
Result<nlohmann::json> commit_changes(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments,
                                      std::string_view expected_revision, Changes&& changes, NewBlobs&& blobs,
                                      std::string_view name) {
  // Must run before the changes are moved into the commit below. A tree that fails the check ends
  // the operation with the commit not yet begun.
  TRELM_TRY_VOID(validate_changed_tree(context.tree, changes, false));
  // Without a "message" argument the revision carries the operation's name, such as "files_write".
  std::string message = optional_string_argument(arguments, "message", name);
  Workspace moved = TRELM_TRY(commit_revision_with(engine, context.workspace, expected_revision, std::move(changes),
                                                   std::move(blobs), message, false));
  return nlohmann::json{{"revision", moved.head}, {"workspace", moved.id}};
}

Result<nlohmann::json> commit_edit(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments,
                                   std::string_view expected_revision, Edit&& edit, std::string_view name) {
  return commit_changes(engine, context, arguments, expected_revision, std::move(edit.changes), std::move(edit.blobs),
                        name);
}

// Later tree lookups and change keys use the validated path returned here, not the raw argument.
Result<std::string> path_argument(const nlohmann::json& arguments, std::string_view name) {
  std::string text = TRELM_TRY(required_string_argument(arguments, name));
  return validate_relative_path(text);
}

// Copies by pointing the destination at the source's entry, so the content is neither read nor
// compressed again, and the mode comes along with it. A rename is the same change plus the removal
// of the old path, both in one revision.
Result<nlohmann::json> copy_or_rename(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments,
                                      bool rename) {
  std::string expected = TRELM_TRY(required_string_argument(arguments, "expected_revision"));
  std::string path = TRELM_TRY(path_argument(arguments, "path"));
  std::string destination = TRELM_TRY(path_argument(arguments, "destination"));
  const Entry* source = context.tree.get(path);
  if (source == nullptr) return fail("source file not found");
  // This also refuses a destination equal to the source, since the source is known to exist by
  // now. A rename therefore cannot set and remove the same key.
  if (context.tree.get(destination) != nullptr) return fail("destination already exists");
  Edit edit;
  edit.changes[destination] = *source;
  if (rename) edit.changes[path] = std::nullopt;
  return commit_edit(engine, context, arguments, expected, std::move(edit), rename ? "files_rename" : "files_copy");
}

}  // namespace

// Walks the bytes one sequence at a time. The lead byte fixes the width and narrows the second
// byte where needed, and later bytes need just the continuation pattern. For E2 82 41 the third
// byte is wrong after two good ones, giving "invalid utf-8 sequence of 2 bytes from index 0"; for
// E2 82 alone the input ends early, giving "incomplete utf-8 byte sequence from index 0".
std::optional<std::string> utf8_error_text(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    int width = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      // A lower second byte after E0 would be an overlong form of a character that fits in two
      // bytes.
      if (b == 0xE0) lo = 0xA0;
      // ED followed by A0 or more would encode a surrogate, U+D800 to U+DFFF, which UTF-8 forbids.
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      // A lower second byte after F0 would be an overlong form of a character that fits in three
      // bytes.
      if (b == 0xF0) lo = 0x90;
      // F4 90 would already be U+110000, one past the last code point.
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Reached by stray continuation bytes, 80 to BF, and by bytes that can start no sequence:
      // C0, C1 and F5 to FF.
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // Each following byte: missing means the input ended inside the sequence; wrong means the
    // sequence is broken after the bytes accepted so far.
    for (int k = 1; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char c = s[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : cont(c);
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return std::nullopt;
}

// Resumes after each whole match, as `replace_all_occurrences` does, so the two agree on the
// number: "aaa" holds "aa" once. An empty `before` would not advance the search, hence the
// precondition.
std::uint64_t count_occurrences(std::string_view text, std::string_view before) {
  std::uint64_t found = 0;
  for (std::size_t at = find_from(text, before, 0); at != std::string_view::npos;
       at = find_from(text, before, at + before.size()))
    ++found;
  return found;
}

std::string replace_all_occurrences(std::string_view text, std::string_view before, std::string_view after,
                                    std::uint64_t& found) {
  std::string out;
  found = 0;
  std::size_t done = 0;
  for (std::size_t at = find_from(text, before, 0); at != std::string_view::npos;
       at = find_from(text, before, at + before.size())) {
    // Copies the untouched stretch between the previous match and this one. For "aXbX" with "X"
    // replaced by "--", the passes append "a--" and "b--". Inserted text is not searched again, so
    // an `after` that contains `before` causes no further replacements.
    out.append(text.substr(done, at - done));
    out.append(after);
    done = at + before.size();
    ++found;
  }
  // The tail after the last match, or the whole text when there was none. `done` may equal the
  // size, which gives an empty tail.
  out.append(text.substr(done));
  return out;
}

Result<nlohmann::json> files_write(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments) {
  std::string expected = TRELM_TRY(required_string_argument(arguments, "expected_revision"));
  std::string path = TRELM_TRY(path_argument(arguments, "path"));
  std::string mode = write_mode(context, arguments, path);
  std::string content = TRELM_TRY(content_argument(arguments));
  Edit edit;
  TRELM_TRY_VOID(add_write(engine, edit, path, std::move(content), mode));
  return commit_edit(engine, context, arguments, expected, std::move(edit), "files_write");
}

// Counts the matches before building anything, so a wrong count changes nothing. The file must be
// valid UTF-8, and that is checked before "before" is read, which decides the error reported when
// both are bad.
Result<nlohmann::json> files_replace(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments) {
  std::string expected = TRELM_TRY(required_string_argument(arguments, "expected_revision"));
  std::string path = TRELM_TRY(path_argument(arguments, "path"));
  const Entry* entry = context.tree.get(path);
  if (entry == nullptr) return fail("file not found");
  GitReaderContext git;
  std::string text = TRELM_TRY(engine.read_entry_content(context.repository->id, *entry, git));
  if (auto bad = utf8_error_text(text)) return fail(std::move(*bad));
  std::string before = TRELM_TRY(required_string_argument(arguments, "before"));
  if (before.empty()) return fail("before must not be empty");
  const std::uint64_t found = count_occurrences(text, before);
  const std::uint64_t expected_count = optional_count_argument(arguments, "occurrences", 1);
  // Zero matches fail even when "occurrences" is 0, so a successful call has replaced something.
  if (found != expected_count || found == 0)
    return fail("replacement expected {} matches, found {}", expected_count, found);
  std::string after = TRELM_TRY(required_string_argument(arguments, "after"));
  std::uint64_t replaced = 0;
  std::string updated = replace_all_occurrences(text, before, after, replaced);
  // Gives back the old text before the new one is hashed and compressed, so a large file is not
  // held twice during that work.
  text.clear();
  text.shrink_to_fit();
  Edit edit;
  TRELM_TRY_VOID(add_write(engine, edit, path, std::move(updated), entry->mode));
  return commit_edit(engine, context, arguments, expected, std::move(edit), "files_replace");
}

namespace {

// The patch's edits in order. `Json` is the arguments' type: when the caller hands them over
// (not const), each edit's content is moved out and the edit's parsed value let go as soon as
// it has been read, so that a large patch's parsed request shrinks as its change set grows.
template <class Json>
Result<nlohmann::json> apply_patch(Engine& engine, const WorkspaceContext& context, Json& arguments) {
  // True for the overload that hands its arguments over. A failure partway then leaves those
  // arguments partly emptied.
  constexpr bool owned = !std::is_const_v<Json>;
  std::string expected = TRELM_TRY(required_string_argument(arguments, "expected_revision"));
  auto edits = arguments.is_object() ? arguments.find("edits") : arguments.end();
  if (edits == arguments.end() || !edits->is_array()) return fail("edits must be an array");
  Edit edit;
  // An upper bound, since deletions add no blob.
  edit.blobs.reserve(edits->size());
  for (auto& element : *edits) {
    std::string path = TRELM_TRY(path_argument(element, "path"));
    // Checked before the kind of edit is looked at, so deleting a path and writing it in the same
    // patch is refused too.
    if (edit.changes.contains(path)) return fail("duplicate patch path");
    if (optional_flag_argument(element, "delete")) {
      if (context.tree.get(path) == nullptr) return fail("file not found: {}", path);
      edit.changes[path] = std::nullopt;
      if constexpr (owned) element = nullptr;
      continue;
    }
    // Path and mode must be read before the content, because the owned branch moves the element
    // away.
    std::string mode = write_mode(context, element, path);
    std::string content;
    if constexpr (owned) {
      content = TRELM_TRY(content_argument(std::move(element)));
      element = nullptr;
    } else {
      content = TRELM_TRY(content_argument(element));
    }
    TRELM_TRY_VOID(add_write(engine, edit, path, std::move(content), mode));
  }
  // Swapping with a temporary frees the array's storage as well, which clearing would keep. The
  // rest of `arguments` stays intact, as the commit still reads "message" from it.
  if constexpr (owned) nlohmann::json::array_t().swap(edits->template get_ref<nlohmann::json::array_t&>());
  return commit_edit(engine, context, arguments, expected, std::move(edit), "files_apply_patch");
}

}  // namespace

Result<nlohmann::json> files_apply_patch(Engine& engine, const WorkspaceContext& context,
                                         const nlohmann::json& arguments) {
  return apply_patch(engine, context, arguments);
}

// The named parameter is a non-const lvalue here, so `Json` is deduced without const and the
// template takes its owning branch.
Result<nlohmann::json> files_apply_patch(Engine& engine, const WorkspaceContext& context, nlohmann::json&& arguments) {
  return apply_patch(engine, context, arguments);
}

namespace {

// The index of the first change whose path an earlier change has, or the list's size.
std::size_t first_repeated_path(const ChangeList& changes) {
  // Indices are sorted instead of the list itself, because the caller still matches change i with
  // edit i.
  std::vector<std::size_t> order(changes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stability keeps equal paths in their original order, so in each neighbouring pair the later
  // index is the repeat. Paths b, a, b, a sort to indices 1, 3, 0, 2; the repeats are 3 and 2, and
  // the answer is 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return changes[a].path < changes[b].path; });
  std::size_t first = changes.size();
  for (std::size_t k = 1; k < order.size(); ++k)
    if (changes[order[k]].path == changes[order[k - 1]].path) first = std::min<std::size_t>(first, order[k]);
  return first;
}

}  // namespace

// The generic walk's checks in its order, over compact records: every path is checked up to the
// first bad one, and the first path repeating an earlier one is found by sorting; the edits
// before both are then made in order, failing where the generic walk fails, and the one there
// fails as it would.
Result<nlohmann::json> files_apply_patch(Engine& engine, const WorkspaceContext& context, PatchCall&& call) {
  const nlohmann::json& arguments = call.arguments;
  PatchEdits& edits = call.edits;
  std::string expected = TRELM_TRY(required_string_argument(arguments, "expected_revision"));
  const std::size_t count = edits.size();
  ChangeList changes;
  changes.reserve(count);
  // Held back instead of returned at once, since an earlier edit may fail for another reason and
  // that error must win.
  std::optional<Error> path_error;
  for (std::size_t i = 0; i < count && !path_error; ++i) {
    const PatchEdits::Edit& element = edits[i];
    if (!element.has_path) {
      path_error = missing_string_argument("path");
    } else if (auto valid = validate_relative_path(element.path); !valid) {
      path_error = std::move(valid).error();
    } else {
      changes.add(element.path);
    }
  }
  // Changes were added up to the first bad path, so their number is its index, or `count` when
  // there was none.
  const std::size_t bad_path = changes.size();
  const std::size_t repeated = first_repeated_path(changes);
  // With a bad path at 3 and edit 2 repeating edit 0, `stop` is 2: edits 0 and 1 are made, then
  // the duplicate is reported and the bad path is not.
  const std::size_t stop = std::min(bad_path, repeated);
  NewBlobs blobs;
  blobs.reserve(stop);
  for (std::size_t i = 0; i < stop; ++i) {
    const PatchEdits::Edit& element = edits[i];
    // Relies on the list still being in edit order, so it must not be sorted before this loop
    // ends.
    ChangeList::Change& change = changes[i];
    if (element.remove) {
      if (context.tree.get(element.path) == nullptr) return fail("file not found: {}", element.path);
      change.deleted = true;
      continue;
    }
    std::string_view mode = element.mode;
    if (!element.has_mode) {
      const Entry* current = context.tree.get(element.path);
      // Both arms are views, so the choice makes no temporary string that `mode` would outlive.
      mode = current != nullptr ? std::string_view(current->mode) : std::string_view("100644");
    }
    // The branch below asks only about base64, so it leans on this check for the other
    // combinations of the two flags.
    TRELM_TRY_VOID(check_content_members(element.has_content, element.has_base64));
    std::string content;
    if (element.has_base64) {
      content = TRELM_TRY(decode_base64_content(element.base64));
      // The encoded text is no longer needed once decoded, so it goes before the blob is made.
      edits.texts().release(element.base64);
    } else {
      content = edits.texts().take(element.content);
    }
    BlobEntry blob = TRELM_TRY(engine.make_blob_entry(std::move(content), mode));
    TRELM_TRY_VOID(blobs.add(blob.entry.oid, std::move(blob.compressed)));
    TRELM_TRY_VOID(ChangeList::set_blob(change, blob.entry));
  }
  // Without a repeat `repeated` equals `bad_path`, so this holds only for a real duplicate
  // standing before any bad path.
  if (repeated < bad_path) return fail("duplicate patch path");
  if (path_error) return fail(std::move(*path_error));
  edits.clear();
  // `commit_changes` expects a list in sorted order, and the pairing with the edits has served its
  // purpose.
  changes.sort();
  return commit_changes(engine, context, arguments, expected, std::move(changes), std::move(blobs),
                        "files_apply_patch");
}

Result<nlohmann::json> files_delete(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments) {
  std::string expected = TRELM_TRY(required_string_argument(arguments, "expected_revision"));
  std::string path = TRELM_TRY(path_argument(arguments, "path"));
  Edit edit;
  // The path may name a file or a directory; each matching entry of the head tree becomes one
  // removal.
  for (const auto& [removed, entry] : filter_path_or_descendants(context.tree, path, arguments))
    edit.changes[removed] = std::nullopt;
  // Refused here so that a delete matching nothing does not go on to a commit with no changes.
  if (edit.changes.empty()) return fail("path not found");
  return commit_edit(engine, context, arguments, expected, std::move(edit), "files_delete");
}

Result<nlohmann::json> files_copy(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments) {
  return copy_or_rename(engine, context, arguments, false);
}

Result<nlohmann::json> files_rename(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments) {
  return copy_or_rename(engine, context, arguments, true);
}

}  // namespace trelm
