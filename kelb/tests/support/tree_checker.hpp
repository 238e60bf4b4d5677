// An independent structural check of a stored tree, written without the tree code's views:
// type bytes, offsets, key order, separator bounds, equal leaf depth, checksums (placeholders
// only on pages of the open transaction, none at all after finalisation), no page reachable
// twice, and the header's entry count. Answers the entries in order, and the problems found.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <xxhash.h>

#include "kelb/tree_store/btree_base.hpp"
#include "support/memory_page_store.hpp"

namespace kelb::testing {

// Walks a tree depth first from its header, decoding raw page bytes, and gathers entries, visited
// pages and problem texts in one result. Each parent hands its child the checksum and key bounds
// it must meet. A wrong order, bound or checksum is noted and the walk goes on, while a page that
// cannot be decoded ends only its own subtree, so one run can report several problems and a wrong
// entry count may merely follow from an earlier one.
struct CheckedTree {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::string> problems;
  PageSet pages;
  bool ok() const { return problems.empty(); }
  std::string report() const {
    std::string out;
    for (auto& p : problems) out += p + "\n";
    return out;
  }
};

// Negative, zero or positive like memcmp.
using KeyCompare = std::function<int(const std::string&, const std::string&)>;

// std::string compares chars as unsigned bytes, so 0x80 sorts after 0x7F, and a prefix sorts
// before the longer key.
inline int byte_compare(const std::string& a, const std::string& b) { return a.compare(b); }

class TreeChecker {
 public:
  // A width of nullopt means variable length, with end offsets read from the page. The store is
  // held by reference and must outlive the checker.
  TreeChecker(MemoryPageStore& store, std::optional<uint32_t> key_width,
              std::optional<uint32_t> value_width, KeyCompare compare = byte_compare)
      : store_(store), key_width_(key_width), value_width_(value_width), compare_(compare) {}

  // Clears what the last run left, so one checker can serve many trees. No root gives an empty
  // result without problems.
  CheckedTree check(const std::optional<BtreeHeader>& root, bool finalized) {
    result_ = {};
    leaf_depth_.reset();
    finalized_ = finalized;
    if (root) {
      walk(root->root, root->checksum, std::nullopt, std::nullopt, 0);
      if (result_.entries.size() != root->length) {
        problem(fmt::format("header counts {} entries, tree holds {}", root->length,
                            result_.entries.size()));
      }
    }
    return std::move(result_);
  }

 private:
  void problem(std::string text) { result_.problems.push_back(std::move(text)); }

  bool in_bounds(const std::string& key, const std::optional<std::string>& lower,
                 const std::optional<std::string>& upper) {
    // The lower bound is exclusive and the upper inclusive: between separators "c" and "f", "f"
    // fits but "c" belongs to the child on the left.
    if (lower && compare_(key, *lower) <= 0) return false;
    if (upper && compare_(key, *upper) > 0) return false;
    return true;
  }

  // Little-endian, returned as 64 bits so that u64_at can shift the high half by 32. Callers check
  // the range first.
  static uint64_t u32_at(std::span<const uint8_t> p, uint64_t at) {
    return uint64_t(p[at]) | uint64_t(p[at + 1]) << 8 | uint64_t(p[at + 2]) << 16 |
           uint64_t(p[at + 3]) << 24;
  }
  static uint64_t u64_at(std::span<const uint8_t> p, uint64_t at) {
    return u32_at(p, at) | u32_at(p, at + 4) << 32;
  }

  void check_sum(PageNumber number, std::span<const uint8_t> page, uint64_t used,
                 Checksum expected) {
    if (expected == DEFERRED_CHECKSUM) {
      if (finalized_) problem("placeholder checksum reachable after finalisation: " + number.to_string());
      if (!store_.uncommitted(number)) problem("placeholder checksum for a committed page " + number.to_string());
      return;
    }
    // Only the used prefix is hashed; bytes after the last key or value don't count.
    XXH128_hash_t h = XXH3_128bits(page.data(), used);
    if (make_checksum(h.low64, h.high64) != expected) {
      problem("checksum mismatch on " + number.to_string());
    }
  }

