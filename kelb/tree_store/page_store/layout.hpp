// The geometry of a database file and the address of a page in it. The file is one header page
// followed by regions of equal shape (header pages, then data pages); only the last region may be
// a shorter trailing one. A PageNumber names a run of 2^order data pages inside one region.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kelb/error.hpp"

namespace kelb {

// Largest page order: a run of 2^20 pages, a whole region of the largest size.
inline constexpr uint8_t MAX_MAX_PAGE_ORDER = 20;
// At most 2^20 regions, and at most 2^20 data pages in a region.
inline constexpr uint32_t MAX_REGIONS = 1u << 20;
inline constexpr uint32_t MAX_PAGES_PER_REGION = 1u << 20;

// The byte range of a page run in the file.
struct FileRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const FileRange&) const = default;
};

struct PageNumber {
  uint32_t region = 0;      // < 2^20
  uint32_t page_index = 0;  // counted in runs of 2^page_order pages; < 2^(20 - page_order)
  uint8_t page_order = 0;   // 0..=20 for a valid page; a decoded value may be up to 31

  constexpr PageNumber() = default;
  constexpr PageNumber(uint32_t region_, uint32_t index_, uint8_t order_)
      : region(region_), page_index(index_), page_order(order_) {}

  // Packed 64-bit form: bits 0-19 index, 20-39 region, 59-63 order, the rest zero. Decoding
  // masks the index to the bits its order allows and never fails; an order above 20 is
  // rejected where the page is used.
  static constexpr PageNumber from_packed(uint64_t v) {
    auto order = static_cast<uint8_t>(v >> 59);
    auto region = static_cast<uint32_t>((v >> 20) & 0xFFFFF);
    auto index = static_cast<uint32_t>(v & (0xFFFFFu >> order));
    return PageNumber(region, index, order);
  }
  constexpr uint64_t to_packed() const {
    return (static_cast<uint64_t>(region & 0xFFFFF) << 20) | static_cast<uint64_t>(page_index & 0xFFFFF) |
           (static_cast<uint64_t>(page_order) << 59);
  }
  static PageNumber from_le_bytes(const uint8_t* bytes8);
  void to_le_bytes(uint8_t* bytes8) const;

  // Bytes of the run: page_size << order.
  constexpr uint64_t byte_length(uint32_t page_size) const { return static_cast<uint64_t>(page_size) << page_order; }

  // The run's byte range given the file's fixed region geometry.
  constexpr FileRange address_range(uint32_t page_size, uint64_t full_region_bytes,
                                    uint64_t region_header_bytes) const {
    uint64_t length = byte_length(page_size);
    uint64_t offset = page_size + region_header_bytes + static_cast<uint64_t>(page_index) * length +
                      static_cast<uint64_t>(region) * full_region_bytes;
    return FileRange{offset, length};
  }

  // "r{region}.{index}/{order}"
  std::string to_string() const;

  constexpr auto operator<=>(const PageNumber&) const = default;
};

// Hash of the packed form used by in-memory sets and maps of page numbers.
struct PageNumberHash {
  size_t operator()(const PageNumber& p) const noexcept {
    return static_cast<size_t>(std::rotl(p.to_packed() * 0xf1357aea2e62a9c5ull, 26));
  }
};

struct RegionLayout {
  uint32_t num_pages = 0;     // data pages; > 0
  uint32_t header_pages = 0;  // region header pages before the data pages
  uint32_t page_size = 0;

  constexpr uint64_t data_section_offset() const { return static_cast<uint64_t>(header_pages) * page_size; }
  constexpr uint64_t len() const { return (static_cast<uint64_t>(header_pages) + num_pages) * page_size; }
  constexpr uint64_t usable_bytes() const { return static_cast<uint64_t>(num_pages) * page_size; }
  bool operator==(const RegionLayout&) const = default;
};

class DatabaseLayout {
 public:
  constexpr DatabaseLayout() = default;
  constexpr DatabaseLayout(RegionLayout full_region, uint32_t full_regions, std::optional<RegionLayout> trailing)
      : full_region_(full_region), full_regions_(full_regions), trailing_(trailing) {}

  // The smallest layout of the given geometry whose data pages hold desired_usable_bytes.
  static DatabaseLayout calculate(uint64_t desired_usable_bytes, uint32_t page_capacity, uint32_t header_pages,
                                  uint32_t page_size);

  // The layout that a file of `file_len` bytes has; Corrupted when no layout of this geometry
  // has exactly that length. max_data_pages must be in 1..=2^20 and page_size non-zero.
  static Result<DatabaseLayout> from_file_length(uint32_t page_size, uint32_t header_pages, uint32_t max_data_pages,
                                                 uint64_t file_len);
  // The longest layout of this geometry no longer than `file_len` (the whole of a file whose
  // last write was torn); Corrupted as above when the file holds none.
  static Result<DatabaseLayout> largest_within_file_length(uint32_t page_size, uint32_t header_pages,
                                                           uint32_t max_data_pages, uint64_t file_len);

  const RegionLayout& full_region_layout() const { return full_region_; }
  uint32_t full_region_count() const { return full_regions_; }
  const std::optional<RegionLayout>& trailing_region_layout() const { return trailing_; }
  // Data pages of the trailing region, 0 without one.
  uint32_t trailing_data_pages() const { return trailing_ ? trailing_->num_pages : 0; }
  uint32_t num_regions() const { return full_regions_ + (trailing_ ? 1 : 0); }
  uint32_t page_size() const { return full_region_.page_size; }
  uint32_t header_pages() const { return full_region_.header_pages; }
  uint32_t max_data_pages() const { return full_region_.num_pages; }

  uint64_t full_region_bytes() const { return full_region_.len(); }
  uint64_t region_header_bytes() const { return full_region_.data_section_offset(); }
  // Byte offset of region r: the header page, then r full regions.
  uint64_t region_base_address(uint32_t region) const {
    return page_size() + static_cast<uint64_t>(region) * full_region_bytes();
  }
  // The layout of region r (the trailing one for the last index when there is one).
  RegionLayout region_layout(uint32_t region) const;
  // Total data pages over all regions.
  uint64_t usable_pages() const;
  // The file length this layout describes.
  uint64_t len() const;

  bool operator==(const DatabaseLayout&) const = default;

 private:
  RegionLayout full_region_;
  uint32_t full_regions_ = 0;
  std::optional<RegionLayout> trailing_;
};

}  // namespace kelb

template <>
struct std::hash<kelb::PageNumber> : kelb::PageNumberHash {};
