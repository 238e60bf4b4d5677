// LineSearch: which lines of a text a regular expression matches, each line tested on its own
// (the line's ending is not part of it, so "^" and "$" anchor at the line's ends). Testing every
// line with its own call costs a call per line; where it gives the same lines, the search runs
// over the whole text instead and only looks at the lines where a match begins.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace trelm {

class LineSearch {
 public:
  // Compiles `pattern` (case-folded with `ignore_case`) with the program size limit of searches.
  // On a pattern that does not compile, ok() is false and error() holds the engine's text.
  LineSearch(std::string_view pattern, bool ignore_case);

  bool ok() const { return line_.ok(); }
  const std::string& error() const { return line_.error(); }

  // Whether line `line` on its own matches.
  bool line_matches(std::string_view line) const { return RE2::PartialMatch(line, line_); }

  // Calls `visit(i)` for each index i >= `first` of `lines` (the lines of `text`, as
  // split_text_lines gives them, pointing into it) whose line matches, in order, until `visit`
  // answers false.
  template <class Visit>
  void each_matching_line(std::string_view text, std::span<const std::string_view> lines, std::size_t first,
                          Visit&& visit) const {
    const bool whole = whole_text_for(text);
    for (std::size_t i = first; i < lines.size(); ++i) {
      if (whole) {
        std::size_t next = next_candidate(text, lines, i);
        if (next == lines.size()) return;
        i = next;
      } else if (!line_matches(lines[i])) {
        continue;
      }
      if (!visit(i)) return;
    }
  }

  // Whether `text` is searched as a whole (a testing aid: the answer is the same either way).
  bool whole_text_for(std::string_view text) const;

  // The size of the compiled programs together, in the engine's own units.
  int program_size() const { return line_.ProgramSize() + (whole_ ? whole_->ProgramSize() : 0); }

 private:
  // The first matching line at or after line `from`, or lines.size() when none matches.
  std::size_t next_candidate(std::string_view text, std::span<const std::string_view> lines, std::size_t from) const;

  RE2 line_;
  // The pattern in multi-line mode, searched over the text from a line's start on; null where
  // that could miss a line the per-line test matches.
  std::unique_ptr<RE2> whole_;
  // "$" in multi-line mode anchors before "\n" only, but a line ending "\r\n" ends before the
  // "\r": texts holding a "\r" are tested line by line when the pattern may hold a "$".
  bool dollar_ = false;
};

// The search a thread compiled last, kept for that thread's next search of the same pattern and
// case flag: the compiling, and the matcher states its first texts build, are then paid once per
// thread instead of on every page. Each thread has its own, so no two threads take turns at one
// matcher's lock. With `keep` false, or for a pattern that does not compile or whose programs are
// larger than KEPT_PROGRAM_SIZE, the search is compiled afresh and not kept.
inline constexpr int KEPT_PROGRAM_SIZE = 4096;
std::shared_ptr<const LineSearch> thread_line_search(std::string_view pattern, bool ignore_case, bool keep);

}  // namespace trelm
