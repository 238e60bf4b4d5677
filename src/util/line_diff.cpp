#include "util/line_diff.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>

#include <fmt/format.h>

namespace trelm {

std::vector<std::string_view> split_lines(std::string_view text) {
  // Counted first, so the list is allocated once.
  std::size_t count = 0;
  for (const char* p = text.data(), *end = text.data() + text.size(); p < end; ++count) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    p = nl ? static_cast<const char*>(nl) + 1 : end;
  }
  std::vector<std::string_view> lines;
  lines.reserve(count);
  const char* start = text.data();
  const char* const end = text.data() + text.size();
  while (start < end) {
    const void* nl = std::memchr(start, '\n', static_cast<std::size_t>(end - start));
    const char* stop = nl ? static_cast<const char*>(nl) + 1 : end;
    lines.emplace_back(start, static_cast<std::size_t>(stop - start));
    start = stop;
  }
  return lines;
}

namespace {

// The search of one diff: line numbers turned into ids of equal lines, the marks it sets and
// the steps it has taken.
class MyersSearch {
 public:
  MyersSearch(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, LineDiff& out, uint64_t max_cost)
      : a_(a.data()), b_(b.data()), out_(out), max_cost_(max_cost) {}

  // Marks the lines of a[a0, a0+n) and b[b0, b0+m) that a minimal script changes. False when
  // the step budget ran out first.
  bool run(uint32_t a0, uint32_t n, uint32_t b0, uint32_t m) {
    std::vector<Task> stack{{a0, n, b0, m}};
    while (!stack.empty()) {
      Task t = stack.back();
      stack.pop_back();
      if (!step(t, stack)) return false;
    }
    return true;
  }

 private:
  struct Task {
    uint32_t a0, n, b0, m;
  };

  void mark_removed(uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) out_.removed[i] = true;
  }
  void mark_added(uint32_t from, uint32_t to) {
    for (uint32_t j = from; j < to; ++j) out_.added[j] = true;
  }

  // Finds the middle snake of one sub-problem and queues the two halves around it (Myers 1986,
  // section 4b); both searches run in one pair of diagonal arrays indexed modulo their size.
  bool step(const Task& t, std::vector<Task>& stack) {
    const int64_t N = t.n, M = t.m;
    const uint32_t* A = a_ + t.a0;
    const uint32_t* B = b_ + t.b0;
    if (N == 0) {
      mark_added(t.b0, t.b0 + t.m);
      return true;
    }
    if (M == 0) {
      mark_removed(t.a0, t.a0 + t.n);
      return true;
    }
    const int64_t L = N + M;
    const int64_t w = N - M;
    // Diagonal k (from -M to N, one further on each side) lives at index k + M + 1.
    const int64_t offset = M + 1;
    const std::size_t width = static_cast<std::size_t>(N + M + 3);
    if (forward_.size() < width) forward_.resize(width), backward_.resize(width);
    std::fill_n(forward_.begin(), width, 0);
    std::fill_n(backward_.begin(), width, 0);
    const int64_t last = L / 2 + (L % 2 != 0);
    for (int64_t h = 0; h <= last; ++h) {
      for (int r = 0; r < 2; ++r) {
        int32_t* c = (r == 0 ? forward_.data() : backward_.data()) + offset;
        const int32_t* d = (r == 0 ? backward_.data() : forward_.data()) + offset;
        const int o = r == 0 ? 1 : 0;
        const int64_t k_min = -(h - 2 * std::max<int64_t>(0, h - M));
        const int64_t k_max = h - 2 * std::max<int64_t>(0, h - N);
        steps_ += static_cast<uint64_t>((k_max - k_min) / 2 + 1);
        for (int64_t k = k_min; k <= k_max; k += 2) {
          int64_t x = (k == -h || (k != h && c[k - 1] < c[k + 1])) ? c[k + 1] : c[k - 1] + 1;
          int64_t y = x - k;
          const int64_t s = x, u0 = y;
          if (o == 1) {
            while (x < N && y < M && A[x] == B[y]) ++x, ++y;
          } else {
            while (x < N && y < M && A[N - 1 - x] == B[M - 1 - y]) ++x, ++y;
          }
          steps_ += static_cast<uint64_t>(x - s);
          c[k] = static_cast<int32_t>(x);
          const int64_t z = -(k - w);
          if (L % 2 == o && z >= -(h - o) && z <= h - o && x + d[z] >= N) {
            int64_t D, x0, y0, x1, y1;
            if (o == 1) {
              D = 2 * h - 1, x0 = s, y0 = u0, x1 = x, y1 = y;
            } else {
              D = 2 * h, x0 = N - x, y0 = M - y, x1 = N - s, y1 = M - u0;
            }
            if (D > 1 || (x0 != x1 && y0 != y1)) {
              stack.push_back({t.a0 + static_cast<uint32_t>(x1), static_cast<uint32_t>(N - x1),
                               t.b0 + static_cast<uint32_t>(y1), static_cast<uint32_t>(M - y1)});
              stack.push_back({t.a0, static_cast<uint32_t>(x0), t.b0, static_cast<uint32_t>(y0)});
            } else if (M > N) {
              mark_added(t.b0 + t.n, t.b0 + t.m);
            } else if (M < N) {
              mark_removed(t.a0 + t.m, t.a0 + t.n);
            }
            return true;
          }
        }
      }
      if (steps_ > max_cost_) return false;
    }
    std::abort();  // a middle snake always exists within (N + M + 1) / 2 rounds
  }

