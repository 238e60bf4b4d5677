// The engine's own trees (the table catalogue, the allocator state, the three page lists and the
// two savepoint trees) in the common page format, each with its key order and fixed widths; and
// the handle of a value reserved by `MutableBtree::insert_reserved`, through which its writer
// fills the record directly in its leaf page.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "kelb/tree_store/btree.hpp"

namespace kelb {

inline constexpr uint32_t ALLOCATOR_STATE_KEY_WIDTH = 5;
inline constexpr uint32_t PAGE_LIST_KEY_WIDTH = 16;
inline constexpr uint32_t SAVEPOINT_ID_WIDTH = 8;

// Table names to definitions: text keys, variable values.
TreeFormat table_tree_format();
// 5-byte tagged keys ordered by variant, then region; variable values.
TreeFormat allocator_state_tree_format();
// "data_pages_allocated", "data_pages_unreachable", "system_pages_unreachable": 16-byte
// (transaction id, pagination) keys in numeric order; variable page-list values.
TreeFormat page_list_tree_format();
// "persistent_savepoints": 8-byte savepoint ids in numeric order; variable records.
TreeFormat persistent_savepoints_tree_format();
// "next_savepoint_id": the empty key only, an 8-byte value.
TreeFormat next_savepoint_id_tree_format();
// The format of a system table by its name; none for any other name.
std::optional<TreeFormat> system_tree_format(std::string_view table_name);

// A value stored by `MutableBtree::insert_reserved`: the writable leaf that holds it, and where.
// Writing through `bytes()` changes the stored value; the tree's checksums of the path are
// already deferred, so nothing else needs recording. Release it before the next operation on
// the same tree, which may rewrite or move the leaf.
class ReservedValue {
 public:
  ReservedValue(MutablePage page, uint64_t offset, uint64_t length)
      : page_(std::move(page)), offset_(offset), length_(length) {}

  std::span<uint8_t> bytes() { return page_.bytes().subspan(offset_, length_); }
  std::span<const uint8_t> bytes() const { return std::as_const(page_).bytes().subspan(offset_, length_); }
  PageNumber page() const { return page_.number(); }
  uint64_t offset() const { return offset_; }
  uint64_t length() const { return length_; }
  // Hands the leaf's buffer back to the page store.
  void release() { page_.release(); }

 private:
  MutablePage page_;
  uint64_t offset_;
  uint64_t length_;
};

}  // namespace kelb
