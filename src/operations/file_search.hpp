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

// Appends that object's compact text, byte for byte what the result writer makes of it, without
// building it. The lines must be valid UTF-8 (the search passes over files that are not);
// `plain_path` tells whether the path is: when it is not, the path is spelled as nlohmann's compact
// dump spells it, each invalid byte replaced.
void write_search_match(std::string& out, const SearchMatch& match, bool plain_path);

// The size of that text, which the output budget counts: the bytes write_search_match appends.
std::size_t search_match_size(const SearchMatch& match, bool plain_path = true);

}  // namespace trelm
