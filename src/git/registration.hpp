// Bringing local repositories into the engine: the rules for clone sources, the path form given
// to libgit2, opening and importing a local repository, and storing a new repository record
// exactly once. On this host an absolute local path begins with "/", libgit2 takes paths as
// they are, and a canonical path is the one the file system resolves (links followed).
#pragma once

#include <string>
#include <string_view>

#include "kelb/db.hpp"
#include "records/repository.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;

// Checks a clone source; answers the text to hand to libgit2 (absolute local paths converted by
// libgit2_path, other accepted sources unchanged).
Result<std::string> validate_clone_source(std::string_view source);

// Whether `path` is an absolute local path by the clone-source rule.
bool is_absolute_local_path(std::string_view path);

// The form of a path that libgit2 is given.
std::string libgit2_path(std::string_view path);

// Inserts "r/{id}" in one write transaction; "repository id already registered" when present.
Status store_new_repository(kelb::Database& database, const Repository& repository);

// Opens the local repository at `path` and imports it for `id` (nothing stored but the objects);
// `home` is the engine's canonical home, which must not overlap the checkout.
Result<Repository> import_local_repository(std::shared_ptr<kelb::Database> database, const std::string& home,
                                           int compression_level, std::uint64_t time_limit_seconds,
                                           std::string_view id, std::string_view path);

}  // namespace trelm
