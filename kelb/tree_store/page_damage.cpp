#include "kelb/tree_store/page_damage.hpp"

#include <fmt/format.h>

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

}  // namespace kelb