  const uint32_t* a_;
  const uint32_t* b_;
  LineDiff& out_;
  uint64_t max_cost_;
  uint64_t steps_ = 0;
  std::vector<int32_t> forward_, backward_;
};

// Diagonals the search visits in rounds 0 .. ceil(edits / 2) - 1 of the first sub-problem, both
// directions; none of those rounds can end the search when the edit distance is at least `edits`.
uint64_t search_steps_at_least(int64_t N, int64_t M, uint64_t edits) {
  const int64_t rounds = static_cast<int64_t>((edits + 1) / 2);
  uint64_t steps = 0;
  for (int64_t h = 0; h < rounds; ++h) {
    const int64_t k_min = -(h - 2 * std::max<int64_t>(0, h - M));
    const int64_t k_max = h - 2 * std::max<int64_t>(0, h - N);
    steps += 2 * static_cast<uint64_t>((k_max - k_min) / 2 + 1);
  }
  return steps;
}

// Numbers lines so that equal lines get equal ids: an open-addressing table sized once for the
// most lines it can meet (load at most one half), slots holding a hash tag and an id, ids
// pointing back at their first line. No line is copied and nothing is allocated per line.
class LineInterner {
 public:
  explicit LineInterner(std::size_t max_lines) {
    std::size_t capacity = 16;
    while (capacity < 2 * max_lines) capacity *= 2;
    mask_ = capacity - 1;
    // Zeroed pages straight from the system: a large table costs only the slots touched.
    slots_.reset(static_cast<Slot*>(std::calloc(capacity, sizeof(Slot))));
    if (!slots_) throw std::bad_alloc();
    lines_.reserve(max_lines);
  }

  // Ids of `lines`, in order, written to `ids`. The table slot of a line some places ahead is
  // fetched while the current one is looked up, so the lookups' cache misses overlap.
  void number(std::span<const std::string_view> lines, uint32_t* ids) {
    constexpr std::size_t AHEAD = 16;
    uint64_t hashes[AHEAD];
    const std::size_t count = lines.size();
    for (std::size_t k = 0; k < std::min(AHEAD, count); ++k) {
      hashes[k] = hash(lines[k]);
      __builtin_prefetch(&slots_[static_cast<std::size_t>(hashes[k]) & mask_]);
    }
    for (std::size_t k = 0; k < count; ++k) {
      const uint64_t h = hashes[k % AHEAD];
      if (k + AHEAD < count) {
        const uint64_t next = hash(lines[k + AHEAD]);
        hashes[k % AHEAD] = next;
        __builtin_prefetch(&slots_[static_cast<std::size_t>(next) & mask_]);
      }
      ids[k] = id_of(lines[k], h);
    }
  }

  std::size_t size() const { return lines_.size(); }

