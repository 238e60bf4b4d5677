/*
 * Keeps the page allocators' state as records of a tree: one per region, one for the region index
 * and one with a transaction id. Saving takes two steps in a fixed order: save_allocator_state
 * inserts zero-filled records of the measured sizes, then try_save_allocator_state_in_place
 * overwrites them with the real bytes. Loading decodes the records in key order and swaps the
 * result into the page manager's state, which the PageManager methods here reach under its lock.
 * Whether stored records are current is a separate question, answered by comparing their
 * transaction id with the latest one.
 */
#include "kelb/tree_store/page_store/allocator_state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kelb/tree_store/btree_base.hpp"
#include "kelb/tree_store/page_store/page_manager.hpp"

namespace kelb {

namespace {

std::unexpected<StorageError> corrupt(std::string message) {
  return std::unexpected(StorageError::corrupted(std::move(message)));
}

std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

// The kind's byte comes first, then the region number with its lowest byte first: region 258 ends
// in 2, 1, 0, 0. Other kinds carry four zero bytes, so a leftover region number cannot change
// their key.
std::array<uint8_t, 5> AllocatorStateKey::to_bytes() const {
  uint32_t r = kind == Kind::Region ? region : 0;
  return {static_cast<uint8_t>(kind), static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8),
          static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 24)};
}

// Tags 0 to 2 all decode to the one legacy key, so their tag and further bytes are not kept. Only
// a region key has its length checked, since only there are the bytes after the tag read.
DecodeResult<AllocatorStateKey> AllocatorStateKey::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return decode_error("empty key");
  switch (bytes[0]) {
    case 0:
    case 1:
    case 2:
      return legacy();
    case 3:
      if (bytes.size() != SERIALIZED_SIZE) return decode_error(fmt::format("region key of {} bytes", bytes.size()));
      return of_region(load_u32(bytes, 1));
    case 4:
      return tracker();
    case 5:
      return transaction_id();
    default:
      return decode_error(fmt::format("unknown key {}", hex(bytes)));
  }
}

Result<AllocatorStateKey> AllocatorStateKey::from_guard(const AccessGuard& guard) {
  DecodeResult<AllocatorStateKey> key = from_bytes(guard.value());
  if (!key) return corrupt(fmt::format("Malformed allocator state key: {}", key.error()));
  return *key;
}

namespace {

// Rank of a stored key: legacy 0, region 1, tracker 2, transaction 3, malformed tag 4, empty 5.
int allocator_key_rank(std::span<const uint8_t> k) {
  if (k.empty()) return 5;
  if (k[0] <= 2) return 0;
  // Only tags 3, 4 and 5 get this far and become ranks 1, 2 and 3; the lower tags were answered
  // above.
  if (k[0] <= 5) return k[0] - 2;
  return 4;
}

int sign(std::strong_ordering c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

}  // namespace

// Orders keys by rank first, which puts legacy records before regions, and regions before the
// index and the transaction id. read_allocator_state relies on the region keys coming in ascending
// number.
int AllocatorStateKey::compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  int ra = allocator_key_rank(a);
  int rb = allocator_key_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  // Region numbers are compared as integers because their bytes are stored lowest first: region
  // 256 (0, 1, 0, 0) would sort before region 1 (1, 0, 0, 0) byte by byte.
  if (ra == 1 && a.size() == SERIALIZED_SIZE && b.size() == SERIALIZED_SIZE) {
    return sign(load_u32(a, 1) <=> load_u32(b, 1));
  }
  // For these ranks the kind alone is the identity: bytes after the tag are ignored, and legacy
  // tags 0, 1 and 2 compare equal.
  if (ra == 0 || ra == 2 || ra == 3) return 0;
  return sign(std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end()));
}

