/*
 * Reads and writes descriptors 0 and 1 directly, repeating a call that a signal interrupted and
 * returning other failures as errors naming the operation.
 */
#include "platform/std_streams.hpp"

#include <cerrno>
#include <system_error>

#include <unistd.h>

namespace trelm::platform {
namespace {

Error os_error(std::string_view what, int code) {
  return Error(fmt::format("{}: {} (os error {})", what, std::system_category().message(code), code));
}

}  // namespace

Result<std::size_t> read_standard_input(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    // An empty buffer also yields 0, which a caller would mistake for the end of input.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(os_error("read standard input", errno));
  }
}

Status write_standard_output(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write standard output", errno));
    }
    // A write may be partial: with 4 of 10 bytes taken, the next turn offers the last 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace trelm::platform
