// The settings of one home directory, read from its config.toml. A Config is a plain value: it is
// loaded once when a command starts, copied to whoever needs it and never changed afterwards.
// Every loaded Config has passed validate(); a missing file or key takes the defaults below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/error.hpp"

namespace trelm {

struct Config {
  std::int32_t compression_level = 3;
  std::uint16_t port = 0;
  std::size_t max_file_bytes = 67108864;
  std::size_t max_results = 1000;
  std::uint64_t task_timeout_seconds = 600;
  std::size_t max_output_bytes = 1048576;
  std::size_t max_cached_bases = 4;
  std::size_t max_run_history = 20;
  std::uint64_t temporary_ttl_seconds = 1800;
  std::uint64_t temporary_max_ttl_seconds = 86400;
  std::size_t max_temporary_copies = 4;
  std::uint64_t max_recovery_bytes = 134217728;
  bool auto_compact = true;
  std::uint64_t compact_interval_seconds = 3600;
  std::uint64_t compact_idle_seconds = 300;
  std::uint64_t compact_min_reclaim_bytes = 1000000000;

  // The checks every configuration in use must pass; the first failing one gives the error.
  Status validate() const;

  bool operator==(const Config&) const = default;
};

// The name of the configuration file inside a home directory.
inline constexpr const char* CONFIG_FILE_NAME = "config.toml";

// Reads <home>/config.toml. A missing file gives the defaults; unknown keys, ill-typed values and
// syntax errors fail with the reader's positioned message. The result has passed validate().
// Creates and changes nothing.
Result<Config> load_config(const std::filesystem::path& home);

// Creates the home directory (mode 0700, with missing parents) and, only when nothing named
// config.toml exists in it, writes the defaults. The file appears complete or not at all, and an
// existing file is never changed.
Status write_default_config(const std::filesystem::path& home);

// The file form of `config`: one "key = value" line per key in declaration order.
std::string config_to_toml(const Config& config);

}  // namespace trelm
