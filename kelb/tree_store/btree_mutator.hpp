// One insert into a copy-on-write tree: the recursive descent, the root step that installs
// the new root, and the size checks of the program's tables. Pages of earlier commits are never
// written: they are copied or rebuilt and queued as freed; pages of this transaction are edited
// in place when the change fits and nobody else holds their memory.
#pragma once

#include <optional>
#include <vector>

#include "kelb/tree_store/btree.hpp"

namespace kelb {

// Program tables: a value, or a key, of at most 3 GiB, both together at most 3.75 GiB.
inline constexpr uint64_t MAX_VALUE_LENGTH = 0xC0000000ull;
inline constexpr uint64_t MAX_KEY_LENGTH = 0xC0000000ull;
inline constexpr uint64_t MAX_PAIR_LENGTH = 0xF0000000ull;

// ValueTooLarge with the offending length: the value's, else the key's, else the sum.
Status check_program_table_sizes(uint64_t key_length, uint64_t value_length);

struct Sibling {
  std::vector<uint8_t> separator;
  PageNumber page;
  Checksum checksum;
};

// Where the inserted value now lies.
struct InsertedValue {
  PageNumber page{};
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct InsertOutcome {
  PageNumber root{};
  Checksum root_checksum{};
  std::optional<Sibling> sibling;
  InsertedValue inserted_value;
  std::optional<AccessGuard> previous_value;
};

// State of one insert descent over one tree.
class BtreeMutator {
 public:
  BtreeMutator(std::optional<BtreeHeader>& root, PageSource& pages,
               std::vector<PageNumber>& freed, const TreeFormat& format)
      : root_(root), pages_(pages), freed_(freed), format_(format) {}

  // Root step: descends, installs the new root and entry count. On failure the root record is
  // left as it was.
  Result<InsertOutcome> insert_body(Bytes key, Bytes value);
  // The step for one subtree; `page` is taken over and released before returning.
  Result<InsertOutcome> insert_helper(ReadOnlyPage page, Checksum recorded, Bytes key,
                                             Bytes value, bool on_right_edge, uint32_t depth);

 private:
  template <class Cmp>
  Result<InsertOutcome> leaf_step(ReadOnlyPage page, Checksum recorded, Bytes key,
                                         Bytes value, bool on_right_edge, const Cmp& cmp);
  template <class Cmp>
  Result<InsertOutcome> branch_step(ReadOnlyPage page, Checksum recorded, Bytes key,
                                           Bytes value, bool on_right_edge, uint32_t depth,
                                           const Cmp& cmp);
  Result<std::pair<MutablePage, InsertedValue>> build_single(Bytes key, Bytes value);
  Bytes separator(Bytes smaller, Bytes larger) const;
  // Stops using a page: freed at once when this transaction wrote it, else queued.
  void release(PageNumber page) { pages_.free_if_uncommitted(page, freed_); }

  std::optional<BtreeHeader>& root_;
  PageSource& pages_;
  std::vector<PageNumber>& freed_;
  const TreeFormat& format_;
};

}  // namespace kelb
