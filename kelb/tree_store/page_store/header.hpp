// The database file header: the first 320 bytes of the file. It names the file, stores the region
// geometry and the recovery flag, and holds two commit slots with the roots of two commits; a
// flag bit says which is primary. Parsing checks every field (malformed bytes are errors, never a
// crash); a slot whose checksum fails is kept byte for byte until a commit replaces it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kelb/error.hpp"
#include "kelb/tree_store/page_store/layout.hpp"
#include "kelb/types.hpp"

namespace kelb {

inline constexpr size_t DB_HEADER_SIZE = 320;
inline constexpr size_t COMMIT_SLOT_SIZE = 128;
inline constexpr std::array<uint8_t, 9> MAGICNUMBER = {'k', 'e', 'l', 'b', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};

// Byte offsets within the header and within a slot.
namespace header_layout {
inline constexpr size_t FLAGS = 9;
inline constexpr size_t PAGE_SIZE = 12;
inline constexpr size_t REGION_HEADER_PAGES = 16;
inline constexpr size_t REGION_MAX_DATA_PAGES = 20;
inline constexpr size_t FULL_REGIONS = 24;
inline constexpr size_t TRAILING_DATA_PAGES = 28;
inline constexpr size_t SLOT0 = 64;
inline constexpr size_t SLOT1 = 192;
inline constexpr uint8_t PRIMARY_BIT = 1;
inline constexpr uint8_t RECOVERY_REQUIRED = 2;
inline constexpr uint8_t TWO_PHASE_COMMIT = 4;
// Within a slot.
inline constexpr size_t VERSION = 0;
inline constexpr size_t USER_ROOT_PRESENT = 1;
inline constexpr size_t SYSTEM_ROOT_PRESENT = 2;
inline constexpr size_t USER_ROOT = 8;
inline constexpr size_t SYSTEM_ROOT = 40;
inline constexpr size_t TRANSACTION_ID = 104;
inline constexpr size_t SLOT_CHECKSUM = 112;
}  // namespace header_layout

struct CommitSlot {
  std::optional<BtreeHeader> user_root;
  std::optional<BtreeHeader> system_root;
  TransactionId transaction_id = 0;
  // The 128 stored bytes, kept exactly when their checksum did not match at load.
  std::optional<std::array<uint8_t, COMMIT_SLOT_SIZE>> preserved_raw;
  uint8_t version = FILE_FORMAT_VERSION;

  struct Parsed;
  // The slot and whether it is corrupted (checksum mismatch), or UpgradeRequired / Corrupted for
  // a version byte other than 3.
  static DatabaseResult<Parsed> from_bytes(std::span<const uint8_t, COMMIT_SLOT_SIZE> bytes);
  std::array<uint8_t, COMMIT_SLOT_SIZE> to_bytes() const;
  // No roots, transaction id 0, nothing preserved.
  bool is_empty() const { return !user_root && !system_root && transaction_id == 0 && !preserved_raw; }
  bool operator==(const CommitSlot&) const = default;
};

struct CommitSlot::Parsed {
  CommitSlot slot;
  bool corrupted = false;
};

class DatabaseHeader {
 public:
  struct Parsed;

  // A new file's header: both slots empty, slot 0 primary, recovery clear, two-phase set.
  static DatabaseHeader new_for_layout(const DatabaseLayout& layout);

  // Parses the 320 header bytes of a database opened with `expected_page_size`.
  static DatabaseResult<Parsed> from_bytes(std::span<const uint8_t> bytes, uint32_t expected_page_size);
  std::array<uint8_t, DB_HEADER_SIZE> to_bytes(bool with_magic) const;

  // Picks the slot to rely on after a parse; true when the primary stays primary.
  Result<bool> choose_slot(bool primary_corrupted, bool secondary_corrupted);

  size_t primary_index() const { return primary_; }
  const CommitSlot& primary_slot() const { return slots_[primary_]; }
  CommitSlot& primary_slot() { return slots_[primary_]; }
  const CommitSlot& secondary_slot() const { return slots_[primary_ ^ 1]; }
  CommitSlot& secondary_slot() { return slots_[primary_ ^ 1]; }
  const CommitSlot& slot(size_t i) const { return slots_[i]; }
  void swap_primary_slot() { primary_ ^= 1; }
  void set_primary_index(size_t i) { primary_ = i & 1; }

  uint32_t page_size() const { return page_size_; }
  uint32_t region_header_pages() const { return region_header_pages_; }
  uint32_t region_max_data_pages() const { return region_max_data_pages_; }
  uint32_t full_region_count() const { return full_regions_; }
  uint32_t trailing_region_data_pages() const { return trailing_data_pages_; }
  // The layout the five geometry fields describe. Only meaningful once the header was reconciled
  // with the file (a header that needs recovery may hold any counts).
  DatabaseLayout layout() const;
  // Length of the stored layout; saturates where the fields cannot describe a real file.
  uint64_t layout_length() const;
  // Takes the layout's region counts; its geometry must be this header's.
  void set_layout(const DatabaseLayout& layout);

  bool recovery_required() const { return recovery_required_; }
  void set_recovery_required(bool v) { recovery_required_ = v; }
  bool two_phase_commit() const { return two_phase_commit_; }
  void set_two_phase_commit(bool v) { two_phase_commit_ = v; }

  bool operator==(const DatabaseHeader&) const = default;

 private:
  std::array<CommitSlot, 2> slots_{};
  size_t primary_ = 0;
  uint32_t page_size_ = 0;
  uint32_t region_header_pages_ = 0;
  uint32_t region_max_data_pages_ = 0;
  uint32_t full_regions_ = 0;
  uint32_t trailing_data_pages_ = 0;
  bool recovery_required_ = false;
  bool two_phase_commit_ = false;
};

struct DatabaseHeader::Parsed {
  DatabaseHeader header;
  bool primary_corrupted = false;
  bool secondary_corrupted = false;
};

struct ReconciledHeader {
  DatabaseHeader header;
  // The stored layout matched the file length and the primary slot stayed primary.
  bool clean = false;
};

// Settles the layout (from the file length where the stored one cannot be trusted or is shorter
// than the file) and the primary slot of a parsed header.
Result<ReconciledHeader> layout_from_file_length(DatabaseHeader::Parsed parsed, uint64_t file_len);

}  // namespace kelb