// Goes through the encoded form so that keys in memory sort by the same rule as stored ones.
std::strong_ordering AllocatorStateKey::operator<=>(const AllocatorStateKey& other) const {
  auto a = to_bytes();
  auto b = other.to_bytes();
  int c = compare(a, b);
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// A missing id record or another transaction's id answers false, for instance a stored 41 when the
// latest is 42. Only a record of the wrong length is treated as corruption.
Result<bool> allocator_state_is_valid(AllocatorStateTree& tree, uint64_t latest_transaction_id) {
  KELB_TRY(std::optional<std::vector<uint8_t>> value, tree.get(AllocatorStateKey::transaction_id()));
  if (!value) return false;
  if (value->size() != 8) {
    return corrupt(fmt::format("allocator state transaction record has {} bytes", value->size()));
  }
  return load_u64(*value, 0) == latest_transaction_id;
}

Result<StoredAllocatorState> read_allocator_state(AllocatorStateTree& tree) {
  KELB_TRY(std::unique_ptr<AllocatorStateCursor> cursor, tree.scan());
  std::vector<BuddyAllocator> regions;
  std::optional<RegionOrderIndex> index;
  while (true) {
    KELB_TRY(std::optional<AllocatorStateEntry> entry, cursor->next());
    if (!entry) break;
    DecodeResult<AllocatorStateKey> key = AllocatorStateKey::from_bytes(entry->key);
    if (!key) return corrupt(fmt::format("allocator state has a malformed record: {}", key.error()));
    switch (key->kind) {
      case AllocatorStateKey::Kind::Region: {
        // The next region must be the one whose number equals the count read so far. With records
        // 0, 1 and 3, the third arrives while the count is 2, and the error names region 2. A
        // repeated region fails the same test.
        if (key->region != regions.size()) {
          return corrupt(fmt::format("allocator state has no record for region {}", regions.size()));
        }
        DecodeResult<BuddyAllocator> a = BuddyAllocator::from_bytes(entry->value);
        if (!a) return corrupt(fmt::format("allocator state of region {} is malformed: {}", key->region, a.error()));
        regions.push_back(std::move(*a));
        break;
      }
      case AllocatorStateKey::Kind::Legacy:
        // Written only by an earlier file format; this state never uses it.
        break;
      case AllocatorStateKey::Kind::Tracker: {
        DecodeResult<RegionOrderIndex> i = RegionOrderIndex::from_bytes(entry->value);
        if (!i) return corrupt(fmt::format("allocator state region index is malformed: {}", i.error()));
        index = std::move(*i);
        break;
      }
      case AllocatorStateKey::Kind::TransactionId:
        // Only the length is checked here; the id is compared in allocator_state_is_valid, which a
        // caller has to ask separately.
        if (entry->value.size() != 8) {
          return corrupt(fmt::format("allocator state transaction record has {} bytes", entry->value.size()));
        }
        break;
    }
  }
  // The index is the one record that must be present, so an empty tree ends here as Corrupted.
  if (!index) return corrupt("allocator state has no region index record");
  return StoredAllocatorState{std::move(regions), std::move(*index)};
}

// Position in `regions` is the region number; the placeholder writer derives its keys from it.
AllocatorStateSizes measure_allocator_state(const RegionAllocators& state) {
  AllocatorStateSizes sizes;
  sizes.regions.reserve(state.region_count());
  for (uint32_t r = 0; r < state.region_count(); ++r) sizes.regions.push_back(state.region(r).stored_size());
  sizes.index = state.index().stored_size();
  return sizes;
}

// Reserves room with zeros of the measured sizes. The answer is the number of region records,
// which the in-place step takes as `region_records` to notice a changed region count.
Result<uint32_t> write_allocator_state_placeholders(MutableAllocatorStateTree& tree, const AllocatorStateSizes& sizes,
                                                    uint64_t transaction_id) {
  std::vector<uint8_t> zeros;
  for (size_t r = 0; r < sizes.regions.size(); ++r) {
    zeros.assign(sizes.regions[r], 0);
    KELB_TRY_VOID(tree.insert(AllocatorStateKey::of_region(static_cast<uint32_t>(r)), zeros));
  }
  zeros.assign(sizes.index, 0);
  KELB_TRY_VOID(tree.insert(AllocatorStateKey::tracker(), zeros));
  // Unlike the others, this record gets its final value now; the in-place step does not touch it.
  std::vector<uint8_t> id;
  put_u64(id, transaction_id);
  KELB_TRY_VOID(tree.insert(AllocatorStateKey::transaction_id(), id));
  return static_cast<uint32_t>(sizes.regions.size());
}

// False means that the region count changed or a record became too small. It can come after some
// records were already overwritten, so only true says that the region and index records all hold
// the new state.
Result<bool> write_allocator_state_in_place(MutableAllocatorStateTree& tree, const RegionAllocators& state,
                                            uint32_t region_records) {
  if (state.region_count() != region_records) return false;
  auto overwrite = [&](const AllocatorStateKey& key, const std::vector<uint8_t>& bytes) -> Result<bool> {
    KELB_TRY(std::optional<std::vector<uint8_t>> stored, tree.get(key));
    // The placeholders must have been inserted first: a missing record breaks this function's
    // precondition and is not reported as a damaged file.
    KELB_ASSERT(stored.has_value());
    // A record may be longer than the new bytes but not shorter: 100 stored bytes take 90, while
    // 110 answer false.
    if (stored->size() < bytes.size()) return false;
    KELB_TRY_VOID(tree.insert_inplace(key, bytes));
    return true;
  };
  for (uint32_t r = 0; r < region_records; ++r) {
    KELB_TRY(bool done, overwrite(AllocatorStateKey::of_region(r), state.region(r).to_bytes()));
    if (!done) return false;
  }
  return overwrite(AllocatorStateKey::tracker(), state.index().to_bytes());
}

// ---- PageManager: the allocator state ----

Status PageManager::restore_layout(const DatabaseLayout& layout) {
  auto state = lock_state_checked();
  // Only ever shortens: a layout as long as the current one, or longer, changes nothing.
  if (layout.len() >= state_.header.layout().len()) return {};
  // The storage is resized first, so a failure returns with the allocators and the header still
  // describing the old length.
  KELB_TRY_VOID(storage_->resize(layout.len()));
  loaded_allocators().resize(layout);
  state_.header.set_layout(layout);
  return {};
}

uint64_t PageManager::count_free_pages() {
  auto state = lock_state_checked();
  return loaded_allocators().count_free_pages();
}

uint64_t PageManager::count_allocated_pages() {
  auto state = lock_state_checked();
  return loaded_allocators().count_allocated_pages();
}

Status PageManager::mark_page_allocated(PageNumber page) {
  // An order out of range is refused as corruption before the allocators are asked to use it.
  if (page.page_order > MAX_MAX_PAGE_ORDER) {
    return corrupt(fmt::format("Page {} has order greater than the maximum of {}", page.to_string(),
                               MAX_MAX_PAGE_ORDER));
  }
  // Takes the mutex directly so that a poisoned lock comes back as an error value to the caller.
  auto state = state_mutex_.lock();
  if (state_mutex_.is_poisoned()) return std::unexpected(StorageError::lock_poisoned());
  return loaded_allocators().mark_page_allocated(page);
}

// Discards whatever state was held, an invalidated one included, and builds allocators from the
// header's layout alone; pages marked earlier are not carried over.
void PageManager::reset_allocator_state() {
  auto state = lock_state_checked();
  state_.allocators.allocators = RegionAllocators::for_layout(state_.header.layout());
  state_.allocators.kind = AllocatorState::Kind::Loaded;
}

void PageManager::init_empty_allocator_state() {
  // The reset takes and drops the state lock itself, so it has to run before the lock is taken
  // here.
  reset_allocator_state();
  auto state = lock_state_checked();
  state_.header.set_recovery_required(false);
}

Result<bool> PageManager::is_valid_allocator_state(AllocatorStateTree& tree) {
  KELB_TRY(TransactionId latest, latest_transaction_id());
  return allocator_state_is_valid(tree, latest);
}

// Does not look at the transaction id, so is_valid_allocator_state has to be asked beforehand.
// Records are decoded before the lock is taken, and the state is replaced only after from_stored
// succeeds: a failure leaves the old allocators and the recovery flag as they were.
Status PageManager::load_allocator_state(AllocatorStateTree& tree) {
  KELB_TRY(StoredAllocatorState stored, read_allocator_state(tree));
  auto state = lock_state_checked();
  KELB_TRY(RegionAllocators allocators, RegionAllocators::from_stored(std::move(stored.regions),
                                                                     std::move(stored.index), state_.header.layout()));
  state_.allocators.allocators = std::move(allocators);
  state_.allocators.kind = AllocatorState::Kind::Loaded;
  state_.header.set_recovery_required(false);
  return {};
}

Result<uint32_t> PageManager::save_allocator_state(MutableAllocatorStateTree& tree, TransactionId id) {
  AllocatorStateSizes sizes;
  {
    // The lock covers only the measuring; the inserts run without it. The allocators may therefore
    // change before the in-place step, which checks the region count and sizes again.
    auto state = lock_state_checked();
    sizes = measure_allocator_state(loaded_allocators());
  }
  return write_allocator_state_placeholders(tree, sizes, id);
}

Result<bool> PageManager::try_save_allocator_state_in_place(MutableAllocatorStateTree& tree,
                                                            uint32_t region_records) {
  // Held through the whole write, so that the region records and the index are taken from one
  // state.
  auto state = lock_state_checked();
  return write_allocator_state_in_place(tree, loaded_allocators(), region_records);
}

// Drops the allocators and records that this was deliberate; a later reset or load makes the state
// Loaded again.
void PageManager::invalidate_allocator_state() {
  auto state = lock_state_checked();
  state_.allocators.allocators.reset();
  state_.allocators.kind = AllocatorState::Kind::Invalidated;
}

bool PageManager::allocator_state_invalidated() {
  auto state = lock_state_checked();
  return state_.allocators.kind == AllocatorState::Kind::Invalidated;
}

Fingerprint PageManager::allocator_state_hash() {
  auto state = lock_state_checked();
  return loaded_allocators().hash();
}

}  // namespace kelb
