// Reading the head tree of a workspace: listings (files_list, also serving files_glob and
// files_stat), one file's lines or bytes (files_read), and a regular-expression search over the
// text files (files_search). Nothing here writes; every result reports the head revision.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "operations/dispatcher.hpp"
#include "util/error.hpp"

namespace trelm {

class Engine;

Result<nlohmann::json> files_list(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments);
Result<nlohmann::json> files_read(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments);
Result<nlohmann::json> files_search(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments);
// The same answers written straight as their compact text at the end of `out`, byte for byte
// what the result writer makes of the operation's value.
Status files_read_written(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments,
                          std::string& out);
Status files_search_written(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments,
                            std::string& out);

// The lines of a text: split at "\n", a "\r" right before it dropped, no empty line after a
// final ending, none at all for an empty text. The views point into `text`.
std::vector<std::string_view> split_text_lines(std::string_view text);
// Calls `visit` with each of those lines, in order.
template <class Visit>
void for_each_text_line(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      visit(text.substr(start));
      return;
    }
    const std::size_t line_end = end > start && text[end - 1] == '\r' ? end - 1 : end;
    visit(text.substr(start, line_end - start));
    start = end + 1;
  }
}

// The longest prefix of valid UTF-8 `text` of at most `max_bytes` bytes that ends on a
// character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Longest returned line (and context line) of files_search, in bytes.
inline constexpr std::size_t MAX_SEARCH_LINE_BYTES = 8192;
// Most lines one files_read returns, and the widest search context.
inline constexpr std::uint64_t MAX_READ_LINES = 10000;
inline constexpr std::uint64_t MAX_SEARCH_CONTEXT = 20;
// Size limit of a compiled search pattern's program.
inline constexpr std::int64_t MAX_PATTERN_PROGRAM_BYTES = 8388608;

}  // namespace trelm