 private:
  // The id of `line` (of hash `h`); a new one (the next number) when no equal line was seen.
  uint32_t id_of(std::string_view line, uint64_t h) {
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (std::size_t at = static_cast<std::size_t>(h) & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.id_plus_one == 0) {
        slot.tag = tag;
        slot.id_plus_one = static_cast<uint32_t>(lines_.size() + 1);
        lines_.push_back(line);
        return slot.id_plus_one - 1;
      }
      if (slot.tag == tag) {
        const std::string_view& seen = lines_[slot.id_plus_one - 1];
        if (seen.size() == line.size() && std::memcmp(seen.data(), line.data(), line.size()) == 0)
          return slot.id_plus_one - 1;
      }
    }
  }

  struct Slot {
    uint32_t tag;
    uint32_t id_plus_one;  // 0: empty
  };
  struct Free {
    void operator()(Slot* p) const { std::free(p); }
  };

  // A keyed multiply-and-fold hash over 8-byte words. The key is drawn once per process, so
  // texts cannot be made to collide on purpose and turn the table quadratic.
  static uint64_t hash(std::string_view line) {
    static const uint64_t key = [] {
      std::random_device device;
      return (static_cast<uint64_t>(device()) << 32 | device()) | 1;
    }();
    const char* p = line.data();
    std::size_t n = line.size();
    uint64_t h = key ^ (n * 0x9E3779B97F4A7C15ull);
    while (n >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h = mix(h ^ w);
      p += 8;
      n -= 8;
    }
    if (n > 0) {
      uint64_t w = 0;
      std::memcpy(&w, p, n);
      h = mix(h ^ w ^ key);
    }
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 32);
  }
  static uint64_t mix(uint64_t x) {
    const unsigned __int128 product = static_cast<unsigned __int128>(x) * 0xD6E8FEB86659FD93ull;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
  }

  std::size_t mask_ = 0;
  std::unique_ptr<Slot[], Free> slots_;
  std::vector<std::string_view> lines_;
};

void mark_everything(LineDiff& diff) {
  std::fill(diff.removed.begin(), diff.removed.end(), true);
  std::fill(diff.added.begin(), diff.added.end(), true);
  diff.capped = true;
}

}  // namespace

LineDiff diff_lines(std::span<const std::string_view> old_lines, std::span<const std::string_view> new_lines,
                    uint64_t max_cost) {
  LineDiff diff;
  diff.removed.assign(old_lines.size(), false);
  diff.added.assign(new_lines.size(), false);

  // The common head and tail are kept as they are; only the middle is searched.
  std::size_t head = 0;
  while (head < old_lines.size() && head < new_lines.size() && old_lines[head] == new_lines[head]) ++head;
  std::size_t tail = 0;
  while (tail < old_lines.size() - head && tail < new_lines.size() - head &&
         old_lines[old_lines.size() - 1 - tail] == new_lines[new_lines.size() - 1 - tail])
    ++tail;
  const std::size_t n = old_lines.size() - head - tail;
  const std::size_t m = new_lines.size() - head - tail;
  if (n == 0 || m == 0) {
    for (std::size_t i = 0; i < n; ++i) diff.removed[head + i] = true;
    for (std::size_t j = 0; j < m; ++j) diff.added[head + j] = true;
    return diff;
  }

  // The search indexes lines with 32-bit numbers; larger inputs are far above any budget.
  if (n + m > static_cast<std::size_t>(INT32_MAX) - 8) {
    mark_everything(diff);
    return diff;
  }

  // Equal lines get equal ids, so the search compares integers.
  LineInterner ids(n + m);
  std::vector<uint32_t> a(n), b(m);
  ids.number(old_lines.subspan(head, n), a.data());
  ids.number(new_lines.subspan(head, m), b.data());
  std::vector<int64_t> balance(ids.size());  // per id: old occurrences minus new occurrences
  for (uint32_t id : a) ++balance[id];
  for (uint32_t id : b) --balance[id];

  // Every surplus copy of a line on one side must be removed or added, so the edit distance is
  // at least the sum of the surpluses, and the search cannot meet in the middle before round
  // (that sum) / 2. When the diagonals of the rounds before that already exceed the budget, the
  // search would give up anyway: it is not started.
  uint64_t at_least = 0;
  for (int64_t x : balance) at_least += static_cast<uint64_t>(std::llabs(x));
  if (search_steps_at_least(static_cast<int64_t>(n), static_cast<int64_t>(m), at_least) > max_cost) {
    mark_everything(diff);
    return diff;
  }

  // Marks go to the full-length vectors; the search works on the trimmed middle.
  LineDiff middle;
  middle.removed.assign(n, false);
  middle.added.assign(m, false);
  MyersSearch search(a, b, middle, max_cost);
  if (!search.run(0, static_cast<uint32_t>(n), 0, static_cast<uint32_t>(m))) {
    mark_everything(diff);
    return diff;
  }
  for (std::size_t i = 0; i < n; ++i) diff.removed[head + i] = middle.removed[i];
  for (std::size_t j = 0; j < m; ++j) diff.added[head + j] = middle.added[j];
  return diff;
}

