// The allocator state as stored in the database file: the records of the system table
// `allocator_state` (one per region allocator, one for the region index, one naming the commit
// the state belongs to), the narrow view of that table the page store needs, and the steps that
// read, check and write the records. Writing the table allocates and frees pages, and so changes
// the state being written: the state is stored as placeholders of the right sizes first and then
// overwritten in place, which allocates nothing.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kelb/error.hpp"
#include "kelb/tree_store/page_store/buddy_allocator.hpp"
#include "kelb/tree_store/page_store/region_allocators.hpp"

namespace kelb {

class AccessGuard;

// The 5-byte key of an allocator_state record: a tag byte, then a u32 little-endian field that
// holds the region number of a region record and is zero otherwise. Keys order as: the legacy
// key first (tags 0, 1 and 2 of an earlier format decode to it and compare equal), then region
// records by region number as an integer, then the tracker record, then the transaction record.
struct AllocatorStateKey {
  enum class Kind : uint8_t { Legacy = 0, Region = 3, Tracker = 4, TransactionId = 5 };
  Kind kind = Kind::Region;
  uint32_t region = 0;

  static constexpr size_t SERIALIZED_SIZE = 5;

  static AllocatorStateKey legacy() { return {Kind::Legacy, 0}; }
  static AllocatorStateKey of_region(uint32_t r) { return {Kind::Region, r}; }
  static AllocatorStateKey tracker() { return {Kind::Tracker, 0}; }
  static AllocatorStateKey transaction_id() { return {Kind::TransactionId, 0}; }

  // The legacy key is written with tag 0; only a region key carries a number.
  std::array<uint8_t, 5> to_bytes() const;
  // Tags 0-2 give the legacy key and tags 4 and 5 their key whatever bytes follow the tag; a
  // region key must be exactly five bytes. An empty key or a tag above 5 is malformed.
  static DecodeResult<AllocatorStateKey> from_bytes(std::span<const uint8_t> bytes);
  // The key held by a tree guard; Corrupted for bytes only a damaged page can hold.
  static Result<AllocatorStateKey> from_guard(const AccessGuard& guard);
  // The table's order over stored key bytes (see above). Keys a valid table never holds (empty,
  // a tag above 5, a region key of another length) still get a deterministic place, so that the
  // order stays total on a damaged page: malformed tags after every valid key, then the empty
  // key; region keys of another length among the region keys in byte order.
  static int compare(std::span<const uint8_t> a, std::span<const uint8_t> b);

  std::strong_ordering operator<=>(const AllocatorStateKey& other) const;
  bool operator==(const AllocatorStateKey& other) const { return (*this <=> other) == 0; }
};

// The same order as AllocatorStateKey::compare (kept for the page store's callers).
inline int compare_allocator_state_keys(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return AllocatorStateKey::compare(a, b);
}

struct AllocatorStateEntry {
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;
};

// Steps through the entries of the table in key order.
class AllocatorStateCursor {
 public:
  virtual ~AllocatorStateCursor() = default;
  // The next entry, nothing at the end, or the storage error of a page read.
  virtual Result<std::optional<AllocatorStateEntry>> next() = 0;
};

// A read-only view of the allocator_state table.
class AllocatorStateTree {
 public:
  virtual ~AllocatorStateTree() = default;
  // The value of a key, nothing when it is absent or the table is empty.
  virtual Result<std::optional<std::vector<uint8_t>>> get(const AllocatorStateKey& key) = 0;
  // Every entry of the table in key order.
  virtual Result<std::unique_ptr<AllocatorStateCursor>> scan() = 0;
};

// The allocator_state table of the committing write transaction.
class MutableAllocatorStateTree : public AllocatorStateTree {
 public:
  // Inserts or replaces a value; may allocate and free pages through the transaction.
  virtual Status insert(const AllocatorStateKey& key, std::span<const uint8_t> value) = 0;
  // Overwrites an existing value with bytes no longer than it, allocating and freeing nothing.
  virtual Status insert_inplace(const AllocatorStateKey& key, std::span<const uint8_t> value) = 0;
};

// The allocators and region index read back from the table, not yet fitted to a layout
// (RegionAllocators::from_stored does that).
struct StoredAllocatorState {
  std::vector<BuddyAllocator> regions;
  RegionOrderIndex index;
};

// True when the table holds the state of commit `latest_transaction_id`.
Result<bool> allocator_state_is_valid(AllocatorStateTree& tree, uint64_t latest_transaction_id);

// Reads every record of the table; a missing region or index record, an unknown key or a
// malformed value is Corrupted.
Result<StoredAllocatorState> read_allocator_state(AllocatorStateTree& tree);

// The stored sizes of a state, learnt under the state lock before the placeholders are written.
struct AllocatorStateSizes {
  std::vector<size_t> regions;
  size_t index = 0;
};
AllocatorStateSizes measure_allocator_state(const RegionAllocators& state);

// Step one of storing: a zero-filled record of each measured size, and the transaction record.
// Gives the number of region records written.
Result<uint32_t> write_allocator_state_placeholders(MutableAllocatorStateTree& tree, const AllocatorStateSizes& sizes,
                                                    uint64_t transaction_id);

// Step two, under the state lock: overwrites the placeholders with the state as it is now.
// False when the state no longer fits them (a region was added or a stored form grew); the
// caller then empties the table and starts again from step one.
Result<bool> write_allocator_state_in_place(MutableAllocatorStateTree& tree, const RegionAllocators& state,
                                            uint32_t region_records);

}  // namespace kelb
