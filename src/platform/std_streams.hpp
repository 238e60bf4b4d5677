// The process's standard input and output as raw byte streams: reads return what has arrived
// (without waiting for a full buffer) and writes go out whole, so a line-by-line protocol over a
// pipe never stalls on buffering.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "util/error.hpp"

namespace trelm::platform {

// Blocks until at least one byte of standard input is available and reads up to buffer.size()
// bytes; 0 means the input has ended.
Result<std::size_t> read_standard_input(std::span<char> buffer);

// Writes all of `bytes` to standard output, unbuffered.
Status write_standard_output(std::string_view bytes);

}  // namespace trelm::platform