namespace {

constexpr std::size_t CONTEXT = 3;

void append_range(std::string& out, std::size_t start, std::size_t count) {
  // `start` is the 0-based index of the range's first line; an empty range is named by the
  // line before it.
  if (count == 0)
    fmt::format_to(std::back_inserter(out), "{},0", start);
  else if (count == 1)
    fmt::format_to(std::back_inserter(out), "{}", start + 1);
  else
    fmt::format_to(std::back_inserter(out), "{},{}", start + 1, count);
}

void append_line(std::string& out, char prefix, std::string_view line) {
  out.push_back(prefix);
  out.append(line);
  if (line.empty() || line.back() != '\n') out.append("\n\\ No newline at end of file\n");
}

struct Change {
  std::size_t old_start, old_end, new_start, new_end;
};

}  // namespace

void append_unified_diff(std::string& out, std::string_view path, std::string_view old_text,
                         std::string_view new_text, uint64_t max_cost, std::size_t stop_after) {
  if (old_text == new_text) return;
  const std::vector<std::string_view> old_lines = split_lines(old_text);
  const std::vector<std::string_view> new_lines = split_lines(new_text);
  const LineDiff diff = diff_lines(old_lines, new_lines, max_cost);

  // Runs of removed old lines and added new lines between kept lines.
  std::vector<Change> changes;
  std::size_t i = 0, j = 0;
  while (i < old_lines.size() || j < new_lines.size()) {
    if (i < old_lines.size() && j < new_lines.size() && !diff.removed[i] && !diff.added[j]) {
      ++i, ++j;
      continue;
    }
    Change c{i, i, j, j};
    while (c.old_end < old_lines.size() && diff.removed[c.old_end]) ++c.old_end;
    while (c.new_end < new_lines.size() && diff.added[c.new_end]) ++c.new_end;
    changes.push_back(c);
    i = c.old_end;
    j = c.new_end;
  }
  if (changes.empty()) return;

  if (diff.capped && stop_after == SIZE_MAX) {
    // One hunk holding every line once, with its prefix and at most one end-of-file note per
    // side: known in advance, so the text is allocated once.
    out.reserve(out.size() + 2 * path.size() + 64 + old_text.size() + new_text.size() + old_lines.size() +
                new_lines.size() + 2 * sizeof("\n\\ No newline at end of file\n"));
  }
  fmt::format_to(std::back_inserter(out), "--- a/{}\n+++ b/{}\n", path, path);
  for (std::size_t first = 0; first < changes.size() && out.size() <= stop_after;) {
    // Changes with at most 2 x CONTEXT kept lines between them share a hunk.
    std::size_t last = first;
    while (last + 1 < changes.size() && changes[last + 1].old_start - changes[last].old_end <= 2 * CONTEXT) ++last;
    const std::size_t old_from = changes[first].old_start - std::min(CONTEXT, changes[first].old_start);
    const std::size_t new_from = changes[first].new_start - std::min(CONTEXT, changes[first].new_start);
    const std::size_t old_to = std::min(old_lines.size(), changes[last].old_end + CONTEXT);
    const std::size_t new_to = std::min(new_lines.size(), changes[last].new_end + CONTEXT);
    out.append("@@ -");
    append_range(out, old_from, old_to - old_from);
    out.append(" +");
    append_range(out, new_from, new_to - new_from);
    out.append(" @@\n");
    std::size_t at = old_from;
    for (std::size_t k = first; k <= last; ++k) {
      const Change& c = changes[k];
      for (; at < c.old_start; ++at) append_line(out, ' ', old_lines[at]);
      for (std::size_t x = c.old_start; x < c.old_end; ++x) {
        append_line(out, '-', old_lines[x]);
        if (out.size() > stop_after) return;
      }
      for (std::size_t y = c.new_start; y < c.new_end; ++y) {
        append_line(out, '+', new_lines[y]);
        if (out.size() > stop_after) return;
      }
      at = c.old_end;
    }
    for (; at < old_to; ++at) append_line(out, ' ', old_lines[at]);
    first = last + 1;
  }
}

std::string unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text,
                         uint64_t max_cost) {
  std::string out;
  append_unified_diff(out, path, old_text, new_text, max_cost);
  return out;
}

}  // namespace trelm
