// Copying a Git repository's committed state into the database: every object of its object
// database becomes a member of the registered repository (committed in batches while the
// enumeration runs), and the record receives the references, the HEAD commit and the author.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include <git2.h>

#include "kelb/db.hpp"
#include "records/repository.hpp"
#include "util/error.hpp"

namespace trelm {

inline constexpr std::uint64_t IMPORT_BATCH_OBJECTS = 256;
inline constexpr std::uint64_t IMPORT_BATCH_BYTES = 64ull * 1024 * 1024;
inline constexpr std::string_view DEFAULT_AUTHOR_NAME = "trelm";
// The author address used when the repository configures none.
inline constexpr std::string_view DEFAULT_AUTHOR_EMAIL = "trelm@localhost";

using MonotonicClock = std::chrono::steady_clock;

// The deadline `seconds` from now on the monotonic clock; a limit past what the clock can hold
// gives the clock's largest time point (no deadline in practice).
MonotonicClock::time_point deadline_after(std::uint64_t seconds);

// Imports `source` for `record.id`. A helper thread enumerates, reads, checks and compresses the
// source's objects while the calling thread stores them and commits the batches, so reading the
// next batch overlaps the durable commit of the previous one; `source` must not be used elsewhere
// meanwhile. On success `refs`, the author fields and `stored` are set in
// memory (storing the record is the caller's step). Fails with "Git import timed out" when
// `time_limit_seconds` pass before every object is stored; the batches committed until then stay.
Status import_repository(kelb::Database& database, git_repository* source, Repository& record, int compression_level,
                         std::uint64_t time_limit_seconds);

// The same against an explicit deadline and clock (the clock is asked before each object).
Status import_repository_until(kelb::Database& database, git_repository* source, Repository& record,
                               int compression_level, MonotonicClock::time_point deadline,
                               const std::function<MonotonicClock::time_point()>& now = MonotonicClock::now);

}  // namespace trelm
