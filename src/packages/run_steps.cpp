#include "packages/run_steps.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace trelm {

namespace {

void append_stream(std::string& gathered, bool& truncated, std::string_view step_bytes, bool step_truncated,
                   std::size_t cap) {
  const std::size_t room = gathered.size() < cap ? cap - gathered.size() : 0;
  gathered.append(step_bytes.substr(0, std::min(room, step_bytes.size())));
  truncated = truncated || room < step_bytes.size() || step_truncated;
}

// The bytes one replacement character stands for at the start of an invalid sequence: the
// longest prefix that could still begin a well-formed character (at least one byte).
std::size_t invalid_sequence_length(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(0);
  std::size_t continuations = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < continuations && length < bytes.size(); ++i) {
    const unsigned char c = at(length);
    if (c < low || c > high) break;
    low = 0x80;
    high = 0xBF;
    ++length;
  }
  return length;
}

}  // namespace

void append_step_output(RunOutput& run, const platform::ProcessOutput& step, std::size_t max_output_bytes) {
  append_stream(run.stdout, run.stdout_truncated, step.stdout, step.stdout_truncated, max_output_bytes);
  append_stream(run.stderr, run.stderr_truncated, step.stderr, step.stderr_truncated, max_output_bytes);
  run.exit_code = step.exit_code;
  run.success = step.success;
  run.timed_out = step.timed_out;
}

std::string lossy_utf8_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t bad = first_invalid_utf8(bytes.substr(pos));
    if (bad == std::string_view::npos) {
      out.append(bytes.substr(pos));
      break;
    }
    out.append(bytes.substr(pos, bad));
    pos += bad;
    out += "\xEF\xBF\xBD";
    pos += invalid_sequence_length(bytes.substr(pos));
  }
  return out;
}

std::string plain_path(const std::filesystem::path& path) { return lossy_utf8_text(path.native()); }

}  // namespace trelm
