// The only writers of tree pages. Builders collect the content of a new leaf or branch and
// write it into freshly allocated pages, splitting it over two when it does not fit one;
// editors change a page of the current write transaction in place and leave exactly the bytes
// a builder would have written for the same content.
#pragma once

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "kelb/tree_store/btree_base.hpp"

namespace kelb {

// Separator between adjacent text keys s < l: l cut one byte past the common prefix (never
// inside a UTF-8 character) when that is shorter than both, else s. Every key <= s is <= it,
// l is > it.
Bytes choose_separator(Bytes s, Bytes l);

// Largest page content the builders write: offsets are u32, and a run has at most 2^20 pages.
uint64_t max_page_content(uint32_t page_size);

struct LeafSplit {
  MutablePage left;
  std::vector<uint8_t> separator;
  MutablePage right;
  uint32_t left_count = 0;
};

class LeafPageBuilder {
 public:
  LeafPageBuilder(PageSource& pages, size_t capacity, TreeWidths widths);

  // Key and value bytes are borrowed: they must outlive the build.
  void push(Bytes key, Bytes value);
  // Pushes every entry of the leaf but the listed ones (ascending). Corrupted when an entry
  // cannot be read from the page.
  Status push_all_except(const LeafPageView& view, std::span<const uint32_t> skip,
                                PageNumber number);
  bool should_split(uint32_t page_size) const;
  size_t len() const { return pairs_.size(); }
  uint64_t content_size() const { return size_of(0, pairs_.size()); }

  Result<MutablePage> build() &&;
  // The number of pairs build_split puts on the left (at least two pairs held).
  size_t split_point() const;
  // `text_keys` selects the shortest separator; other key types take the left's last key.
  Result<LeafSplit> build_split(bool text_keys) &&;

 private:
  uint64_t size_of(size_t a, size_t b) const;
  size_t one_page_sides_split(size_t c, size_t lo) const;
  Result<MutablePage> write(size_t a, size_t b);

  PageSource& pages_;
  TreeWidths widths_;
  std::vector<std::pair<Bytes, Bytes>> pairs_;
  uint64_t key_bytes_ = 0;
  uint64_t value_bytes_ = 0;
};

struct BranchSplit {
  MutablePage left;
  std::vector<uint8_t> separator;
  MutablePage right;
};

struct BranchRebuild {
  enum class Kind { Balanced, UnderfullBranch, CollapsedBranch } kind;
  // Balanced: the new page; CollapsedBranch: the only child.
  PageNumber page{};
  Checksum checksum{};
  // UnderfullBranch: the content as collected.
  std::vector<std::pair<PageNumber, Checksum>> children;
  std::vector<std::vector<uint8_t>> keys;
};

class BranchPageBuilder {
 public:
  BranchPageBuilder(PageSource& pages, size_t capacity, std::optional<uint32_t> key_width);

  void push_child(PageNumber page, Checksum checksum);
  // Borrowed: the bytes must outlive the build.
  void push_key(Bytes key);
  void push_key_owned(std::vector<uint8_t> key);
  // All children and keys of a branch, in order. Corrupted when one cannot be read.
  Status push_all(const BranchPageView& view, PageNumber number);
  bool should_split(uint32_t page_size) const;
  size_t num_keys() const { return keys_.size(); }
  uint64_t content_size() const { return size_of(keys_.size(), key_bytes_); }

  Result<MutablePage> build() &&;
  Result<BranchSplit> build_split() &&;
  Result<BranchRebuild> rebuild(uint32_t page_size) &&;

 private:
  uint64_t size_of(uint64_t keys, uint64_t key_bytes) const;
  Result<MutablePage> write(size_t first_key, size_t count);
  // Header fields and content of keys [first_key, first_key + count) into `mem`, whose first 8
  // bytes are zero and which holds the content.
  void write_into(std::span<uint8_t> mem, size_t first_key, size_t count) const;

  PageSource& pages_;
  std::optional<uint32_t> key_width_;
  std::vector<std::pair<PageNumber, Checksum>> children_;
  std::vector<Bytes> keys_;
  std::deque<std::vector<uint8_t>> owned_;
  uint64_t key_bytes_ = 0;
};

// In-place changes to a leaf of the current write transaction, held exclusively.
class LeafPageEditor {
 public:
  LeafPageEditor(std::span<uint8_t> page, TreeWidths widths);

  static bool insert_fits(Bytes page, PageNumber number, uint32_t position, TreeWidths widths,
                          uint64_t key_len, uint64_t value_len);
  static bool set_value_fits(Bytes page, uint32_t index, TreeWidths widths, uint64_t value_len);

  void insert(uint32_t position, Bytes key, Bytes value);
  void set_value(uint32_t index, Bytes value);
  void remove(uint32_t index);
  void shift_offset(uint32_t index, int64_t delta);

 private:
  uint32_t count() const { return load_u16(page_.data() + 2); }
  EntryRanges ranges(uint32_t i) const;
  uint64_t used() const;
  void move(uint64_t begin, uint64_t end, uint64_t to);
  // Zeroes [begin, end): bytes that stop being content become padding, which is zero.
  void clear(uint64_t begin, uint64_t end);

  std::span<uint8_t> page_;
  TreeWidths widths_;
};

class BranchPageEditor {
 public:
  explicit BranchPageEditor(std::span<uint8_t> page);
  void set_child(uint32_t index, PageNumber page, Checksum checksum);
  // A split child: `left` takes the place of child `index`, and `key` with `right` follow it.
  // Moves the content up in place and leaves the bytes a builder writes for the grown content.
  // False, with nothing changed, when the grown branch would not fit the page memory or a
  // builder would split it at `page_size`.
  bool insert_split_child(uint32_t index, PageNumber left, Checksum left_checksum, Bytes key, PageNumber right,
                          Checksum right_checksum, std::optional<uint32_t> key_width, uint32_t page_size);

 private:
  std::span<uint8_t> page_;
};

}  // namespace kelb
