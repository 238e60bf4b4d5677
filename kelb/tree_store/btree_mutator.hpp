// One insert into a copy-on-write tree: the recursive descent, the root step that installs
// the new root, and the size checks of the program's tables. Pages of earlier commits are never
// written: they are copied or rebuilt, after their checksum was checked, and queued as freed;
// pages of this transaction are edited in place when the change fits and nobody else holds
// their memory.
#pragma once

#include <optional>
#include <vector>

#include "kelb/tree_store/btree.hpp"
#include "kelb/tree_store/btree_delete.hpp"

namespace kelb {

// Program tables: a value, or a key, of at most 3 GiB, both together at most 3.75 GiB.
inline constexpr uint64_t MAX_VALUE_LENGTH = 0xC0000000ull;
inline constexpr uint64_t MAX_KEY_LENGTH = 0xC0000000ull;
inline constexpr uint64_t MAX_PAIR_LENGTH = 0xF0000000ull;

// ValueTooLarge with the offending length: the value's, else the key's, else the sum.
Status check_program_table_sizes(uint64_t key_length, uint64_t value_length);

// Whether an insert that must split a leaf, and whose split would leave the new pair alone on
// one side, gives the pair a leaf of its own and leaves the full leaf as it is rather than
// rebuilding it (on unless turned off). It does so only where the leaf's run is the size a
// rebuild would give it, so both ways give trees of the same pages' contents and run sizes, only
// at other page numbers; tests turn it off to compare both ways.
void set_edge_placement(bool on);
bool edge_placement_enabled();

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

  // An insert whose leaf step changes the leaf in place records that leaf and its key range in
  // `kept` (its root and count left to the caller); other inserts leave it alone.
  void keep_leaf_in(KeptLeaf* kept) { kept_ = kept; }
  // The insert into `leaf`, a leaf of this transaction that the caller knows holds the key's
  // place, done in place as the leaf step would do it; none when the leaf step would do anything
  // else (nothing is changed then, and the full insert does it).
  std::optional<InsertOutcome> insert_in_place(PageNumber leaf, Bytes key, Bytes value);

  // Root step: descends, installs the new root and entry count, then releases the pages the
  // descent stopped using. On failure the root record is left as it was and nothing is
  // released: the tree it names stays whole.
  Result<InsertOutcome> insert_body(Bytes key, Bytes value);
  // The step for one subtree; `page` is taken over and released before returning.
  Result<InsertOutcome> insert_helper(ReadOnlyPage page, Checksum recorded, Bytes key,
                                             Bytes value, bool on_right_edge, uint32_t depth);

  // ---- delete (btree_delete.cpp) ----
  // Root step of a removal: descends, installs the new root record and entry count, and
  // answers the removed value (none when the key is absent; nothing changed then). On failure
  // the root record is left as it was.
  Result<std::optional<AccessGuard>> remove_body(Bytes key);
  // The delete step for the subtree at `page` (`depth` levels below the root), whose parent
  // records `recorded` for it; `page` is taken over and released before returning.
  Result<DeleteStep> delete_helper(ReadOnlyPage page, Checksum recorded, Bytes key, uint32_t depth);
  // Repairs `branch` (recorded with `recorded` by its parent) after its child `child_index`
  // reported `child`, and answers the branch's own outcome. Takes over the handle and the outcome.
  Result<DeleteOutcome> merge_branch(ReadOnlyPage branch, Checksum recorded, uint32_t child_index,
                                     DeleteOutcome child);
  // Turns the outcome of the root's subtree into the new root record with `new_length`
  // entries, then releases the pages the descent stopped using. On failure the root record is
  // left as it was and nothing is released: the tree it names stays whole.
  Status set_root_after_removal(DeleteOutcome outcome, uint64_t new_length);

 private:
  template <class Cmp>
  Result<InsertOutcome> leaf_step(ReadOnlyPage page, Checksum recorded, Bytes key,
                                         Bytes value, bool on_right_edge, const Cmp& cmp);
  template <class Cmp>
  Result<InsertOutcome> branch_step(ReadOnlyPage page, Checksum recorded, Bytes key,
                                           Bytes value, bool on_right_edge, uint32_t depth,
                                           const Cmp& cmp);
  // The leaf step's in-place change of `writable`, an exclusive leaf of this transaction.
  InsertOutcome edit_leaf(MutablePage& writable, bool found, uint32_t at, Bytes key, Bytes value,
                          std::optional<AccessGuard> previous);
  void keep_leaf(PageNumber leaf);
  Result<std::pair<MutablePage, InsertedValue>> build_single(Bytes key, Bytes value);
  // Whether `view` with the new pair at `at`, its first or last place, must split, and its split
  // puts the new pair alone on its side.
  Result<bool> split_leaves_alone(const LeafPageView& view, PageNumber number, Bytes key, Bytes value,
                                  uint32_t at);
  // Whether the leaf's run is the one a builder would take for its bytes.
  bool run_fits_leaf(const LeafPageView& view, PageNumber number) const;
  Bytes separator(Bytes smaller, Bytes larger) const;
  template <class Cmp>
  Result<DeleteStep> delete_step(ReadOnlyPage page, Checksum recorded, Bytes key, uint32_t depth,
                                 const Cmp& cmp);
  template <class Cmp>
  Result<DeleteStep> delete_from_leaf(ReadOnlyPage page, Checksum recorded, Bytes key, const Cmp& cmp);
  Result<DeleteOutcome> merge_underfull_leaf(ReadOnlyPage branch, Checksum recorded, uint32_t child_index,
                                             DeleteOutcome child);
  Result<DeleteOutcome> merge_underfull_branch(ReadOnlyPage branch, Checksum recorded, uint32_t child_index,
                                               DeleteOutcome child);
  Status install_root(DeleteOutcome outcome, uint64_t new_length);
  // Inserts and removals give the pages their descent stopped using back only once the new
  // root is installed, so a failure half-way leaves every page the old root names allocated
  // and unchanged in number. A failed operation drops the list unreleased.
  void release_later(PageNumber page) { released_later_.push_back(page); }
  // Takes the deferred list, sorted; Corrupted when a page is on it twice.
  Result<std::vector<PageNumber>> take_released_later();
  void release_all(const std::vector<PageNumber>& pages);
  // Stops using a page: freed at once when this transaction wrote it, else queued.
  void release(PageNumber page) { pages_.free_if_uncommitted(page, freed_); }

  std::optional<BtreeHeader>& root_;
  PageSource& pages_;
  std::vector<PageNumber>& freed_;
  const TreeFormat& format_;
  std::vector<PageNumber> released_later_;
  KeptLeaf* kept_ = nullptr;
  // The key range of the subtree the descent is in, as the separators passed give it: pointers
  // into branch pages the descent holds.
  std::optional<Bytes> low_;
  std::optional<Bytes> high_;
};

}  // namespace kelb
