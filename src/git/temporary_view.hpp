// The Git directory of a temporary copy: a real repository beside an exported work tree, filled
// from the database so that Git tools see the exported files as the workspace revision (index =
// the revision's files, HEAD detached at its base commit) and later edits as changes. Hooks,
// automatic gc and any line-ending or permission conversion are switched off.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "git/git_error.hpp"
#include "kelb/db.hpp"
#include "records/entry.hpp"
#include "records/repository.hpp"
#include "records/virtual_tree.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;
struct GitReaderContext;

// Reads the raw content of an entry that is not a Git blob of the repository.
using TemporaryViewContentReader = std::function<Result<std::string>(const Entry&)>;

// The reader over `Engine::read_entry_content` for `repository`, filling `git` on first use.
TemporaryViewContentReader engine_content_reader(const Engine& engine, const Repository& repository,
                                                 GitReaderContext& git);

// Where the packs written for the views of a repository are kept in the home `home`, so that
// every view of it links the same files instead of writing the same objects again.
std::filesystem::path view_pack_store(const std::filesystem::path& home, std::string_view repository_id);

// Builds (or brings up to date) the Git directory `git_dir` for the work tree `work_tree`, whose
// files the caller has already written: every member object of the repository (with a
// `pack_store`, the repository's stored packs linked in and one more stored pack for the members
// they lack; without, one pack of what the view lacks), the registered references forced to
// their ids (others deleted), HEAD detached at `base_commit`, the index holding `tree`, and the
// work tree's ".git" file. Returns the opened view repository. On error the files already
// written stay for the caller to remove. Callers of one repository's pack store hold its
// repository lock. With a pack store, `objects_record` (a file outside the view, beside it) keeps
// what the view's objects were made from, so that preparing the view again while the
// repository's memberships and the view's pack files are unchanged leaves the objects alone.
Result<RepositoryPtr> materialize_temporary_view(kelb::Database& database, const Repository& repository,
                                                 const std::filesystem::path& git_dir,
                                                 const std::filesystem::path& work_tree,
                                                 std::string_view base_commit, const VirtualTree& tree,
                                                 const TemporaryViewContentReader& read_content,
                                                 const std::filesystem::path& pack_store = {},
                                                 const std::filesystem::path& objects_record = {});

}  // namespace trelm
