/*
 * Turns a glob pattern into a matcher and runs it over paths. The pattern is decoded to code
 * points, parsed into tokens, and then either settled by a shortcut (match everything, exact text,
 * prefix plus suffix) or built into an automaton of nodes linked by index. An automaton of at most
 * 64 nodes also gets bit masks. Matching tries the shortcut first, then the literal prefix and
 * suffix, then steps a set of live nodes once per code point, as bits in one word or as lists in
 * per-thread scratch space. Both the builder and the bit run rely on node 0 being the final node.
 */
#include "util/glob.hpp"

#include <algorithm>
#include <utility>

#include "util/utf8.hpp"

namespace trelm {

namespace {

// Bytes that do not decode are kept as code points of their own above the Unicode range, so a
// byte of a broken sequence only ever matches the same byte.
constexpr char32_t RAW_BYTE_BASE = 0x110000;

// Requires `pos` to be inside `text` and moves it forward by at least one byte, so loops over it
// end. When decoding fails, `pos` is set to one byte past the start and that byte alone is
// returned: 0xFF becomes 0x1100FF.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  std::size_t start = pos;
  if (auto cp = decode_utf8(text, pos)) return *cp;
  pos = start + 1;
  return RAW_BYTE_BASE + c;
}

// Exact inverse of next_code_point, raw bytes included. The literal, prefix and suffix texts built
// with it are compared with paths byte by byte, so they must come out as the pattern's own bytes.
void append_code_point(std::string& out, char32_t cp) {
  if (cp >= RAW_BYTE_BASE)
    out.push_back(static_cast<char>(cp - RAW_BYTE_BASE));
  else
    append_utf8(out, cp);
}

std::string code_point_text(char32_t cp) {
  std::string out;
  append_code_point(out, cp);
  return out;
}

// One parsed pattern element. `ch` counts only for LITERAL, `cls` (an index into the compiler's
// classes_) only for CLASS, and `alternatives` only for GROUP.
struct Token {
  enum Kind : uint8_t { LITERAL, ANY, STAR, DOUBLE_STAR, CLASS, GROUP };
  Token(Kind k, char32_t c = 0) : kind(k), ch(c) {}
  Kind kind;
  char32_t ch = 0;
  uint32_t cls = 0;
  std::vector<std::vector<Token>> alternatives;
};

// Only a literal "/" marks a component boundary; a "?" or a class that could match "/" does not.
bool is_slash(const Token& t) { return t.kind == Token::LITERAL && t.ch == U'/'; }

}  // namespace

