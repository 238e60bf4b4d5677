/*
 * Builds the Corrupted errors that name an unreadable page, and compares a committed page's bytes
 * with its recorded checksum before a write copies them.
 */
#include "kelb/tree_store/page_damage.hpp"

#include <fmt/format.h>

#include "kelb/tree_store/btree.hpp"

namespace kelb {

StorageError page_shorter_than_header(PageNumber number) {
  return corrupted(fmt::format("Page {} is shorter than its header", page_number_text(number)));
}

StorageError branch_child_missing(PageNumber number, uint64_t index) {
  return corrupted(
      fmt::format("Branch page {} corrupted. Can't find child {}", page_number_text(number), index));
}

StorageError leaf_pair_missing(PageNumber number, uint64_t index) {
  return corrupted(fmt::format("Leaf page {} corrupted. Couldn't find offset for pair {}",
                               page_number_text(number), index));
}

Status check_page_before_copy(PageSource& pages, const ReadOnlyPage& page, Checksum recorded,
                              TreeWidths widths) {
  const PageNumber number = page.number();
  if (pages.uncommitted(number)) return {};
  Bytes bytes = page.bytes();
  // The empty test must come first because the type byte is read right after it. Settling the type
  // here also lets the choice below treat whatever is not a leaf as a branch.
  if (bytes.empty() || (bytes[0] != LEAF_PAGE && bytes[0] != BRANCH_PAGE)) {
    return std::unexpected(unknown_page_type(page));
  }
  // A page too damaged to be summed returns the checksum function's own error, so the mismatch
  // error below means that a sum was computed and differs.
  auto sum = bytes[0] == LEAF_PAGE ? leaf_checksum(bytes, number, widths) : branch_checksum(bytes, number, widths.key);
  if (!sum) return std::unexpected(sum.error());
  if (*sum != recorded) {
    return std::unexpected(corrupted(fmt::format(
        "Page {} corrupted. Its checksum differs from the one recorded for it", page_number_text(number))));
  }
  return {};
}

}  // namespace kelb
