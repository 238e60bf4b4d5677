/*
 * Produces two read-only reports that measure different things. storage_info scans the records and
 * Git object tables, adds each row to one RecordFigures, and joins the result with the file size
 * and fixed explanatory text. workspace_size does not query the database: it takes the entries of
 * the tree in the context and adds each file's size to every directory above it. Its figures are
 * therefore logical file sizes, whereas the first report counts stored, serialized bytes.
 */
#include "operations/storage_ops.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"
#include "git/git_store.hpp"

namespace trelm {

namespace {

// The byte totals follow two rules: the compressed ones count values alone, the others count key
// plus value. Everything starts at zero, so an empty database yields zeros.
struct RecordFigures {
  std::uint64_t blobs = 0;
  std::uint64_t compressed_blob_bytes = 0;
  std::uint64_t base_manifests = 0;
  std::uint64_t base_entries = 0;
  std::uint64_t base_manifest_bytes = 0;
  std::uint64_t repositories = 0;
  std::uint64_t revisions = 0;
  std::uint64_t revision_record_bytes = 0;
  std::uint64_t workspaces = 0;
  std::uint64_t workspace_record_bytes = 0;
  std::uint64_t git_objects = 0;
  std::uint64_t compressed_git_bytes = 0;
};

// Counts one record by the one-character part of its key before the first "/"; every other key
// ("task/", "lease/", "schema", ...) counts nowhere.
void count_record(RecordFigures& figures, std::string_view key, std::uint64_t value_bytes) {
  // The length test comes first so that key[1] exists. The slash test keeps longer prefixes out:
  // "task/1" has 'a' in second place and is not taken for a "t/" record.
  if (key.size() < 2 || key[1] != '/') return;
  // For the key "w/dev" with a 60-byte value this is 5 + 60 = 65 bytes.
  const std::uint64_t record_bytes = key.size() + value_bytes;
  switch (key[0]) {
    case 'b':
      ++figures.blobs;
      // Keys are left out here, so this total is the size of the stored blob values alone.
      figures.compressed_blob_bytes += value_bytes;
      break;
    case 'm':
      ++figures.base_manifests;
      figures.base_manifest_bytes += record_bytes;
      break;
    // Entries share a byte total with their manifests: one "m/" record and three "t/" records
    // count as one manifest and three entries, with the bytes of all four in base_manifest_bytes.
    case 't':
      ++figures.base_entries;
      figures.base_manifest_bytes += record_bytes;
      break;
    case 'r':
      ++figures.repositories;
      break;
    case 'v':
      ++figures.revisions;
      figures.revision_record_bytes += record_bytes;
      break;
    case 'w':
      ++figures.workspaces;
      figures.workspace_record_bytes += record_bytes;
      break;
    default:
      break;
  }
}

// Both tables read in one read transaction, so the figures are one snapshot.
Result<RecordFigures> read_record_figures(kelb::Database& database) {
  RecordFigures figures;
  // Both callbacks write into the local figures by reference, so the scan must finish before this
  // function returns. They receive only the length of a value, not its contents.
  const TableScan scans[] = {
      {RECORDS_TABLE, [&](std::string_view key, std::uint64_t value_bytes) { count_record(figures, key, value_bytes); }},
      {GIT_OBJECTS_TABLE,
       [&](std::string_view, std::uint64_t value_bytes) {
         ++figures.git_objects;
         figures.compressed_git_bytes += value_bytes;
       }},
  };
  TRELM_TRY_VOID(scan_tables(database, scans));
  return figures;
}

// Fixed text, not measurements: nothing here is derived from the database or the code that builds
// keys, so a change in how records are keyed or shared has to be repeated here by hand.
nlohmann::json sharing_object() {
  return nlohmann::json{
      {"base_manifest_key", "repository_id+commit"},
      {"edited_blob_key", "BLAKE3 of raw content"},
      {"edited_blob_scope", "daemon"},
      {"fork", "One workspace record pointing to the existing immutable revision; copies no manifest or content"},
      {"git_base_content",
       "All Git objects and source contents are stored in kelb, shared across registrations by Git object ID"},
      {"git_object_key", "Git SHA-1 of typed raw object"},
      {"git_object_scope", "daemon"},
      {"new_workspace",
       "One workspace record and one empty revision; reuses an imported base manifest for the same repository ID "
       "and commit"},
      {"remote_url_deduplication", false},
  };
}

// These caveats travel with each storage_info answer, and they too must be kept in step with what
// the counters include.
nlohmann::json accounting_notes() {
  return nlohmann::json::array({
      "Counts include retained and not-yet-collected records; inspection makes no changes",
      "Record byte counts are serialized keys/values, not physical allocation per workspace",
      "Database file size includes page overhead and reusable space; it is not the sum of live record sizes",
      "Temporary copies, exports and package caches are outside these database sizes; Git objects are included",
      "Different repository registrations have separate base manifests, even for the same path or remote URL",
  });
}

}  // namespace

Result<nlohmann::json> storage_info(Engine& engine, const nlohmann::json&) {
  const RecordFigures f = TRELM_TRY(read_record_figures(*engine.database));
  std::error_code error;
  const std::filesystem::path file = engine.home / "workspaces.kelb";
  // The error_code overload reports failure without throwing, and its return value is then
  // meaningless, so the error is tested before the size is used. The size is taken after the scan
  // has returned, so it is not part of the same snapshot.
  const std::uintmax_t file_bytes = std::filesystem::file_size(file, error);
  if (error) return fail("cannot read the size of {}: {}", file.string(), error.message());
  return nlohmann::json{
      {"accounting_notes", accounting_notes()},
      {"base_entries", f.base_entries},
      {"base_manifest_bytes", f.base_manifest_bytes},
      {"base_manifests", f.base_manifests},
      {"blobs", f.blobs},
      {"compressed_blob_bytes", f.compressed_blob_bytes},
      {"compressed_git_bytes", f.compressed_git_bytes},
      {"compression_level", engine.config.compression_level},
      {"database_file_bytes", static_cast<std::uint64_t>(file_bytes)},
      {"git_objects", f.git_objects},
      {"repositories", f.repositories},
      {"revision_record_bytes", f.revision_record_bytes},
      {"revisions", f.revisions},
      {"scope", "daemon"},
      {"sharing", sharing_object()},
      {"workspace_record_bytes", f.workspace_record_bytes},
      {"workspaces", f.workspaces},
  };
}

Result<nlohmann::json> workspace_size(Engine&, const WorkspaceContext& context, const nlohmann::json&) {
  struct Sums {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
  };
  // The transparent comparator lets find take a string_view, so a string is built only for a
  // directory seen for the first time.
  std::map<std::string, Sums, std::less<>> directories;
  for (const auto& [path, entry] : context.tree) {
    std::string_view rest = path;
    // Each pass cuts off the last path component. A 10-byte "src/a/b.c" adds one file and 10 bytes
    // to "src/a", then to "src"; a top-level file has no slash and skips the loop.
    for (std::size_t slash = rest.rfind('/'); slash != std::string_view::npos; slash = rest.rfind('/')) {
      rest = rest.substr(0, slash);
      auto it = directories.find(rest);
      if (it == directories.end()) it = directories.emplace(std::string(rest), Sums{}).first;
      ++it->second.files;
      it->second.bytes += entry.size;
    }
    // The root is the row with the empty path and gets every file once. Because it is created
    // here, an empty tree produces no rows at all, not a root row of zeros.
    Sums& root = directories[""];
    ++root.files;
    root.bytes += entry.size;
  }
  std::vector<std::pair<std::string, Sums>> rows(directories.begin(), directories.end());
  // Rows come in path order, so a stable sort by size keeps ties in path order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.bytes > b.second.bytes; });
  const PageRange page = page_range(rows.size(), context.limit, context.offset);
  nlohmann::json kept = nlohmann::json::array();
  for (std::uint64_t i = page.first; i < page.last; ++i) {
    kept.push_back(nlohmann::json{{"files", rows[i].second.files},
                                  {"logical_bytes", rows[i].second.bytes},
                                  {"path", rows[i].first}});
  }
  // The total counts all directories before paging, so a caller can tell whether more pages
  // follow.
  return nlohmann::json{{"directories", std::move(kept)},
                        {"note", "logical snapshot sizes; shared Git/blob bytes are not per-workspace physical allocation"},
                        {"revision", context.head.id},
                        {"total", rows.size()}};
}

}  // namespace trelm
