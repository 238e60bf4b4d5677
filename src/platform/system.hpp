// Small services of the operating system: the system random generator, version-4 UUIDs, the
// process id, wall-clock time, the user's idle time, the open-descriptor limit and giving free
// memory back. Every call into the system for these goes through here.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "util/error.hpp"

namespace trelm::platform {

// The error of a failed system call: the system's text and its number, "text (os error N)".
Error errno_error(int error_number);

// Fills `out` from the system random generator; fails rather than hand back weak bytes.
Status fill_random(std::span<std::uint8_t> out);

// Sixteen random bytes with the version (4) and variant (10) bits set.
Result<std::array<std::uint8_t, 16>> random_uuid_v4();

// Lower-case hexadecimal digits of `bytes`, two per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

std::uint32_t current_process_id();

// Seconds since the Unix epoch.
std::int64_t unix_time_seconds();

// How long the user of this session has given no input, or nothing when the system cannot say.
// On Linux: the time since the most recent access of a terminal that the user owns.
std::optional<std::chrono::milliseconds> user_idle_time();

// Hands the memory the allocator holds free back to the system (every arena, not only the top of
// the heap), so that a process that was briefly large does not stay large; never fails. Costs in
// proportion to the free memory held: call it after large work, not after every small one.
void release_free_memory();

// Makes every allocation of `bytes` or more a mapping of its own, given back to the system as soon
// as it is freed. By default the allocator raises that bound to the largest block freed so far
// (up to 32 MiB), after which the large buffers of one big piece of work stay in the heap when
// freed and a long-lived process keeps them. Free memory at the top of a heap is given back once
// it exceeds twice `bytes` (the allocator's own rule for the bound it chooses), not at its fixed
// 128 KiB, which made every call whose working memory passed that size give it back on return
// and fault it in again on the next call; never fails.
void map_large_allocations_alone(std::size_t bytes);

// Raises this process's soft limit of open descriptors to its hard limit, so that a server with
// many idle connections does not run out long before the system would; failure changes nothing.
void raise_open_file_limit();

}  // namespace trelm::platform
