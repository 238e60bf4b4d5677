// Line diff of two texts and its unified rendering. Lines end after each "\n" (the terminator is
// part of the line, so "a\r\n" and "a\n" differ; the last line may have none). The edit script
// is a minimal one found by Myers' algorithm in linear space (an explicit work stack, no
// recursion). Its cost is bounded: a search step is one diagonal visited or one pair of lines
// compared (the work grows like lines x edit distance); when the search would need more than
// `max_cost` steps, the whole file is given as one change removing every old line and adding
// every new one, which is still a correct diff, only not a minimal one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trelm {

// Search steps allowed for one file's exact diff: about 2 s on the slowest inputs.
inline constexpr uint64_t LINE_DIFF_MAX_COST = 1'000'000'000;

// The lines of `text`, each with its "\n" when it has one; an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

struct LineDiff {
  // One flag per line: true when the line is not part of the kept common subsequence.
  std::vector<bool> removed;  // old lines
  std::vector<bool> added;    // new lines
  // True when the cost bound was hit and every line is marked.
  bool capped = false;
};

// A minimal diff of `old_lines` to `new_lines` while the search stays within `max_cost` steps
// (the common head and tail cost nothing). A search that cannot fit, judged from a lower bound
// of the edit distance (the surplus copies of each line on either side), is not started; any
// other gives up once it has taken more than `max_cost` steps.
LineDiff diff_lines(std::span<const std::string_view> old_lines, std::span<const std::string_view> new_lines,
                    uint64_t max_cost = LINE_DIFF_MAX_COST);

// The unified diff of `old_text` to `new_text` for `path`: "--- a/{path}" and "+++ b/{path}"
// header lines, then hunks "@@ -{old range} +{new range} @@" with 3 lines of context, changes
// at most 6 unchanged lines apart sharing one hunk. A range is "start,count", or "start" when
// the count is 1; an empty range names the line before it ("0,0" in an empty file). A line
// without a final "\n" is followed by "\n\\ No newline at end of file\n". Empty when the texts
// are equal.
std::string unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                         uint64_t max_cost = LINE_DIFF_MAX_COST);

// The same, appended to `out`. Once `out` holds more than `stop_after` bytes the rendering
// stops at the end of a line: what is there is then a prefix of the whole rendering, for callers
// that keep only so much text.
void append_unified_diff(std::string& out, std::string_view path, std::string_view old_text,
                         std::string_view new_text, uint64_t max_cost = LINE_DIFF_MAX_COST,
                         std::size_t stop_after = SIZE_MAX);

}  // namespace trelm
