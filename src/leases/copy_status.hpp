// The paths that Git status reports in a temporary copy, which the capture of its edits adds to
// the revision's own paths: changes between HEAD and the index and between the index and the
// work tree, untracked files one by one, ignored files and a nested repository's files left out.
//
// libgit2's status walk refuses a work tree nested more than 100 directories deep, while a copy
// is written at any depth its paths allow. Where it refuses, the program walks the copy itself
// and answers the same question with libgit2's index, HEAD and ignore rules, so that such a copy
// can still be captured, released and swept.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "platform/tree_fs.hpp"
#include "records/virtual_tree.hpp"
#include "util/error.hpp"

namespace trelm {

// Names of folders of dependencies, caches, build outputs and nested repositories that tools
// create in a copy, and the export's own marker: new files beneath them are never worth saving.
bool is_excluded_copy_name(std::string_view name);
// Whether a "/"-separated component of `path` is such a name.
bool has_excluded_copy_component(std::string_view path);

// Which walk answers: libgit2's status with the program's own walk where libgit2 refuses the
// depth (what captures use), or either one alone (tests hold the two side by side).
enum class StatusWalk { automatic, git, own };

// The status paths of the copy whose work tree `dir` is open at `work_tree`, written from
// `revision`. The program's own walk compares only what the capture does not compare itself: it
// may leave out paths of `revision` that libgit2 would name. A path that is not valid UTF-8
// fails with "Git status path is not valid UTF-8"; libgit2's failures are Git errors.
Result<std::set<std::string>> copy_status_paths(const std::string& work_tree, const platform::TreeDir& dir,
                                                const VirtualTree& revision, StatusWalk how = StatusWalk::automatic);

}  // namespace trelm