bool Glob::Class::contains(char32_t c) const {
  bool in = false;
  for (const auto& [lo, hi] : ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  // The comparison flips the answer for a negated class: for [!a-c] and "b", `in` and `negated`
  // are both true, so the result is false.
  return in != negated;
}

class GlobCompiler {
 public:
  GlobCompiler(std::string_view pattern, GlobOptions options) : pattern_(pattern), options_(options) {
    std::size_t pos = 0;
    while (pos < pattern.size()) cps_.push_back(next_code_point(pattern, pos));
  }

  // The order matters: shortcuts are tried on the token list first, and nodes are only built when
  // none of them fits. The prefix and suffix found on the way stay in the glob as a quick test
  // before the automaton runs.
  Result<Glob> run() {
    std::vector<Token> top;
    TRELM_TRY_VOID(parse(top));
    Glob glob;
    glob.pattern_ = std::string(pattern_);
    if (top.size() == 1 && top[0].kind == Token::DOUBLE_STAR) {
      glob.fast_ = Glob::Fast::EVERYTHING;
      return glob;
    }
    // An empty pattern has no tokens, so it also lands here, with an empty literal that matches
    // only the empty path.
    if (std::all_of(top.begin(), top.end(), [](const Token& t) { return t.kind == Token::LITERAL; })) {
      glob.fast_ = Glob::Fast::LITERAL;
      for (const Token& t : top) append_code_point(glob.literal_, t.ch);
      return glob;
    }
    // Literal text every match starts and ends with: most paths fail on these cheap tests.
    std::size_t lead = 0, trail = 0;
    while (lead < top.size() && top[lead].kind == Token::LITERAL) append_code_point(glob.prefix_, top[lead++].ch);
    while (trail < top.size() - lead && top[top.size() - 1 - trail].kind == Token::LITERAL) ++trail;
    // The "/" after a leading or whole-component "**" is optional ("**/a" matches "a").
    if (trail > 0) {
      const std::size_t first = top.size() - trail;
      if (first > 0 && top[first - 1].kind == Token::DOUBLE_STAR && is_slash(top[first]) &&
          (first == 1 || is_slash(top[first - 2])))
        --trail;
    }
    for (std::size_t k = top.size() - trail; k < top.size(); ++k) append_code_point(glob.suffix_, top[k].ch);
    // Literal text around one wildcard that matches anything: the two tests are the whole match.
    if (lead + trail + 1 == top.size()) {
      const Token& wild = top[lead];
      const bool boundary_before = lead == 0 || is_slash(top[lead - 1]);
      const bool boundary_after = trail == 0 || is_slash(top[lead + 1]);
      // "**" as a whole component followed by "/" may also match nothing: not this shape.
      const bool crosses = (wild.kind == Token::STAR && !options_.literal_separator) ||
                           (wild.kind == Token::DOUBLE_STAR &&
                            (!options_.literal_separator || (boundary_before && trail == 0)) &&
                            !(boundary_before && boundary_after && trail > 0));
      if (crosses) {
        glob.fast_ = Glob::Fast::AFFIXES;
        return glob;
      }
    }
    // This must be the first node added: index 0 is passed below as the successor of the whole
    // sequence, and the bit run tests bit 0 for acceptance.
    add(Glob::Node::MATCH);
    glob.start_ = compile_sequence(top, 0, true, true);
    glob.nodes_ = std::move(nodes_);
    glob.classes_ = std::move(classes_);
    // Each node takes one bit of a uint64_t, so a larger automaton keeps bit_parallel_ false and
    // runs on the lists instead.
    if (glob.nodes_.size() <= 64) prepare_bit_sets(glob);
    return glob;
  }

 private:
  std::unexpected<Error> error(std::string_view reason) const {
    return fail("invalid glob '{}': {}", pattern_, reason);
  }

  // Appends tokens through `out`, which points at `top` or, inside braces, at the alternative
  // being filled. A closed group becomes a single token in `top`.
  Status parse(std::vector<Token>& top) {
    bool in_group = false;
    std::vector<std::vector<Token>> alternatives;
    std::vector<Token>* out = &top;
    std::size_t i = 0;
    const std::size_t n = cps_.size();
    while (i < n) {
      char32_t c = cps_[i];
      // An escaped character is always a LITERAL, so "\*" matches a star and an escaped "/" still
      // counts as a component boundary.
      if (c == U'\\' && options_.backslash_escape) {
        if (i + 1 == n) return error("dangling '\\'");
        out->push_back({Token::LITERAL, cps_[i + 1]});
        i += 2;
        continue;
      }
      switch (c) {
        case U'?':
          out->push_back({Token::ANY});
          ++i;
          break;
        case U'*': {
          std::size_t run = 0;
          while (i < n && cps_[i] == U'*') ++i, ++run;
          // Two or more stars give the same token, so "***" behaves as "**". Whether it may cross
          // "/" is decided later, from its neighbours, in compile_sequence.
          out->push_back({run == 1 ? Token::STAR : Token::DOUBLE_STAR});
          break;
        }
        case U'[': {
          Token t{Token::CLASS};
          // The index is taken before the class is appended, so it names the new entry.
          t.cls = static_cast<uint32_t>(classes_.size());
          classes_.emplace_back();
          TRELM_TRY_VOID(parse_class(i, classes_.back()));
          out->push_back(std::move(t));
          break;
        }
        case U'{':
          if (in_group) return error("nested alternate groups are not allowed");
          in_group = true;
          alternatives.clear();
          alternatives.emplace_back();
          out = &alternatives.back();
          ++i;
          break;
        case U',':
          if (in_group) {
            // Growing the outer vector can move the inner ones, so `out` has to be taken again
            // after each emplace_back.
            alternatives.emplace_back();
            out = &alternatives.back();
          } else {
            // Outside braces a comma is ordinary text, whereas a stray "}" is an error.
            out->push_back({Token::LITERAL, c});
          }
          ++i;
          break;
        case U'}': {
          if (!in_group) return error("unopened alternate group; missing '{'");
          in_group = false;
          Token t{Token::GROUP};
          t.alternatives = std::move(alternatives);
          alternatives = {};
          top.push_back(std::move(t));
          out = &top;
          ++i;
          break;
        }
        default:
          out->push_back({Token::LITERAL, c});
          ++i;
      }
    }
    if (in_group) return error("unclosed alternate group; missing '}'");
    return {};
  }

  // At entry cps_[i] is "["; on success i is just past the closing "]".
  Status parse_class(std::size_t& i, Glob::Class& cls) {
    const std::size_t n = cps_.size();
    std::size_t j = i + 1;
    if (j < n && (cps_[j] == U'!' || cps_[j] == U'^')) {
      cls.negated = true;
      ++j;
    }
    // True until one member is read, so that "]" in first place is a member: "[]a]" holds "]" and
    // "a".
    bool first = true;
    // Reads one member character, stepping over an escaping backslash. The caller must have
    // checked that `k` is inside the pattern.
    auto take = [&](std::size_t& k) {
      if (cps_[k] == U'\\' && options_.backslash_escape && k + 1 < n) ++k;
      return cps_[k++];
    };
    while (true) {
      if (j >= n) return error("unclosed character class; missing ']'");
      if (cps_[j] == U']' && !first) break;
      first = false;
      char32_t lo = take(j);
      if (j >= n) return error("unclosed character class; missing ']'");
      char32_t hi = lo;
      // A "-" makes a range only when a character other than "]" follows. In "[a-]" the "a" is
      // stored alone and the next round stores "-" as its own member.
      if (cps_[j] == U'-' && j + 1 < n && cps_[j + 1] != U']') {
        ++j;
        hi = take(j);
        if (lo > hi)
          return error(fmt::format("invalid range; '{}' > '{}'", code_point_text(lo), code_point_text(hi)));
      }
      // A single character is stored as a range of one, with lo equal to hi.
      cls.ranges.emplace_back(lo, hi);
    }
    i = j + 1;
    return {};
  }

  // Nodes refer to each other by index because push_back can move them; a reference held across a
  // call to add() could dangle.
  int32_t add(Glob::Node::Kind kind, bool cross = true, char32_t ch = 0, uint32_t cls = 0, int32_t out = -1,
              int32_t out2 = -1) {
    Glob::Node node;
    node.kind = kind;
    node.cross = cross;
    node.ch = ch;
    node.cls = cls;
    node.out = out;
    node.out2 = out2;
    nodes_.push_back(node);
    return static_cast<int32_t>(nodes_.size() - 1);
  }

  // A loop of any characters (with or without "/") followed by `next`.
  int32_t star(bool cross, int32_t next) {
    // The split is the loop's entry: one way consumes a character and comes back, the other leaves
    // for `next`, so zero characters are possible.
    int32_t split = add(Glob::Node::SPLIT);
    int32_t any = add(Glob::Node::ANY, cross);
    nodes_[any].out = split;
    nodes_[split].out = any;
    nodes_[split].out2 = next;
    return split;
  }

  // Builds the automaton of `seq` back to front; returns its entry node. `start_boundary` and
  // `end_boundary` tell whether the sequence's ends are path-component boundaries.
  int32_t compile_sequence(const std::vector<Token>& seq, int32_t next, bool start_boundary,
                           bool end_boundary) {
    const bool cross = !options_.literal_separator;
    // Going backwards means the entry of whatever follows is already known for each token. An
    // empty sequence returns `next` unchanged, which is how an empty alternative matches nothing.
    for (std::size_t k = seq.size(); k-- > 0;) {
      const Token& t = seq[k];
      switch (t.kind) {
        case Token::LITERAL:
          next = add(Glob::Node::CHAR, true, t.ch, 0, next);
          break;
        case Token::ANY:
          next = add(Glob::Node::ANY, cross, 0, 0, next);
          break;
        case Token::STAR:
          next = star(cross, next);
          break;
        case Token::CLASS:
          next = add(Glob::Node::CLASS, cross, 0, t.cls, next);
          break;
        case Token::DOUBLE_STAR: {
          bool after_boundary = k == 0 ? start_boundary : is_slash(seq[k - 1]);
          bool slash_follows = k + 1 < seq.size() && is_slash(seq[k + 1]);
          bool at_end = k + 1 == seq.size() && end_boundary;
          if (after_boundary && slash_follows) {
            // "**/": nothing, or any run ending in "/". `next` is the "/" node here.
            int32_t after_slash = nodes_[next].out;
            int32_t some = star(true, next);
            next = add(Glob::Node::SPLIT, true, 0, 0, some, after_slash);
          } else {
            next = star(after_boundary && at_end ? true : cross, next);
          }
          break;
        }
        case Token::GROUP: {
          bool group_start = k == 0 ? start_boundary : is_slash(seq[k - 1]);
          bool group_end = k + 1 == seq.size() ? end_boundary : is_slash(seq[k + 1]);
          std::vector<int32_t> entries;
          // All alternatives continue to the same `next`, so what follows the group is built once.
          // They also inherit the group's outer boundaries.
          for (const auto& alternative : t.alternatives)
            entries.push_back(compile_sequence(alternative, next, group_start, group_end));
          int32_t entry = entries.back();
          // Chains the entries with one split fewer than there are alternatives: three give
          // split(e0, split(e1, e2)), and a single one needs none.
          for (std::size_t a = entries.size() - 1; a-- > 0;)
            entry = add(Glob::Node::SPLIT, true, 0, 0, entries[a], entry);
          next = entry;
          break;
        }
      }
    }
    return next;
  }

  // The set of consuming (or final) nodes reachable from `state` through splits.
  static uint64_t closure(const Glob& glob, int32_t state) {
    // `seen` covers splits as well as results, so a node reachable by several ways is expanded
    // once. Shifting by `x` needs every index below 64, which run() checks first.
    uint64_t set = 0, seen = 0;
    std::vector<int32_t> stack{state};
    while (!stack.empty()) {
      int32_t x = stack.back();
      stack.pop_back();
      if (seen & (uint64_t{1} << x)) continue;
      seen |= uint64_t{1} << x;
      const Glob::Node& node = glob.nodes_[x];
      if (node.kind == Glob::Node::SPLIT) {
        stack.push_back(node.out);
        stack.push_back(node.out2);
      } else {
        set |= uint64_t{1} << x;
      }
    }
    return set;
  }

  // Runs after nodes_ and classes_ have moved into `glob`, because accepts() reads the classes
  // from there. Split and final nodes keep an empty follow set since they consume nothing.
  static void prepare_bit_sets(Glob& glob) {
    const std::size_t n = glob.nodes_.size();
    glob.follow_.assign(n, 0);
    glob.ascii_takers_.assign(128, 0);
    for (std::size_t x = 0; x < n; ++x) {
      const Glob::Node& node = glob.nodes_[x];
      if (node.kind == Glob::Node::SPLIT || node.kind == Glob::Node::MATCH) continue;
      glob.follow_[x] = closure(glob, node.out);
      for (char32_t c = 0; c < 128; ++c)
        if (glob.accepts(node, c)) glob.ascii_takers_[c] |= uint64_t{1} << x;
    }
    glob.start_set_ = closure(glob, glob.start_);
    glob.bit_parallel_ = true;
  }

  // A view of the caller's text, which must outlive the compiler; run() stores its own copy in the
  // glob.
  std::string_view pattern_;
  GlobOptions options_;
  std::vector<char32_t> cps_;
  std::vector<Glob::Node> nodes_;
  std::vector<Glob::Class> classes_;
};

Result<Glob> Glob::compile(std::string_view pattern, GlobOptions options) {
  return GlobCompiler(pattern, options).run();
}

namespace {

// Per-thread work space of the automaton run: two state lists and a visit mark per node.
struct Scratch {
  std::vector<uint32_t> mark;
  std::vector<int32_t> current, following, stack;
  uint32_t generation = 0;

  // Raising the generation clears all marks at once. When the counter wraps to 0 the marks are
  // really reset and counting restarts at 1, since 0 is the value of a mark never set.
  void next_generation(std::size_t nodes) {
    if (mark.size() < nodes) mark.resize(nodes, 0);
    if (++generation == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      generation = 1;
    }
  }
};

// Shared by all globs matched on a thread. Marks left by another glob belong to older generations
// and so have no effect.
thread_local Scratch scratch;

// Adds `state` and everything reachable from it through splits to `list`.
void add_state(const std::vector<Glob::Node>& nodes, Scratch& s, std::vector<int32_t>& list, int32_t state) {
  s.stack.push_back(state);
  while (!s.stack.empty()) {
    int32_t x = s.stack.back();
    s.stack.pop_back();
    // A node enters a list at most once per generation, which bounds the work per character by the
    // number of nodes. The caller must start a new generation for each list.
    if (s.mark[x] == s.generation) continue;
    s.mark[x] = s.generation;
    const Glob::Node& node = nodes[x];
    if (node.kind == Glob::Node::SPLIT) {
      s.stack.push_back(node.out2);
      s.stack.push_back(node.out);
    } else {
      list.push_back(x);
    }
  }
}

}  // namespace

bool Glob::accepts(const Node& node, char32_t c) const {
  switch (node.kind) {
    case Node::CHAR:
      return node.ch == c;
    case Node::ANY:
      // Without `cross`, "/" is refused here before the class is consulted, so "[!a]" does not
      // take "/" under literal_separator.
      return node.cross || c != U'/';
    case Node::CLASS:
      return (node.cross || c != U'/') && classes_[node.cls].contains(c);
    default:
      return false;
  }
}

bool Glob::matches(std::string_view path) const {
  switch (fast_) {
    case Fast::EVERYTHING:
      return true;
    case Fast::LITERAL:
      return path == literal_;
    case Fast::AFFIXES:
      // The length test keeps the two texts from overlapping: "ab*ba" must refuse "aba", which
      // starts with "ab" and ends with "ba" but has only 3 of the 4 bytes needed.
      return path.size() >= prefix_.size() + suffix_.size() && path.starts_with(prefix_) && path.ends_with(suffix_);
    case Fast::NONE:
      break;
  }
  if (!path.starts_with(prefix_) || !path.ends_with(suffix_)) return false;
  if (bit_parallel_) {
    // Node 0 is the final node.
    uint64_t current = start_set_;
    std::size_t pos = 0;
    // For "a?" the nodes are 0 final, 1 any, 2 "a", so the start set is 4. On "ab", "a" leads to
    // set 2 and "b" to set 1; bit 0 is then on and the path matches.
    while (pos < path.size() && current != 0) {
      const unsigned char byte = static_cast<unsigned char>(path[pos]);
      uint64_t takers;
      char32_t c = byte;
      if (byte < 0x80) {
        ++pos;
        takers = current & ascii_takers_[byte];
      } else {
        c = next_code_point(path, pos);
        takers = 0;
        // ascii_takers_ covers only bytes below 0x80, so other code points are tested against each
        // live node. `rest & (rest - 1)` drops the lowest set bit.
        for (uint64_t rest = current; rest != 0; rest &= rest - 1) {
          const int x = __builtin_ctzll(rest);
          if (accepts(nodes_[x], c)) takers |= uint64_t{1} << x;
        }
      }
      uint64_t following = 0;
      for (; takers != 0; takers &= takers - 1) following |= follow_[__builtin_ctzll(takers)];
      current = following;
    }
    // The final node consumes nothing, so its bit counts only if it is on once the whole path has
    // been read.
    return pos == path.size() && (current & 1) != 0;
  }
  Scratch& s = scratch;
  s.current.clear();
  s.next_generation(nodes_.size());
  add_state(nodes_, s, s.current, start_);
  std::size_t pos = 0;
  while (pos < path.size()) {
    if (s.current.empty()) return false;
    char32_t c = next_code_point(path, pos);
    s.following.clear();
    // The list being filled needs fresh marks; otherwise nodes visited in the previous step would
    // be left out.
    s.next_generation(nodes_.size());
    for (int32_t x : s.current) {
      const Node& node = nodes_[x];
      if (accepts(node, c)) add_state(nodes_, s, s.following, node.out);
    }
    std::swap(s.current, s.following);
  }
  for (int32_t x : s.current)
    if (nodes_[x].kind == Node::MATCH) return true;
  return false;
}

Result<GlobSet> GlobSet::compile(std::span<const std::string> patterns, GlobOptions options) {
  GlobSet set;
  // Patterns are compiled in order, and an error returns at once, discarding the globs already
  // added.
  for (const std::string& pattern : patterns) set.add(TRELM_TRY(Glob::compile(pattern, options)));
  return set;
}

Result<GlobSet> GlobSet::compile(std::string_view pattern, GlobOptions options) {
  GlobSet set;
  set.add(TRELM_TRY(Glob::compile(pattern, options)));
  return set;
}

bool GlobSet::matches(std::string_view path) const {
  for (const Glob& glob : globs_)
    if (glob.matches(path)) return true;
  return false;
}

}  // namespace trelm
