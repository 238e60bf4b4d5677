// Small value types shared by every layer of the engine: the number of a commit and the 32-byte
// root record of a tree that the commit slots carry; and the engine's own system tables with the
// stored forms of their keys and values (decoding a damaged record gives Corrupted, never a crash).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelb/error.hpp"

#include "kelb/tree_store/page_store/layout.hpp"
#include "kelb/tree_store/page_store/xxh3.hpp"

namespace kelb {

using TransactionId = uint64_t;
// The number of a savepoint.
using SavepointId = uint64_t;

// The root of a non-empty tree: root page, the root page's checksum, the number of entries.
// Stored as 32 bytes: packed page number (u64), checksum (16 bytes, low half first), length (u64),
// all little-endian.
struct BtreeHeader {
  PageNumber root{};
  Checksum checksum = 0;
  uint64_t length = 0;

  static constexpr size_t SERIALIZED_SIZE = 32;
  std::array<uint8_t, 32> to_bytes() const {
    std::array<uint8_t, 32> out{};
    root.to_le_bytes(out.data());
    checksum_to_le_bytes(checksum, out.data() + 8);
    for (int i = 0; i < 8; ++i) out[24 + i] = static_cast<uint8_t>(length >> (8 * i));
    return out;
  }
  // None when fewer than 32 bytes are given.
  static std::optional<BtreeHeader> from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() < SERIALIZED_SIZE) return std::nullopt;
    BtreeHeader h;
    h.root = PageNumber::from_le_bytes(bytes.data());
    h.checksum = checksum_from_le_bytes(bytes.data() + 8);
    for (int i = 7; i >= 0; --i) h.length = (h.length << 8) | bytes[24 + i];
    return h;
  }
  friend bool operator==(const BtreeHeader&, const BtreeHeader&) = default;
};

// ---- system tables ----

// Stored type names of the engine's key and value types (all of classification Internal).
inline constexpr std::string_view STR_TYPE_NAME = "&str";
inline constexpr std::string_view BYTES_TYPE_NAME = "&[u8]";
inline constexpr std::string_view UNIT_TYPE_NAME = "()";
inline constexpr std::string_view ALLOCATOR_STATE_KEY_TYPE_NAME = "kelb::AllocatorStateKey";
inline constexpr std::string_view TRANSACTION_ID_WITH_PAGINATION_TYPE_NAME = "kelb::TransactionIdWithPagination";
inline constexpr std::string_view PAGE_LIST_TYPE_NAME = "kelb::PageList";
inline constexpr std::string_view SAVEPOINT_ID_TYPE_NAME = "kelb::SavepointId";
inline constexpr std::string_view SERIALIZED_SAVEPOINT_TYPE_NAME = "kelb::SerializedSavepoint";

inline constexpr std::string_view ALLOCATOR_STATE_TABLE = "allocator_state";
inline constexpr std::string_view DATA_PAGES_ALLOCATED_TABLE = "data_pages_allocated";
inline constexpr std::string_view DATA_PAGES_UNREACHABLE_TABLE = "data_pages_unreachable";
inline constexpr std::string_view SYSTEM_PAGES_UNREACHABLE_TABLE = "system_pages_unreachable";
inline constexpr std::string_view PERSISTENT_SAVEPOINTS_TABLE = "persistent_savepoints";
inline constexpr std::string_view NEXT_SAVEPOINT_ID_TABLE = "next_savepoint_id";

// What a system table holds: its key and value type names and fixed widths. Every system table
// is a normal (not multimap) table with alignments 1.
struct SystemTableSchema {
  std::string_view name;
  std::string_view key_type;
  std::optional<uint64_t> fixed_key_width;
  std::string_view value_type;
  std::optional<uint64_t> fixed_value_width;
};
// The six system tables, in the order above.
std::span<const SystemTableSchema> system_table_schemas();
// The schema of a system table, or nothing for another name.
std::optional<SystemTableSchema> system_table_schema(std::string_view name);

// Key of the page-list tables: 16 bytes, transaction id then pagination number, each u64
// little-endian; ordered by transaction id, then pagination number, as unsigned numbers.
struct TransactionIdWithPagination {
  TransactionId transaction_id = 0;
  uint64_t pagination = 0;

  static constexpr size_t SERIALIZED_SIZE = 16;
  std::array<uint8_t, SERIALIZED_SIZE> to_bytes() const;
  // Corrupted for a key that is not 16 bytes long.
  static Result<TransactionIdWithPagination> from_bytes(std::span<const uint8_t> bytes);
  // The tables' key order over stored bytes. Keys of another length (only a damaged file holds
  // them) fall back to byte order so that the order stays total; decoding reports them.
  static int compare(std::span<const uint8_t> a, std::span<const uint8_t> b);

  auto operator<=>(const TransactionIdWithPagination&) const = default;
};

// Value of the page-list tables: a u16 count, then that many packed page numbers (u64 little-
// endian each), then zero bytes. A record is reserved at a fixed size before it is filled, so
// it may be longer than its entries need.
struct PageList {
  static constexpr size_t COUNT_SIZE = 2;
  static constexpr size_t ENTRY_SIZE = 8;
  static constexpr size_t MAX_ENTRIES = 65535;
  // Records of system_pages_unreachable hold 200 pages, those of data_pages_unreachable 400.
  static constexpr size_t SYSTEM_RECORD_ENTRIES = 200;
  static constexpr size_t DATA_RECORD_ENTRIES = 400;
  static constexpr size_t record_size(size_t entries) { return COUNT_SIZE + ENTRY_SIZE * entries; }
  static constexpr size_t SYSTEM_RECORD_SIZE = COUNT_SIZE + ENTRY_SIZE * SYSTEM_RECORD_ENTRIES;  // 1602
  static constexpr size_t DATA_RECORD_SIZE = COUNT_SIZE + ENTRY_SIZE * DATA_RECORD_ENTRIES;      // 3202

  // How many page numbers a record of this length has room for (at most MAX_ENTRIES).
  static size_t capacity(size_t record_length);
  // A zero-filled record with room for `entries` pages (at most MAX_ENTRIES).
  static std::vector<uint8_t> reserve(size_t entries);
  // Appends a page to a reserved record; false when the record is full.
  static bool append(std::span<uint8_t> record, PageNumber page);
  // The pages in one record of exactly the needed size; at most MAX_ENTRIES pages.
  static std::vector<uint8_t> to_bytes(std::span<const PageNumber> pages);
  // The `count` pages of a record, ignoring what follows them. Corrupted when the record is
  // shorter than its count says.
  static Result<std::vector<PageNumber>> from_bytes(std::span<const uint8_t> bytes);
};

// Key of persistent_savepoints and value of next_savepoint_id: u64 little-endian.
std::array<uint8_t, 8> savepoint_id_to_bytes(SavepointId id);
// Corrupted for anything but 8 bytes.
Result<SavepointId> savepoint_id_from_bytes(std::span<const uint8_t> bytes);

}  // namespace kelb
