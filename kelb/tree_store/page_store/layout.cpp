/*
 * Converts between byte counts, file lengths and region layouts, and between page numbers and
 * their 8-byte form. One path rounds a wanted capacity up to a layout. The other divides a file
 * length into regions, rebuilds the length from the result and accepts it only when the two agree.
 * The search for the largest fitting layout trims the length first and then goes through that same
 * check, so len() must stay the exact inverse of the division.
 */
#include "kelb/tree_store/page_store/layout.hpp"

#include <fmt/format.h>

namespace kelb {

PageNumber PageNumber::from_le_bytes(const uint8_t* bytes8) {
  uint64_t v = 0;
  // Starts at the last byte, which is the most significant, so the result does not depend on the
  // host's byte order: bytes 01 02 followed by zeros give 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes8[i];
  return from_packed(v);
}

void PageNumber::to_le_bytes(uint8_t* bytes8) const {
  uint64_t v = to_packed();
  for (int i = 0; i < 8; ++i) bytes8[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string PageNumber::to_string() const { return fmt::format("r{}.{}/{}", region, page_index, page_order); }

DatabaseLayout DatabaseLayout::calculate(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                         uint32_t header_pages, uint32_t page_size) {
  KELB_ASSERT(page_capacity > 0 && page_size > 0);
  RegionLayout full{page_capacity, header_pages, page_size};
  uint64_t full_usable = static_cast<uint64_t>(page_capacity) * page_size;
  auto pages_for = [&](uint64_t bytes) { return (bytes + page_size - 1) / page_size; };
  // Up to one region's worth is held as a trailing region with no full ones, even when it fills
  // the region exactly.
  if (desired_usable_bytes <= full_usable) {
    uint64_t pages = pages_for(desired_usable_bytes);
    // A trailing region needs at least one data page.
    if (pages == 0) pages = 1;
    return DatabaseLayout(full, 0, RegionLayout{static_cast<uint32_t>(pages), header_pages, page_size});
  }
  // With 4 data pages of 4096 bytes per region, 20000 bytes give one full region of 16384 and a
  // rest of 3616, which becomes a trailing region of one page.
  uint64_t full_regions = desired_usable_bytes / full_usable;
  uint64_t rest = desired_usable_bytes % full_usable;
  KELB_ASSERT(full_regions <= UINT32_MAX);
  std::optional<RegionLayout> trailing;
  if (rest != 0) trailing = RegionLayout{static_cast<uint32_t>(pages_for(rest)), header_pages, page_size};
  return DatabaseLayout(full, static_cast<uint32_t>(full_regions), trailing);
}

Result<DatabaseLayout> DatabaseLayout::from_file_length(uint32_t page_size, uint32_t header_pages,
                                                        uint32_t max_data_pages, uint64_t file_len) {
  KELB_ASSERT(page_size > 0 && max_data_pages > 0);
  RegionLayout full{max_data_pages, header_pages, page_size};
  const uint64_t region_bytes = full.len();
  const uint64_t region_header_bytes = full.data_section_offset();
  // 128-bit arithmetic: the limits of a large geometry do not fit in 64 bits.
  using u128 = unsigned __int128;
  // Bounds the quotient below by MAX_REGIONS, so its narrowing to 32 bits loses nothing.
  if (static_cast<u128>(file_len) > static_cast<u128>(MAX_REGIONS) * region_bytes + page_size) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("File length requires more regions than are addressable: file_len={}", file_len)));
  }
  // The minimum is the file's header page, one region header and one data page. Passing it also
  // keeps the subtraction of page_size below from wrapping.
  if (static_cast<u128>(file_len) < (static_cast<u128>(header_pages) + 2) * page_size) {
    return std::unexpected(
        StorageError::corrupted(fmt::format("File truncated below the minimum layout: file_len={}", file_len)));
  }
  uint64_t q = (file_len - page_size) / region_bytes;
  uint64_t m = (file_len - page_size) % region_bytes;
  std::optional<RegionLayout> trailing;
  // A remainder too short for a region header and one data page yields no trailing region, and the
  // length comparison below then refuses it. The test also keeps the subtraction of the header
  // bytes from wrapping.
  if (static_cast<u128>(m) >= (static_cast<u128>(header_pages) + 1) * page_size) {
    uint64_t pages = (m - region_header_bytes) / page_size;
    trailing = RegionLayout{static_cast<uint32_t>(pages), header_pages, page_size};
  }
  DatabaseLayout layout(full, static_cast<uint32_t>(q), trailing);
  // Catches what the divisions dropped, such as a partial page at the end.
  if (layout.num_regions() == 0 || layout.len() != file_len) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("File length does not correspond to a valid region layout: file_len={}", file_len)));
  }
  return layout;
}

Result<DatabaseLayout> DatabaseLayout::largest_within_file_length(uint32_t page_size, uint32_t header_pages,
                                                                   uint32_t max_data_pages, uint64_t file_len) {
  KELB_ASSERT(page_size > 0 && max_data_pages > 0);
  const RegionLayout full{max_data_pages, header_pages, page_size};
  uint64_t whole = file_len;
  if (file_len > page_size) {
    // Whole regions, then the whole pages of the last one when they make a region with a data page.
    const uint64_t rest = file_len - page_size;
    uint64_t last_pages = rest % full.len() / page_size;
    // With 1 header page and 4 data pages per region, a 7-page file leaves 1 page after its full
    // region; that is dropped and 6 pages remain.
    if (last_pages < uint64_t{header_pages} + 1) last_pages = 0;
    whole = page_size + rest / full.len() * full.len() + last_pages * page_size;
  }
  auto layout = from_file_length(page_size, header_pages, max_data_pages, whole);
  // A length with no layout below it is refused under its own name.
  if (!layout) return from_file_length(page_size, header_pages, max_data_pages, file_len);
  return layout;
}

RegionLayout DatabaseLayout::region_layout(uint32_t region) const {
  KELB_ASSERT(region < num_regions());
  // Full regions take indexes 0 to full_regions_ - 1, so the trailing one sits at full_regions_.
  if (trailing_ && region == full_regions_) return *trailing_;
  return full_region_;
}

uint64_t DatabaseLayout::usable_pages() const {
  return static_cast<uint64_t>(full_regions_) * full_region_.num_pages + trailing_data_pages();
}

uint64_t DatabaseLayout::len() const {
  uint32_t regions = num_regions();
  if (regions == 0) return page_size();
  // Without a trailing region the last one is itself full, hence regions - 1 full lengths plus
  // this one in both cases.
  const RegionLayout& last = trailing_ ? *trailing_ : full_region_;
  return page_size() + static_cast<uint64_t>(regions - 1) * full_region_bytes() + last.len();
}

}  // namespace kelb
