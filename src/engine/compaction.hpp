// Compaction of the workspace store's database file: collect garbage, estimate the free part of
// the file from the allocator's statistics, and only when that estimate is above the configured
// threshold rewrite the file smaller and check it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "kelb/db.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;

// Where compaction learns sizes and statistics; tests replace them to exercise the arithmetic
// on sizes no test should have to write.
struct CompactionProbes {
  // The current length of the file at the path.
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> file_size;
  // Statistics of the database read through a write transaction that is then aborted.
  std::function<Result<kelb::DatabaseStats>(kelb::Database&)> stats;
  // Runs right before the database is compacted (tests inject faults here).
  std::function<void()> before_compact;
};

CompactionProbes default_compaction_probes();

// The bytes the file could lose: the file size less the allocated bytes (pages times page size,
// saturating), less a margin of 1 MiB for every whole GiB of the file and one more; never below 0.
std::uint64_t estimate_reclaimable_bytes(std::uint64_t file_size, std::uint64_t allocated_pages,
                                         std::uint64_t page_size);

// Collects garbage and compacts the engine's database when enough of it is free. The engine must
// be the database handle's only holder by then.
Result<nlohmann::json> compact_database(Engine& engine);
Result<nlohmann::json> compact_database(Engine& engine, const CompactionProbes& probes);

}  // namespace trelm
