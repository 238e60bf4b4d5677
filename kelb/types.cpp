/*
 * Holds the fixed list of system tables and turns their keys and values into stored bytes and
 * back. Numbers are written low byte first by shifting, so the stored form does not depend on the
 * machine's byte order. A page list carries its own fill count in its first two bytes: a zeroed
 * record is reserved, then each append finds its slot from that count and raises it. The readers
 * check the length before they decode a field.
 */
#include "kelb/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kelb/tree_store/page_store/stored_form.hpp"

namespace kelb {

namespace {

// A width of 0 differs from no width: the `()` key is fixed at zero bytes, while nullopt marks a
// type without a fixed width.
constexpr std::array<SystemTableSchema, 6> SYSTEM_TABLES = {{
    {ALLOCATOR_STATE_TABLE, ALLOCATOR_STATE_KEY_TYPE_NAME, 5, BYTES_TYPE_NAME, std::nullopt},
    {DATA_PAGES_ALLOCATED_TABLE, TRANSACTION_ID_WITH_PAGINATION_TYPE_NAME, 16, PAGE_LIST_TYPE_NAME, std::nullopt},
    {DATA_PAGES_UNREACHABLE_TABLE, TRANSACTION_ID_WITH_PAGINATION_TYPE_NAME, 16, PAGE_LIST_TYPE_NAME, std::nullopt},
    {SYSTEM_PAGES_UNREACHABLE_TABLE, TRANSACTION_ID_WITH_PAGINATION_TYPE_NAME, 16, PAGE_LIST_TYPE_NAME,
     std::nullopt},
    {PERSISTENT_SAVEPOINTS_TABLE, SAVEPOINT_ID_TYPE_NAME, 8, SERIALIZED_SAVEPOINT_TYPE_NAME, std::nullopt},
    {NEXT_SAVEPOINT_ID_TABLE, UNIT_TYPE_NAME, 0, SAVEPOINT_ID_TYPE_NAME, 8},
}};

void store_u16(std::span<uint8_t> b, uint16_t v) {
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t read_u16(std::span<const uint8_t> b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }

}  // namespace

std::span<const SystemTableSchema> system_table_schemas() { return SYSTEM_TABLES; }

std::optional<SystemTableSchema> system_table_schema(std::string_view name) {
  for (const auto& t : SYSTEM_TABLES) {
    if (t.name == name) return t;
  }
  return std::nullopt;
}

std::array<uint8_t, TransactionIdWithPagination::SERIALIZED_SIZE> TransactionIdWithPagination::to_bytes() const {
  std::array<uint8_t, SERIALIZED_SIZE> out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(transaction_id >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(pagination >> (8 * i));
  }
  return out;
}

Result<TransactionIdWithPagination> TransactionIdWithPagination::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != SERIALIZED_SIZE) {
    return std::unexpected(
        StorageError::corrupted(fmt::format("Page list key of {} bytes, expected {}", bytes.size(), SERIALIZED_SIZE)));
  }
  return TransactionIdWithPagination{load_u64(bytes, 0), load_u64(bytes, 8)};
}

int TransactionIdWithPagination::compare(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The stored numbers are little-endian, so comparing bytes would misplace them: 256 begins 00 01
  // and would sort before 1, which begins 01 00. Both keys are therefore decoded, and pagination
  // decides only between equal transaction ids.
  if (a.size() == SERIALIZED_SIZE && b.size() == SERIALIZED_SIZE) {
    const std::pair ka{load_u64(a, 0), load_u64(a, 8)};
    const std::pair kb{load_u64(b, 0), load_u64(b, 8)};
    return ka == kb ? 0 : (ka < kb ? -1 : 1);
  }
  auto c = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

size_t PageList::capacity(size_t record_length) {
  // Without this check a length of 0 or 1 would wrap around in the unsigned subtraction below and
  // yield MAX_ENTRIES.
  if (record_length < COUNT_SIZE) return 0;
  return std::min((record_length - COUNT_SIZE) / ENTRY_SIZE, MAX_ENTRIES);
}

std::vector<uint8_t> PageList::reserve(size_t entries) {
  if (entries > MAX_ENTRIES) invariant_failed(fmt::format("a page list record holds at most {} pages", MAX_ENTRIES));
  return std::vector<uint8_t>(record_size(entries), 0);
}

bool PageList::append(std::span<uint8_t> record, PageNumber page) {
  if (record.size() < COUNT_SIZE) return false;
  const size_t count = read_u16(record);
  // Also refuses a count already beyond the room, so the write below stays inside the record; with
  // count 2 it starts at byte 2 + 8 * 2 = 18.
  if (count >= capacity(record.size())) return false;
  page.to_le_bytes(record.data() + COUNT_SIZE + ENTRY_SIZE * count);
  // Cannot wrap to 0, since count is below a capacity of at most 65535.
  store_u16(record, static_cast<uint16_t>(count + 1));
  return true;
}

std::vector<uint8_t> PageList::to_bytes(std::span<const PageNumber> pages) {
  std::vector<uint8_t> out = reserve(pages.size());
  // The result needs no check: the record was reserved for exactly this many pages.
  for (PageNumber p : pages) append(out, p);
  return out;
}

Result<std::vector<PageNumber>> PageList::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < COUNT_SIZE) {
    return std::unexpected(StorageError::corrupted(fmt::format("Page list record of {} bytes has no count", bytes.size())));
  }
  const size_t count = read_u16(bytes);
  // Must come before the loop, which reads as many entries as the count claims: a count of 3 needs
  // 2 + 8 * 3 = 26 bytes.
  if (record_size(count) > bytes.size()) {
    return std::unexpected(StorageError::corrupted(
        fmt::format("Page list record of {} bytes is too short for its {} pages", bytes.size(), count)));
  }
  std::vector<PageNumber> pages;
  pages.reserve(count);
  for (size_t i = 0; i < count; ++i) pages.push_back(PageNumber::from_le_bytes(bytes.data() + COUNT_SIZE + ENTRY_SIZE * i));
  return pages;
}

std::array<uint8_t, 8> savepoint_id_to_bytes(SavepointId id) {
  std::array<uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(id >> (8 * i));
  return out;
}

Result<SavepointId> savepoint_id_from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 8) {
    return std::unexpected(StorageError::corrupted(fmt::format("Savepoint id of {} bytes, expected 8", bytes.size())));
  }
  return load_u64(bytes, 0);
}

}  // namespace kelb
