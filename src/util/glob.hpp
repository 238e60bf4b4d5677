// Glob patterns over relative paths: a pattern matches a path only as a whole, case-sensitively,
// code point by code point. Matching runs a compiled automaton over the path once, so its time
// is bounded by path length x pattern length whatever the pattern (no backtracking).
//
// Syntax:
//   ?        one character               *      any run of characters
//   **       as a whole path component ("**", "**/x", "x/**", "x/**/y"): any run of characters,
//            "/" included; "**/" also matches nothing, so "**/a" matches "a" and "x/**/y"
//            matches "x/y". Anywhere else "**" is the same as "*".
//   [abc] [a-z] [!a-z] [^a-z]   a character class; "]" right after "[" (or "[!") is a member,
//            "-" first or last is a member. An unclosed class is an error.
//   {a,b}    alternatives (not nested); each may be empty and may hold any of the above.
// Options: by default "*", "?" and classes also match "/" and a backslash is an ordinary
// character; `literal_separator` keeps them inside one component (only a component "**" crosses
// "/"), `backslash_escape` makes a backslash take the next character literally.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace trelm {

struct GlobOptions {
  bool literal_separator = false;
  bool backslash_escape = false;
};

class Glob {
 public:
  // Parses `pattern`. Errors read "invalid glob '{pattern}': {reason}", the reasons being
  // "unclosed character class; missing ']'", "invalid range; '{}' > '{}'",
  // "unclosed alternate group; missing '}'", "unopened alternate group; missing '{'",
  // "nested alternate groups are not allowed" and "dangling '\\'" (escape mode only).
  static Result<Glob> compile(std::string_view pattern, GlobOptions options = {});

  bool matches(std::string_view path) const;

  const std::string& pattern() const { return pattern_; }

  struct Node {
    enum Kind : uint8_t { CHAR, ANY, CLASS, SPLIT, MATCH };
    Kind kind = MATCH;
    bool cross = true;       // ANY and CLASS: may consume "/"
    char32_t ch = 0;         // CHAR
    uint32_t cls = 0;        // CLASS: index into classes_
    int32_t out = -1;
    int32_t out2 = -1;       // SPLIT only
  };
  struct Class {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool contains(char32_t c) const;
  };

 private:
  enum class Fast : uint8_t { NONE, EVERYTHING, LITERAL, AFFIXES };

  std::string pattern_;
  Fast fast_ = Fast::NONE;
  std::string literal_;  // Fast::LITERAL
  std::string prefix_;   // every match starts with this text ...
  std::string suffix_;   // ... and ends with this one
  std::vector<Node> nodes_;
  std::vector<Class> classes_;
  int32_t start_ = -1;
  // Automata of at most 64 nodes run as bit sets: per node, the nodes reached after it consumed
  // a character; per ASCII character, the nodes that consume it.
  bool bit_parallel_ = false;
  uint64_t start_set_ = 0;
  std::vector<uint64_t> follow_;
  std::vector<uint64_t> ascii_takers_;

  bool accepts(const Node& node, char32_t c) const;

  friend class GlobCompiler;
};

// A set of compiled globs that answers whether a path matches any of them. An empty set matches
// nothing. Copies share nothing and are safe to use from many threads at once.
class GlobSet {
 public:
  GlobSet() = default;

  // Compiles every pattern with the same options; the first pattern that fails ends the
  // compilation with its error.
  static Result<GlobSet> compile(std::span<const std::string> patterns, GlobOptions options = {});
  static Result<GlobSet> compile(std::string_view pattern, GlobOptions options = {});

  void add(Glob glob) { globs_.push_back(std::move(glob)); }
  bool matches(std::string_view path) const;
  bool empty() const { return globs_.empty(); }
  std::size_t size() const { return globs_.size(); }

 private:
  std::vector<Glob> globs_;
};

}  // namespace trelm
