#include "operations/line_search.hpp"

#include <algorithm>
#include <cctype>
#include <new>

#include "operations/file_read_ops.hpp"

namespace trelm {

namespace {

RE2::Options search_options(bool ignore_case) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!ignore_case);
  // The engine gives the compiled program two thirds of its memory budget.
  options.set_max_mem(MAX_PATTERN_PROGRAM_BYTES / 2 * 3);
  return options;
}

// Whether a match of `pattern` inside one line is also a match of it, in multi-line mode, over
// the text from that line's start on. "^", "$" and "\b" then see the same things at a line's ends
// (a line end or nothing, neither a word character); only the text anchors \A and \z, and a
// group that switches multi-line mode off again, would see the whole text. The scan is
// conservative: a backslash always escapes the next character here, and any flag group holding a
// "-" counts as switching the mode off. \C, a byte that may be a line end, is kept line by line
// too, as the whole-text program never lets a match take a line end (below).
bool whole_text_keeps_lines(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      // \C is any byte, a line end included, whatever the options say.
      if (i + 1 < pattern.size() && (pattern[i + 1] == 'A' || pattern[i + 1] == 'z' || pattern[i + 1] == 'C'))
        return false;
      ++i;
      continue;
    }
    if (pattern[i] == '(' && i + 1 < pattern.size() && pattern[i + 1] == '?') {
      for (std::size_t j = i + 2; j < pattern.size(); ++j) {
        const char c = pattern[j];
        if (c == '-') return false;
        if (!std::isalpha(static_cast<unsigned char>(c))) break;
      }
    }
  }
  return true;
}

}  // namespace

LineSearch::LineSearch(std::string_view pattern, bool ignore_case) : line_(pattern, search_options(ignore_case)) {
  if (!line_.ok() || !whole_text_keeps_lines(pattern)) return;
  // No match of the whole-text program takes a "\n": a line alone holds none, so no line's
  // answer changes, and every search stops reading at the end of the line where its match
  // begins. A match that could run on over line ends would make each later search read the same
  // rest of the file again ("import [^;]*" on a file without ";"), at a cost of lines times bytes.
  RE2::Options whole_options = search_options(ignore_case);
  whole_options.set_never_nl(true);
  auto whole = std::make_unique<RE2>("(?m)" + std::string(pattern), whole_options);
  if (!whole->ok()) return;  // the line program still serves
  whole_ = std::move(whole);
  dollar_ = pattern.find('$') != std::string_view::npos;
}

bool LineSearch::whole_text_for(std::string_view text) const {
  return whole_ != nullptr && !(dollar_ && text.find('\r') != std::string_view::npos);
}

std::size_t LineSearch::next_candidate(std::string_view text, std::span<const std::string_view> lines,
                                       std::size_t from) const {
  while (from < lines.size()) {
    const char* start = lines[from].data();
    std::string_view rest(start, static_cast<std::size_t>(text.data() + text.size() - start));
    re2::StringPiece piece;
    if (!whole_->Match(rest, 0, rest.size(), RE2::UNANCHORED, &piece, 1)) return lines.size();
    const std::string_view found(piece.data(), piece.size());
    // The line where the leftmost match begins: the last line starting at or before it. No line
    // before it can match, or the leftmost match would begin there.
    auto after = std::upper_bound(lines.begin() + static_cast<std::ptrdiff_t>(from) + 1, lines.end(), found.data(),
                                  [](const char* at, std::string_view line) { return at < line.data(); });
    std::size_t line = static_cast<std::size_t>(after - lines.begin()) - 1;
    // A match that stays inside the line is one of the line alone; one that runs past its end
    // (or starts in its ending) may not be, so the line is tested on its own.
    const char* line_end = lines[line].data() + lines[line].size();
    if (found.data() + found.size() <= line_end || line_matches(lines[line])) return line;
    from = line + 1;
  }
  return lines.size();
}

LentLineSearch::LentLineSearch(LentValues<const LineSearch>& kept, std::string_view pattern, bool ignore_case)
    : kept_(kept) {
  key_.reserve(pattern.size() + 1);
  key_.push_back(ignore_case ? 'i' : 'c');
  key_.append(pattern);
  search_ = kept_.take(key_);
  if (search_) return;
  search_ = std::make_shared<const LineSearch>(pattern, ignore_case);
  if (!search_->ok() || search_->program_size() > KEPT_PROGRAM_SIZE) key_.clear();  // never given back
}

LentLineSearch::~LentLineSearch() {
  if (key_.empty()) return;
  try {
    kept_.give_back(std::move(key_), std::move(search_));
  } catch (const std::bad_alloc&) {
    // Not kept: the next search compiles it again.
  }
}

}  // namespace trelm
