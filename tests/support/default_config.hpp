// The configuration file written where none exists yet: every setting at its default, in the
// order the program writes them.
#pragma once

namespace trelm::test_support {

inline constexpr const char* DEFAULT_CONFIG_TEXT =
    "compression_level = 3\n"
    "port = 0\n"
    "max_file_bytes = 67108864\n"
    "max_results = 1000\n"
    "task_timeout_seconds = 600\n"
    "max_output_bytes = 1048576\n"
    "max_cached_bases = 4\n"
    "max_run_history = 20\n"
    "temporary_ttl_seconds = 1800\n"
    "temporary_max_ttl_seconds = 86400\n"
    "max_temporary_copies = 4\n"
    "max_recovery_bytes = 134217728\n"
    "auto_compact = true\n"
    "compact_interval_seconds = 3600\n"
    "compact_idle_seconds = 300\n"
    "compact_min_reclaim_bytes = 1000000000\n";

}  // namespace trelm::test_support
