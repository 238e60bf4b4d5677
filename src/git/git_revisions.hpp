// Revision texts ("HEAD", a branch or tag, a full reference name or a full commit id, with an
// optional suffix such as "~2") resolved against a repository's stored references and its Git
// objects in the database, and the history listed from a commit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kelb/db.hpp"
#include "records/repository.hpp"
#include "util/error.hpp"

namespace trelm {

// The commit id (40 lower-case hex) that the revision text names.
Result<std::string> resolve_revision(std::shared_ptr<kelb::Database> database, const Repository& repository,
                                     std::string_view text);

// One line "{id}\t{commit time}\t{summary}\n" per commit from `commit`, topological and by time,
// at most `limit` lines.
Result<std::string> repository_history(std::shared_ptr<kelb::Database> database, const Repository& repository,
                                       std::string_view commit, std::uint64_t limit);

}  // namespace trelm