  void walk(PageNumber number, Checksum expected, std::optional<std::string> lower,
            std::optional<std::string> upper, uint32_t depth) {
    const std::string name = number.to_string();
    if (depth >= 128) return problem("tree deeper than 128 levels");
    if (!store_.exists(number)) return problem("missing page " + name);
    // Recorded before descending, so a cycle stops at its second visit.
    if (!result_.pages.insert(number).second) return problem("page reachable twice " + name);
    std::span<const uint8_t> p = store_.raw(number);
    if (p.size() < 4) return problem("short page " + name);
    uint64_t n = p[2] | (p[3] << 8);
    if (n == 0) return problem("page without entries " + name);
    if (p[0] == 1) {
      // Compared with the previous leaf, not the first: depths 2, 3, 2 give two problems.
      if (leaf_depth_ && *leaf_depth_ != depth) problem("leaves at different depths");
      leaf_depth_ = depth;
      // A fixed-width side has no offset table. With three entries, data starts at 4 + 8 * 3 = 28
      // if both sides vary, or at 16 if one does.
      uint64_t kt = key_width_ ? 0 : 4, vt = value_width_ ? 0 : 4;
      uint64_t pos = 4 + (kt + vt) * n;
      if (pos > p.size()) return problem("offset tables beyond the page " + name);
      std::vector<std::string> keys;
      for (uint64_t i = 0; i < n; ++i) {
        // Stored offsets are ends counted from the page start; end == pos is a valid empty key.
        uint64_t end = key_width_ ? pos + *key_width_ : u32_at(p, 4 + 4 * i);
        if (end < pos || end > p.size()) return problem("bad key offset in " + name);
        keys.emplace_back(reinterpret_cast<const char*>(p.data() + pos), end - pos);
        pos = end;
      }
      std::vector<std::string> values;
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t end = value_width_ ? pos + *value_width_ : u32_at(p, 4 + kt * n + 4 * i);
        if (end < pos || end > p.size()) return problem("bad value offset in " + name);
        values.emplace_back(reinterpret_cast<const char*>(p.data() + pos), end - pos);
        pos = end;
      }
      // pos has now passed the last value, which makes it the used length.
      check_sum(number, p, pos, expected);
      for (uint64_t i = 0; i < n; ++i) {
        if (i > 0 && compare_(keys[i - 1], keys[i]) >= 0) problem("leaf keys out of order in " + name);
        if (!in_bounds(keys[i], lower, upper)) problem("leaf key outside its separators in " + name);
        result_.entries.emplace_back(keys[i], values[i]);
      }
      return;
    }
    if (p[0] != 2) return problem("unknown page type in " + name);
    // n separators go with n + 1 children. For n = 2, checksums start at 8, child numbers at 56,
    // and the tables end at 80, or at 88 with separator offsets.
    uint64_t pos = 32 + 24 * n + (key_width_ ? 0 : 4 * n);
    if (pos > p.size()) return problem("branch tables beyond the page " + name);
    std::vector<std::string> keys;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t end = key_width_ ? pos + *key_width_ : u32_at(p, 32 + 24 * n + 4 * i);
      if (end < pos || end > p.size()) return problem("bad separator offset in " + name);
      keys.emplace_back(reinterpret_cast<const char*>(p.data() + pos), end - pos);
      pos = end;
    }
    check_sum(number, p, pos, expected);
    for (uint64_t i = 0; i < n; ++i) {
      if (i > 0 && compare_(keys[i - 1], keys[i]) >= 0) problem("separators out of order in " + name);
      if (!in_bounds(keys[i], lower, upper)) problem("separator outside its bounds in " + name);
    }
    for (uint64_t i = 0; i <= n; ++i) {
      Checksum sum = make_checksum(u64_at(p, 8 + 16 * i), u64_at(p, 16 + 16 * i));
      PageNumber child = PageNumber::from_packed(u64_at(p, 24 + 16 * n + 8 * i));
      // The outermost children inherit this page's own bounds; inner ones lie between neighbouring
      // separators.
      walk(child, sum, i == 0 ? lower : std::optional(keys[i - 1]), i == n ? upper : std::optional(keys[i]),
           depth + 1);
    }
  }

  MemoryPageStore& store_;
  std::optional<uint32_t> key_width_, value_width_;
  KeyCompare compare_;
  CheckedTree result_;
  std::optional<uint32_t> leaf_depth_;
  bool finalized_ = false;
};

}  // namespace kelb::testing
