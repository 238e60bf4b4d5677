// Transfer directories: every clone from a URL or host:path and every fetch runs in an owned
// directory "transfers/{id}" of the home directory, announced first by a record "transfer/{id}"
// and removed after the network work. The file `owner` inside holds exactly the id; nothing is
// ever deleted without it (or from a directory that is empty). Transfers left behind (a failed
// removal, a stopped process) stay pending and are retried at start-up and by the lease sweep.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace trelm {

class Engine;

inline constexpr std::string_view TRANSFER_PREFIX = "transfer/";

struct Transfer {
  std::string id;
  std::filesystem::path directory;  // home/transfers/{id}
};

// Begins a transfer for repository `repo` (the caller holds the engine's transfer lock): the
// pending-transfer limit, a new id, its record (with "operation": "fetch" when `fetch`), then the
// directory and its `owner` file.
Result<Transfer> begin_transfer(Engine& engine, std::string_view repo, bool fetch);

// Deletes the transfer directory after the ownership check, then its record.
Status remove_transfer_directory(Engine& engine, std::string_view id);

// Retries the removal of every pending transfer unless a transfer runs; failed removals are
// noted on their records as "cleanup_error".
Status cleanup_pending_transfers(Engine& engine);

}  // namespace trelm
