// Export of a workspace's files into a managed directory: ordinary files with the modes of their
// entries, and a control file ".trelm-managed.json" written last that records the home,
// repository, workspace, revision and exactly the files the export wrote. A later export into the
// same directory updates it in place, removing and overwriting only what an export wrote before
// and refusing anything else in the way. Every file-system access goes through the tree layer,
// from the destination's descriptor, so a link planted in the directory is never followed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "operations/dispatcher.hpp"
#include "platform/tree_fs.hpp"
#include "records/repository.hpp"
#include "records/virtual_tree.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;

inline constexpr std::string_view EXPORT_CONTROL_FILE = ".trelm-managed.json";

// The workspace_export operation: "destination" (required), "glob" (default "**"). Answers
// `destination`, `files` and `revision`.
Result<nlohmann::json> workspace_export(Engine& engine, const WorkspaceContext& context,
                                        const nlohmann::json& arguments);

// The files an export wrote into a directory that is exported into again and again (the work
// tree of a temporary copy): for each, the entry it holds and its stamp once written or checked,
// and the seal, the modification time of the control file written after them all. A file whose
// stamp is still the recorded one holds the recorded entry's bytes, so a later export, and the
// capture of a copy's edits, take it as it is without reading it. Only a stamp older than the
// seal counts: a change made in the clock tick of the write could leave both times as they were,
// and such a file is read as before.
class ExportStamps {
 public:
  // The stamps kept in the file `path` (absolute); none when it is absent, is no regular file,
  // cannot be read or does not parse, since every file is then read instead.
  static ExportStamps load(const std::string& path);
  // Writes them to the file `path`, replacing it, never through a link.
  Status save(const std::string& path) const;

  // Records `path` (added in ascending path order) as holding `entry`, stamped `stamp`.
  void add(std::string path, const Entry& entry, const platform::FileStamp& stamp);
  void seal(std::int64_t control_modified_ns) { seal_ns_ = control_modified_ns; }

  // True when the file at `path`, stamped `now`, still holds `entry`'s bytes with its mode.
  bool vouches_for(std::string_view path, const Entry& entry, const platform::FileStamp& now) const;

  std::size_t size() const { return files_.size(); }

 private:
  struct Stamped {
    Entry entry;
    platform::FileStamp stamp;
  };
  std::vector<std::pair<std::string, Stamped>> files_;  // ascending path order
  std::int64_t seal_ns_ = 0;
};

// The directory of each of a run of relative paths beneath `root`, opened once for all the
// consecutive paths that share it: walking every path from the root again would cost a walk of
// its components per file.
class ParentDirs {
 public:
  explicit ParentDirs(const platform::TreeDir& root) : root_(root) {}

  // The directory holding `path` and the path's final name. With `create` the directory is made
  // with its missing parents; without, nothing when it does not exist.
  Result<std::optional<std::pair<const platform::TreeDir*, std::string_view>>> parent_of(std::string_view path,
                                                                                           bool create);

 private:
  const platform::TreeDir& root_;
  std::string open_path_;
  std::optional<platform::TreeDir> open_;
};

// Writes `tree` (the files to export) of `workspace` into `destination`, an absolute physical
// path, and then the control file. Also lays out the working files of temporary copies: with a
// `stamps_file`, the stamps kept there spare reading the files that are still as the last export
// left them, and the stamps of this export replace them.
Status export_workspace(Engine& engine, const Workspace& workspace, const VirtualTree& tree,
                        std::string_view destination, const std::string& stamps_file = {});

// True when `path` equals `ancestor` or lies beneath it, compared component by component.
bool path_within(std::string_view path, std::string_view ancestor);

// The control file's text: pretty JSON (two-space indentation, one member per line, no final
// newline), members in ascending byte order, path and text bytes kept as they are.
std::string export_control_text(std::string_view home, std::string_view repo, std::string_view revision,
                                std::string_view workspace, const VirtualTree& entries);

}  // namespace trelm
