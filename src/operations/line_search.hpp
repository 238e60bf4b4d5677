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

#include "engine/lent_values.hpp"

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

// A search of `pattern` (case-folded with `ignore_case`) for one caller: taken from `kept` where
// a search of the same pattern and case flag was given back to it, else compiled; given back when
// the lend ends, so the compiling, and the matcher states its first texts build, are paid once
// per kept search instead of on every page. Each search is lent to one caller at a time, so no two
// threads take turns at one matcher's lock. A pattern that does not compile, or whose programs are
// larger than KEPT_PROGRAM_SIZE, is compiled afresh every time and never given back.
inline constexpr int KEPT_PROGRAM_SIZE = 4096;
class LentLineSearch {
 public:
  LentLineSearch(LentValues<const LineSearch>& kept, std::string_view pattern, bool ignore_case);
  ~LentLineSearch();
  LentLineSearch(const LentLineSearch&) = delete;
  LentLineSearch& operator=(const LentLineSearch&) = delete;

  const LineSearch& operator*() const { return *search_; }
  const LineSearch* operator->() const { return search_.get(); }
  const LineSearch* get() const { return search_.get(); }

 private:
  LentValues<const LineSearch>& kept_;
  std::string key_;
  std::shared_ptr<const LineSearch> search_;
};

}  // namespace trelm
