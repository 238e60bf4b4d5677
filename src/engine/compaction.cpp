/*
 * Shrinks the workspace database file in stages, from the cheapest test to the full rewrite. A
 * file that is too small, or has too little free space after garbage collection, ends the run with
 * an ordinary result whose "compacted" is false. Only past both tests is the file rewritten,
 * checked for integrity and measured again. Sizes and statistics come through the probes, so the
 * decisions depend on nothing else about the file.
 */
#include "engine/compaction.hpp"

#include <limits>
#include <system_error>

#include "engine/engine.hpp"
#include "engine/record_store.hpp"

namespace trelm {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t GIB = 1024 * MIB;

// Unsigned subtraction would wrap to a huge number, so 3 less 5 gives 0 here. The callers need
// this when a file has grown between two measurements.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

Result<std::uint64_t> read_file_size(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return fail("cannot read the size of {}: {}", path.string(), ec.message());
  return static_cast<std::uint64_t>(size);
}

Result<kelb::DatabaseStats> read_stats(kelb::Database& database) {
  auto txn = database.begin_write();
  if (!txn) return fail(database_error(txn.error()));
  auto stats = txn->stats();
  if (!stats) return fail(database_error(stats.error()));
  // The write transaction is ended before the caller goes on to compact. If the abort fails, the
  // numbers already read are dropped and the error is returned.
  auto aborted = txn->abort();
  if (!aborted) return fail(database_error(aborted.error()));
  return *stats;
}

}  // namespace

CompactionProbes default_compaction_probes() { return CompactionProbes{read_file_size, read_stats, nullptr}; }

std::uint64_t estimate_reclaimable_bytes(std::uint64_t file_size, std::uint64_t allocated_pages,
                                         std::uint64_t page_size) {
  std::uint64_t allocated = 0;
  // An overflowing product counts as everything allocated, which makes the free part 0 and so
  // leads to no compaction.
  if (__builtin_mul_overflow(allocated_pages, page_size, &allocated)) allocated = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t free_bytes = saturating_sub(file_size, allocated);
  // A 100 MiB file with 10240 pages of 4096 bytes has 40 MiB allocated and 60 MiB free. The margin
  // is 1 MiB, so the estimate is 59 MiB. A file of 2.5 GiB has a margin of 3 MiB.
  const std::uint64_t margin = MIB * (file_size / GIB + 1);
  return saturating_sub(free_bytes, margin);
}

Result<nlohmann::json> compact_database(Engine& engine) { return compact_database(engine, default_compaction_probes()); }

Result<nlohmann::json> compact_database(Engine& engine, const CompactionProbes& probes) {
  const std::filesystem::path path = engine.home / "workspaces.kelb";
  const std::uint64_t before = TRELM_TRY(probes.file_size(path));
  const std::uint64_t threshold = engine.config.compact_min_reclaim_bytes;
  // The size test comes first: a small file is never collected by a compaction.
  if (before <= threshold) {
    return nlohmann::json{{"compacted", false},   {"reason", "below_threshold"}, {"before_bytes", before},
                          {"after_bytes", before}, {"reclaimed_bytes", 0u},       {"threshold_bytes", threshold}};
  }

  // Collection has to come before the measurements below, since they should count the pages it
  // frees. The file length is read again because collecting may change it.
  TRELM_TRY_VOID(engine.call("gc", nlohmann::json::object()));
  const std::uint64_t collected = TRELM_TRY(probes.file_size(path));
  const kelb::DatabaseStats stats = TRELM_TRY(probes.stats(*engine.database));
  const std::uint64_t estimate = estimate_reclaimable_bytes(collected, stats.allocated_page_count, stats.page_size);
  if (estimate <= threshold) {
    // Here "reclaimed_bytes" is only what the collection took off the file length, so it can be
    // above 0 although nothing was compacted.
    return nlohmann::json{{"compacted", false},
                          {"reason", "below_threshold"},
                          {"before_bytes", before},
                          {"after_bytes", collected},
                          {"estimated_reclaimable_bytes", estimate},
                          {"threshold_bytes", threshold},
                          {"reclaimed_bytes", saturating_sub(before, collected)}};
  }

  // Git object views hold the handle by owning references; no weak reference to it is ever
  // handed out, so the owning count is the whole count of its users.
  if (engine.database.use_count() != 1) return fail("database readers remain; compaction deferred");

  // The default probes leave this function empty, and calling an empty std::function throws.
  if (probes.before_compact) probes.before_compact();
  auto compacted = engine.database->compact();
  if (!compacted) {
    return fail(Error(compacted.error().to_string())
                    .context("compaction failed; committed data retained; restart to run recovery before retrying"));
  }
  auto intact = engine.database->check_integrity();
  if (!intact) {
    return fail(Error(intact.error().to_string())
                    .context("post-compaction integrity check failed; stop and inspect database recovery"));
  }
  // A check that ran but returned false is an error too, so a result with "integrity_checked" is
  // returned only after the check returned true.
  if (!*intact) return fail("post-compaction check required repair; restart to verify before continuing");
  const std::uint64_t after = TRELM_TRY(probes.file_size(path));
  // A compaction that found nothing to do is still a success, reported as "already_compact".
  return nlohmann::json{{"compacted", *compacted},
                        {"reason", *compacted ? "compacted" : "already_compact"},
                        {"before_bytes", before},
                        {"after_bytes", after},
                        {"estimated_reclaimable_bytes", estimate},
                        {"reclaimed_bytes", saturating_sub(before, after)},
                        {"threshold_bytes", threshold},
                        {"integrity_checked", true}};
}

}  // namespace trelm
