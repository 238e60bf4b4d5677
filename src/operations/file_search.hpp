// The pieces of files_search's match objects, shared by the search and its tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trelm {

// One matching line of a file and the context lines around it.
struct SearchMatch {
  std::string_view path;
  std::span<const std::string_view> lines;  // every line of the file
  std::size_t index = 0;                    // the matching line, from 0
  std::uint64_t context = 0;                // lines shown on each side

  std::uint64_t first_number() const;  // 1-based number of the first context line
  std::uint64_t last_number() const;   // and of the last
};

// The match object: "context", "context_start", "line", "path", "text", "text_truncated".
nlohmann::json search_match_json(const SearchMatch& match);

// The size of that object's compact text, byte for byte what the result writer makes of it,
// without building or writing it. The path must be valid UTF-8 (the lines are: the search passes
// over files that are not).
std::size_t search_match_size(const SearchMatch& match);

}  // namespace trelm
