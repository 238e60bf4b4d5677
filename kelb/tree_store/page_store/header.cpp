/*
 * Turns the database file header between its on-disk little-endian bytes and DatabaseHeader, and
 * settles what a parsed header means for a file of a given length. On load,
 * DatabaseHeader::from_bytes checks the fixed fields and parses both commit slots, reporting
 * checksum mismatches beside the header instead of failing on them. layout_from_file_length then
 * takes that result, corrects the region counts against the file and lets choose_slot pick the
 * primary slot. Until that second step has run, the region counts and the primary index are only
 * what the file claimed. to_bytes is the way back and writes a mismatched slot out unchanged.
 */
#include "kelb/tree_store/page_store/header.hpp"

#include <cstring>

#include <fmt/format.h>

#include "kelb/tree_store/page_store/xxh3.hpp"

namespace kelb {

namespace hl = header_layout;

namespace {

// Assembles the value byte by byte, so the result depends neither on the host's byte order nor on
// alignment: bytes 01 02 00 00 give 0x0201, which is 513. The caller must make sure that at + 3
// lies within the span.
uint32_t get_u32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint64_t get_u64(std::span<const uint8_t> b, size_t at) {
  uint64_t v = 0;
  // Runs from the highest byte down, so that each shift makes room for the next lower one and the
  // byte at `at` ends up lowest.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}
void put_u32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

DatabaseError corrupted(std::string message) { return StorageError::corrupted(std::move(message)); }

}  // namespace

DatabaseResult<CommitSlot::Parsed> CommitSlot::from_bytes(std::span<const uint8_t, COMMIT_SLOT_SIZE> bytes) {
  const uint8_t version = bytes[hl::VERSION];
  // The version is judged before the checksum, so a slot with another version byte ends the parse
  // with an error and is not reported as corrupted.
  if (version == 1 || version == 2) return std::unexpected(DatabaseError::UpgradeRequired{version});
  if (version != FILE_FORMAT_VERSION) {
    return std::unexpected(
        corrupted(fmt::format("Expected file format version <= {}, found {}", FILE_FORMAT_VERSION, version)));
  }
  Parsed out;
  // The checksum covers the slot's bytes 0 to 111, everything in front of the checksum itself.
  Checksum computed = xxh3_128(bytes.data(), hl::SLOT_CHECKSUM);
  Checksum stored = checksum_from_le_bytes(bytes.data() + hl::SLOT_CHECKSUM);
  if (computed != stored) {
    out.corrupted = true;
    std::array<uint8_t, COMMIT_SLOT_SIZE> raw;
    std::memcpy(raw.data(), bytes.data(), COMMIT_SLOT_SIZE);
    out.slot.preserved_raw = raw;
  }
  // The fields are decoded even after a mismatch, so the roots and transaction id of a corrupted
  // slot may hold anything. Look at the corrupted flag before relying on them.
  if (bytes[hl::USER_ROOT_PRESENT] != 0) {
    out.slot.user_root = BtreeHeader::from_bytes(bytes.subspan(hl::USER_ROOT, BtreeHeader::SERIALIZED_SIZE));
  }
  if (bytes[hl::SYSTEM_ROOT_PRESENT] != 0) {
    out.slot.system_root = BtreeHeader::from_bytes(bytes.subspan(hl::SYSTEM_ROOT, BtreeHeader::SERIALIZED_SIZE));
  }
  out.slot.transaction_id = get_u64(bytes, hl::TRANSACTION_ID);
  out.slot.version = FILE_FORMAT_VERSION;
  return out;
}

std::array<uint8_t, COMMIT_SLOT_SIZE> CommitSlot::to_bytes() const {
  // Preserved bytes win over the fields: while preserved_raw is set, changes to the roots or the
  // transaction id do not reach the file.
  if (preserved_raw) return *preserved_raw;
  std::array<uint8_t, COMMIT_SLOT_SIZE> out{};
  out[hl::VERSION] = FILE_FORMAT_VERSION;
  if (user_root) {
    out[hl::USER_ROOT_PRESENT] = 1;
    auto b = user_root->to_bytes();
    std::memcpy(out.data() + hl::USER_ROOT, b.data(), b.size());
  }
  if (system_root) {
    out[hl::SYSTEM_ROOT_PRESENT] = 1;
    auto b = system_root->to_bytes();
    std::memcpy(out.data() + hl::SYSTEM_ROOT, b.data(), b.size());
  }
  put_u64(out.data() + hl::TRANSACTION_ID, transaction_id);
  // Has to come last, since it hashes every byte written above, including the zeros left for
  // absent roots.
  checksum_to_le_bytes(xxh3_128(out.data(), hl::SLOT_CHECKSUM), out.data() + hl::SLOT_CHECKSUM);
  return out;
}

DatabaseHeader DatabaseHeader::new_for_layout(const DatabaseLayout& layout) {
  DatabaseHeader h;
  h.page_size_ = layout.page_size();
  h.region_header_pages_ = layout.header_pages();
  h.region_max_data_pages_ = layout.max_data_pages();
  h.full_regions_ = layout.full_region_count();
  h.trailing_data_pages_ = layout.trailing_data_pages();
  h.two_phase_commit_ = true;
  return h;
}

DatabaseResult<DatabaseHeader::Parsed> DatabaseHeader::from_bytes(std::span<const uint8_t> bytes,
                                                                   uint32_t expected_page_size) {
  // This check is what keeps every fixed offset below in range: the second slot ends at 192 + 128
  // = 320, exactly the header size.
  if (bytes.size() < DB_HEADER_SIZE) {
    return std::unexpected(corrupted(fmt::format("Header is {} bytes, expected {}", bytes.size(), DB_HEADER_SIZE)));
  }
  if (std::memcmp(bytes.data(), MAGICNUMBER.data(), MAGICNUMBER.size()) != 0) {
    return std::unexpected(corrupted("Invalid magic number"));
  }
  Parsed out;
  DatabaseHeader& h = out.header;
  const uint8_t flags = bytes[hl::FLAGS];
  h.primary_ = flags & hl::PRIMARY_BIT;
  h.recovery_required_ = (flags & hl::RECOVERY_REQUIRED) != 0;
  h.two_phase_commit_ = (flags & hl::TWO_PHASE_COMMIT) != 0;
  h.page_size_ = get_u32(bytes, hl::PAGE_SIZE);
  h.region_header_pages_ = get_u32(bytes, hl::REGION_HEADER_PAGES);
  h.region_max_data_pages_ = get_u32(bytes, hl::REGION_MAX_DATA_PAGES);
  h.full_regions_ = get_u32(bytes, hl::FULL_REGIONS);
  h.trailing_data_pages_ = get_u32(bytes, hl::TRAILING_DATA_PAGES);

  if (h.page_size_ != expected_page_size) {
    return std::unexpected(corrupted(
        fmt::format("Database page size {} does not match expected {}", h.page_size_, expected_page_size)));
  }
  if (h.region_max_data_pages_ < 1 || h.region_max_data_pages_ > MAX_PAGES_PER_REGION) {
    return std::unexpected(corrupted(fmt::format("Invalid region data page count: {}", h.region_max_data_pages_)));
  }
  if (h.region_header_pages_ > MAX_PAGES_PER_REGION) {
    return std::unexpected(corrupted(fmt::format("Invalid region header page count: {}", h.region_header_pages_)));
  }
  // With recovery required the two counts go unchecked, because layout_from_file_length replaces
  // them with counts derived from the file length.
  if (!h.recovery_required_) {
    if (h.trailing_data_pages_ > h.region_max_data_pages_) {
      return std::unexpected(corrupted(fmt::format("Trailing region data pages {} exceed region max {}",
                                                   h.trailing_data_pages_, h.region_max_data_pages_)));
    }
    // A partly filled last region counts as one more, so 2 full regions and 5 trailing pages make
    // 3. The sum is taken in 64 bits because a full count of UINT32_MAX plus one would wrap to 0.
    uint64_t regions = static_cast<uint64_t>(h.full_regions_) + (h.trailing_data_pages_ != 0 ? 1 : 0);
    if (regions < 1 || regions > MAX_REGIONS) {
      return std::unexpected(corrupted(fmt::format("Invalid region count: full_regions={}, trailing_data_pages={}",
                                                   h.full_regions_, h.trailing_data_pages_)));
    }
  }
  for (size_t i = 0; i < 2; ++i) {
    size_t at = i == 0 ? hl::SLOT0 : hl::SLOT1;
    auto slot = CommitSlot::from_bytes(bytes.subspan(at).first<COMMIT_SLOT_SIZE>());
    if (!slot) return std::unexpected(slot.error());
    h.slots_[i] = std::move(slot->slot);
    // The flags go by role, not by index: with the primary bit set, slot 1 fills
    // primary_corrupted.
    if (i == h.primary_) {
      out.primary_corrupted = slot->corrupted;
    } else {
      out.secondary_corrupted = slot->corrupted;
    }
  }
  return out;
}

std::array<uint8_t, DB_HEADER_SIZE> DatabaseHeader::to_bytes(bool with_magic) const {
  std::array<uint8_t, DB_HEADER_SIZE> out{};
  if (with_magic) std::memcpy(out.data(), MAGICNUMBER.data(), MAGICNUMBER.size());
  // primary_ is 0 or 1 and so lands in the primary bit as it is. Primary slot 1 with both other
  // flags set gives 1 | 2 | 4 = 7.
  out[hl::FLAGS] = static_cast<uint8_t>(primary_ | (recovery_required_ ? hl::RECOVERY_REQUIRED : 0) |
                                        (two_phase_commit_ ? hl::TWO_PHASE_COMMIT : 0));
  put_u32(out.data() + hl::PAGE_SIZE, page_size_);
  put_u32(out.data() + hl::REGION_HEADER_PAGES, region_header_pages_);
  put_u32(out.data() + hl::REGION_MAX_DATA_PAGES, region_max_data_pages_);
  put_u32(out.data() + hl::FULL_REGIONS, full_regions_);
  put_u32(out.data() + hl::TRAILING_DATA_PAGES, trailing_data_pages_);
  auto s0 = slots_[0].to_bytes();
  auto s1 = slots_[1].to_bytes();
  std::memcpy(out.data() + hl::SLOT0, s0.data(), s0.size());
  std::memcpy(out.data() + hl::SLOT1, s1.data(), s1.size());
  return out;
}

// Both arguments describe the roles as they were parsed. A swap here makes them stale, so they
// must not be used for a second call.
Result<bool> DatabaseHeader::choose_slot(bool primary_corrupted, bool secondary_corrupted) {
  // Under two-phase commit the primary stands alone: a newer secondary is not adopted, and a
  // corrupted primary is an error even if the secondary is intact.
  if (two_phase_commit_) {
    if (primary_corrupted) return std::unexpected(StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    return true;
  }
  if (primary_corrupted) {
    if (secondary_corrupted) return std::unexpected(StorageError::corrupted("Both commit slots are corrupted"));
    swap_primary_slot();
    return false;
  }
  // Without two-phase commit the newer intact slot wins: primary id 7 and secondary id 8 swap,
  // while equal ids leave the primary in place.
  if (!secondary_corrupted && secondary_slot().transaction_id > primary_slot().transaction_id) {
    swap_primary_slot();
    return false;
  }
  return true;
}

DatabaseLayout DatabaseHeader::layout() const {
  RegionLayout full{region_max_data_pages_, region_header_pages_, page_size_};
  std::optional<RegionLayout> trailing;
  if (trailing_data_pages_ != 0) trailing = RegionLayout{trailing_data_pages_, region_header_pages_, page_size_};
  return DatabaseLayout(full, full_regions_, trailing);
}

uint64_t DatabaseHeader::layout_length() const {
  using u128 = unsigned __int128;
  uint64_t regions = static_cast<uint64_t>(full_regions_) + (trailing_data_pages_ != 0 ? 1 : 0);
  if (regions == 0) return page_size_;
  u128 full_pages = static_cast<u128>(region_header_pages_) + region_max_data_pages_;
  u128 last_data = trailing_data_pages_ != 0 ? trailing_data_pages_ : region_max_data_pages_;
  // The leading 1 is the page in front of the first region. With 4096-byte pages, 1 header page,
  // 100 data pages at most, 2 full regions and 10 trailing pages, this is 1 + 2 * 101 + 1 + 10 =
  // 214 pages, or 876544 bytes. Unchecked counts can push the product past 64 bits, hence the
  // 128-bit arithmetic.
  u128 pages = 1 + static_cast<u128>(regions - 1) * full_pages + region_header_pages_ + last_data;
  u128 len = pages * page_size_;
  return len > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(len);
}

void DatabaseHeader::set_layout(const DatabaseLayout& layout) {
  // Only the two counts are copied below, so a layout of other geometry would leave the header
  // describing a different file.
  KELB_ASSERT(layout.max_data_pages() == region_max_data_pages_ && layout.header_pages() == region_header_pages_ &&
              layout.page_size() == page_size_);
  full_regions_ = layout.full_region_count();
  trailing_data_pages_ = layout.trailing_data_pages();
}

Result<ReconciledHeader> layout_from_file_length(DatabaseHeader::Parsed parsed, uint64_t file_len) {
  DatabaseHeader& h = parsed.header;
  if (h.recovery_required()) {
    // A power loss can tear the write that grew the file and leave a length that is no layout;
    // what a commit acknowledged lies below the last whole page, so the file is taken as the
    // largest layout it holds and the repair goes on from there.
    KELB_TRY(DatabaseLayout derived, DatabaseLayout::largest_within_file_length(
                                         h.page_size(), h.region_header_pages(), h.region_max_data_pages(), file_len));
    // Read before set_layout overwrites them, as the clean result compares them with the derived
    // counts.
    const uint32_t stored_full = h.full_region_count();
    const uint32_t stored_trailing = h.trailing_region_data_pages();
    h.set_layout(derived);
    KELB_TRY(bool stayed, h.choose_slot(parsed.primary_corrupted, parsed.secondary_corrupted));
    bool clean = derived.full_region_count() == stored_full && derived.trailing_data_pages() == stored_trailing &&
                 stayed;
    return ReconciledHeader{std::move(h), clean};
  }
  const uint64_t layout_len = h.layout_length();
  if (file_len < layout_len) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("File truncated below stored layout: file_len={}, layout_len={}", file_len, layout_len)));
  }
  // A longer file takes its counts from its length. layout_len keeps the stored length, so the
  // result is then not clean, whichever slot is chosen.
  if (file_len > layout_len) {
    KELB_TRY(DatabaseLayout derived, DatabaseLayout::from_file_length(h.page_size(), h.region_header_pages(),
                                                                      h.region_max_data_pages(), file_len));
    h.set_layout(derived);
  }
  KELB_TRY(bool stayed, h.choose_slot(parsed.primary_corrupted, parsed.secondary_corrupted));
  return ReconciledHeader{std::move(h), file_len == layout_len && stayed};
}

}  // namespace kelb
