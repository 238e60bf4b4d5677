/*
 * Pins down the on-disk database header: its exact bytes, the order in which parsing rejects bad
 * fields, the choice between the two commit slots and the fitting of the stored layout to the
 * file's real length. Most tests start from one sample header, turn it into a 320-byte image, edit
 * bytes at fixed offsets and parse it again. The parsed result, with its per-slot corruption
 * flags, then goes to the slot choice or to the reconciliation with a file length. An edit inside
 * a slot breaks that slot's checksum unless the slot is resealed, while the flags and geometry
 * before the slots can be edited freely.
 */
#include "kelb/tree_store/page_store/header.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <fmt/format.h>
#include <random>

namespace kelb {
namespace {

namespace hl = header_layout;
// The page size handed to the parser, which rejects an image that records another one.
constexpr uint32_t PS = 4096;
// Used as the sample's data pages per full region; the tests below also meet the same number,
// 1048576, as the upper bound on the region count.
constexpr uint32_t MAXP = 1u << 20;

using Bytes320 = std::array<uint8_t, DB_HEADER_SIZE>;

// Stores the value low byte first, as the header does: 8192 (0x2000) becomes 00 20 00 00. No
// checksum needs renewing for the geometry fields this is used on, since they lie outside both
// slots.
void put_u32(Bytes320& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The smallest shape with data: no full region and a trailing one of 257 pages, without region
// header pages. Its layout is one page for the database header plus 257 pages, 1056768 bytes, a
// figure the reconciliation cases build on.
DatabaseHeader sample_header() {
  DatabaseHeader h = DatabaseHeader::new_for_layout(DatabaseLayout(RegionLayout{MAXP, 0, PS}, 0, RegionLayout{257, 0, PS}));
  return h;
}

// Re-seals slot `i` of a header image after its bytes were edited.
void reseal_slot(Bytes320& b, size_t i) {
  // Any index other than 0 selects slot 1.
  size_t at = i == 0 ? hl::SLOT0 : hl::SLOT1;
  // SLOT_CHECKSUM is both the number of bytes hashed and the offset of the result, so the checksum
  // covers everything in the slot before itself.
  checksum_to_le_bytes(xxh3_128(b.data() + at, hl::SLOT_CHECKSUM), b.data() + at + hl::SLOT_CHECKSUM);
}

TEST(HeaderTest, NewHeaderGoldenBytes) {
  Bytes320 b = sample_header().to_bytes(true);
  const uint8_t magic[9] = {'k', 'e', 'l', 'b', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
  EXPECT_EQ(0, std::memcmp(b.data(), magic, 9));
  EXPECT_EQ(b[9], 0x04);  // slot 0 primary, no recovery, two-phase
  EXPECT_EQ(b[10], 0);
  EXPECT_EQ(b[11], 0);
  // Five little-endian 32-bit numbers from byte 12 on: page size 4096 is 00 10 00 00, the region
  // maximum 0x100000 is 00 00 10 00, and 257 trailing pages are 01 01 00 00.
  const uint8_t geometry[20] = {0x00, 0x10, 0, 0, /*header pages*/ 0, 0, 0, 0, /*max*/ 0, 0, 0x10, 0,
                                /*full*/ 0,    0,    0, 0, /*trailing*/ 0x01, 0x01, 0, 0};
  EXPECT_EQ(0, std::memcmp(b.data() + 12, geometry, 20));
  for (size_t i = 32; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;
  for (size_t at : {hl::SLOT0, hl::SLOT1}) {
    // The first byte of a slot is its format version; the zeros after it mean no roots and
    // transaction id 0.
    EXPECT_EQ(b[at], 3);
    for (size_t i = 1; i < 112; ++i) EXPECT_EQ(b[at + i], 0) << i;
    // The checksum of an empty slot: hash of 0x03 followed by 111 zero bytes, low half first.
    std::array<uint8_t, 112> body{};
    body[0] = 3;
    Checksum c = xxh3_128(body.data(), body.size());
    uint8_t expect[16];
    checksum_to_le_bytes(c, expect);
    EXPECT_EQ(0, std::memcmp(b.data() + at + 112, expect, 16));
    // The cast keeps the lowest byte of the 128-bit value, which pins the low-half-first order
    // without relying on the helper used above.
    EXPECT_EQ(b[at + 112], static_cast<uint8_t>(c));
  }
  // Without the magic just the first nine bytes differ, and they are zero; from the flags at byte
  // 9 on, both images agree.
  Bytes320 without = sample_header().to_bytes(false);
  EXPECT_EQ(std::vector<uint8_t>(without.begin(), without.begin() + 9), std::vector<uint8_t>(9, 0));
  EXPECT_TRUE(std::equal(without.begin() + 9, without.end(), b.begin() + 9));
}

TEST(HeaderTest, RoundTripWithRootsAndFlags) {
  DatabaseHeader h = sample_header();
  BtreeHeader user{PageNumber(0, 5, 1), (Checksum{0x1122} << 64) | 0x3344, 17};
  // Slot 0 is primary in a new header, so these edits land in slot 1, which the swap then makes
  // primary.
  h.secondary_slot().user_root = user;
  h.secondary_slot().transaction_id = 9;
  h.swap_primary_slot();
  h.set_recovery_required(true);
  h.set_two_phase_commit(false);
  Bytes320 b = h.to_bytes(true);
  // Bit 0 names slot 1 as primary and bit 1 asks for recovery; the two-phase bit, 0x04, has been
  // cleared.
  EXPECT_EQ(b[9], 0x03);
  // Slot 1 fields at their offsets.
  EXPECT_EQ(b[hl::SLOT1 + 1], 1);
  // Byte 1 tells whether a user root is present and byte 2 whether a system root is.
  EXPECT_EQ(b[hl::SLOT1 + 2], 0);
  EXPECT_EQ(PageNumber::from_le_bytes(b.data() + hl::SLOT1 + 8), PageNumber(0, 5, 1));
  // The checksum's low half 0x3344 comes first, so its byte 0x44 is at 16 and the high half's 0x22
  // at 24.
  EXPECT_EQ(b[hl::SLOT1 + 16], 0x44);
  EXPECT_EQ(b[hl::SLOT1 + 24], 0x22);
  EXPECT_EQ(b[hl::SLOT1 + 32], 17);
  EXPECT_EQ(b[hl::SLOT1 + 104], 9);
  auto parsed = DatabaseHeader::from_bytes(b, PS);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->header, h);
  EXPECT_FALSE(parsed->primary_corrupted);
  EXPECT_FALSE(parsed->secondary_corrupted);
  EXPECT_EQ(parsed->header.primary_slot().user_root, user);
  EXPECT_FALSE(parsed->header.primary_slot().system_root);
}

TEST(HeaderTest, ParseFailuresInOrder) {
  struct Case {
    std::string name;
    std::function<void(Bytes320&)> damage;
    std::string message;
  };
  // Every case also carries the damage of all later cases, so the first failing check must win.
  std::vector<Case> cases = {
      {"magic", [](Bytes320& b) { b[3] = 'x'; }, "DB corrupted: Invalid magic number"},
      {"page size", [](Bytes320& b) { put_u32(b, hl::PAGE_SIZE, 8192); },
       "DB corrupted: Database page size 8192 does not match expected 4096"},
      {"max data pages", [](Bytes320& b) { put_u32(b, hl::REGION_MAX_DATA_PAGES, 0); },
       "DB corrupted: Invalid region data page count: 0"},
      {"header pages", [](Bytes320& b) { put_u32(b, hl::REGION_HEADER_PAGES, MAXP + 1); },
       "DB corrupted: Invalid region header page count: 1048577"},
      {"trailing", [](Bytes320& b) { put_u32(b, hl::TRAILING_DATA_PAGES, 0xFFFFFFFF); },
       "DB corrupted: Trailing region data pages 4294967295 exceed region max 1048576"},
      {"region count", [](Bytes320& b) { put_u32(b, hl::FULL_REGIONS, MAXP); },
       "DB corrupted: Invalid region count: full_regions=1048576, trailing_data_pages=257"},
      {"slot 0 version", [](Bytes320& b) { b[hl::SLOT0] = 4; },
       "DB corrupted: Expected file format version <= 3, found 4"},
      {"slot 1 version", [](Bytes320& b) { b[hl::SLOT1] = 0; },
       "DB corrupted: Expected file format version <= 3, found 0"},
  };
  // Case i applies damages i to the last, so the damages of earlier cases are absent. That is why
  // the region count message still shows the sample's 257 trailing pages. The slot versions are
  // edited without resealing, so the version error has to come out even though the checksum no
  // longer matches.
  for (size_t i = 0; i < cases.size(); ++i) {
    Bytes320 b = sample_header().to_bytes(true);
    for (size_t j = i; j < cases.size(); ++j) cases[j].damage(b);
    auto r = DatabaseHeader::from_bytes(b, PS);
    ASSERT_FALSE(r) << cases[i].name;
    EXPECT_EQ(r.error().to_string(), cases[i].message) << cases[i].name;
    EXPECT_TRUE(r.error().is<DatabaseError::Storage>());
  }
}

TEST(HeaderTest, RegionCountBounds) {
  struct Case {
    uint32_t full, trailing;
    bool ok;
  };
  // A trailing region counts as one more region, and the total must lie between 1 and 1048576:
  // 1048575 full plus a trailing one just fits, 1048576 full plus a trailing one does not, and no
  // region at all is refused.
  for (Case c : {Case{0, 0, false}, Case{0, 1, true}, Case{MAXP, 0, true}, Case{MAXP - 1, 5, true},
                 Case{MAXP, 1, false}}) {
    Bytes320 b = sample_header().to_bytes(true);
    put_u32(b, hl::FULL_REGIONS, c.full);
    put_u32(b, hl::TRAILING_DATA_PAGES, c.trailing);
    auto r = DatabaseHeader::from_bytes(b, PS);
    EXPECT_EQ(r.has_value(), c.ok) << c.full << "/" << c.trailing;
  }
}

TEST(HeaderTest, VersionTwoNeedsUpgradeEvenWithSoundOtherSlot) {
  for (uint8_t v : {1, 2}) {
    Bytes320 b = sample_header().to_bytes(true);
    b[hl::SLOT1] = v;
    // With a matching checksum the old version is a sound slot of an older format, not damage, so
    // the answer is an upgrade request carrying that version.
    reseal_slot(b, 1);
    auto r = DatabaseHeader::from_bytes(b, PS);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DatabaseError(DatabaseError::UpgradeRequired{v}));
  }
}

TEST(HeaderTest, RecoveryRequiredSkipsRegionCountChecks) {
  Bytes320 b = sample_header().to_bytes(true);
  b[hl::FLAGS] |= hl::RECOVERY_REQUIRED;
  // Both values would be refused in a header that needs no recovery; here the geometry is worked
  // out from the file length instead.
  put_u32(b, hl::FULL_REGIONS, 0xFFFFFFFF);
  put_u32(b, hl::TRAILING_DATA_PAGES, 0xFFFFFFFF);
  auto parsed = DatabaseHeader::from_bytes(b, PS);
  ASSERT_TRUE(parsed);
  // One header page and 300 more: 300 is below the region maximum of 1048576, so they form a
  // single trailing region and no full one.
  auto rec = layout_from_file_length(*parsed, PS + 300 * uint64_t{PS});
  ASSERT_TRUE(rec) << rec.error().to_string();
  EXPECT_EQ(rec->header.full_region_count(), 0u);
  EXPECT_EQ(rec->header.trailing_region_data_pages(), 300u);
  EXPECT_FALSE(rec->clean);
}

TEST(HeaderTest, CorruptedSlotIsKeptAndWrittenBackByteForByte) {
  DatabaseHeader h = sample_header();
  h.secondary_slot().transaction_id = 4;
  h.secondary_slot().system_root = BtreeHeader{PageNumber(0, 3, 0), 77, 2};
  Bytes320 b = h.to_bytes(true);
  b[hl::SLOT1 + 50] ^= 0x5A;  // damage inside the system root
  auto parsed = DatabaseHeader::from_bytes(b, PS);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->primary_corrupted);
  EXPECT_TRUE(parsed->secondary_corrupted);
  EXPECT_EQ(parsed->header.secondary_slot().transaction_id, 4u);  // still parsed
  ASSERT_TRUE(parsed->header.secondary_slot().preserved_raw);
  // The damaged slot is written from its preserved raw bytes. Encoding it from the parsed fields
  // with a fresh checksum would turn damaged content into a slot that passes its check.
  Bytes320 again = parsed->header.to_bytes(true);
  EXPECT_EQ(again, b);
  // Swapping the two halves of a stored checksum makes the slot fail its check.
  Bytes320 swapped = sample_header().to_bytes(true);
  uint8_t tmp[8];
  std::memcpy(tmp, swapped.data() + hl::SLOT0 + 112, 8);
  std::memcpy(swapped.data() + hl::SLOT0 + 112, swapped.data() + hl::SLOT0 + 120, 8);
  std::memcpy(swapped.data() + hl::SLOT0 + 120, tmp, 8);
  EXPECT_TRUE(DatabaseHeader::from_bytes(swapped, PS)->primary_corrupted);
}

TEST(HeaderTest, SlotChoiceMatrix) {
  enum Expect { Stay, Switch, BothCorrupt, TwoPhaseCorrupt };
  struct Case {
    bool two_phase, primary_bad, secondary_bad;
    uint64_t primary_id, secondary_id;
    Expect expect;
  };
  std::vector<Case> cases;
  for (bool tp : {false, true}) {
    for (bool pb : {false, true}) {
      for (bool sb : {false, true}) {
        // The secondary's transaction id is newer, equal and older in turn; equal ids must not
        // cause a switch.
        for (auto [pid, sid] : {std::pair<uint64_t, uint64_t>{5, 6}, {6, 6}, {6, 5}}) {
          Expect e;
          // After a two-phase commit the primary has to be sound, and the secondary is not
          // considered even when newer. Otherwise a corrupt primary gives way to a sound
          // secondary, and a sound primary gives way only to a sound secondary with a strictly
          // higher id.
          if (tp) {
            e = pb ? TwoPhaseCorrupt : Stay;
          } else if (pb) {
            e = sb ? BothCorrupt : Switch;
          } else {
            e = (!sb && sid > pid) ? Switch : Stay;
          }
          cases.push_back({tp, pb, sb, pid, sid, e});
        }
      }
    }
  }
  ASSERT_EQ(cases.size(), 24u);
  for (const auto& c : cases) {
    DatabaseHeader h = sample_header();
    h.set_two_phase_commit(c.two_phase);
    h.primary_slot().transaction_id = c.primary_id;
    h.secondary_slot().transaction_id = c.secondary_id;
    Bytes320 b = h.to_bytes(true);
    // Flipping the lowest bit of the id without resealing breaks the checksum and changes the id
    // as well. A damaged secondary with id 6 reads as 7, newer than a primary with 6, and must
    // still not be chosen.
    if (c.primary_bad) b[hl::SLOT0 + 104] ^= 1;
    if (c.secondary_bad) b[hl::SLOT1 + 104] ^= 1;
    auto parsed = DatabaseHeader::from_bytes(b, PS);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->primary_corrupted, c.primary_bad);
    ASSERT_EQ(parsed->secondary_corrupted, c.secondary_bad);
    // Choosing a slot may change which one is primary, so it works on a copy. It answers true when
    // the primary stays and false when it switched.
    DatabaseHeader hh = parsed->header;
    auto r = hh.choose_slot(parsed->primary_corrupted, parsed->secondary_corrupted);
    std::string label = fmt::format("tp={} pb={} sb={} ids={}/{}", c.two_phase, c.primary_bad, c.secondary_bad,
                                    c.primary_id, c.secondary_id);
    switch (c.expect) {
      case Stay:
        ASSERT_TRUE(r) << label;
        EXPECT_TRUE(*r) << label;
        EXPECT_EQ(hh.primary_index(), 0u) << label;
        break;
      case Switch:
        ASSERT_TRUE(r) << label;
        EXPECT_FALSE(*r) << label;
        EXPECT_EQ(hh.primary_index(), 1u) << label;
        break;
      case BothCorrupt:
        ASSERT_FALSE(r) << label;
        EXPECT_EQ(r.error().to_string(), "DB corrupted: Both commit slots are corrupted") << label;
        break;
      case TwoPhaseCorrupt:
        ASSERT_FALSE(r) << label;
        EXPECT_EQ(r.error().to_string(), "DB corrupted: Primary is corrupted despite 2-phase commit") << label;
        break;
    }
  }
}

TEST(HeaderTest, Reconciliation) {
  // The header page plus 257 data pages: 1056768 bytes.
  const uint64_t stored_len = PS + 257 * uint64_t{PS};
  struct Case {
    bool recovery;
    uint64_t file_len;
    // Empty when the length is accepted; otherwise the two fields after it are not looked at.
    std::string error;
    bool clean = false;
    uint32_t trailing = 0;
  };
  // Without recovery a file may be longer by whole pages, which join the trailing region (257
  // becomes 258), but not shorter. With recovery a shorter file is accepted too, down to 256 pages
  // here, though one holding just the header page has no room for data. The result is clean only
  // when the length equals the stored layout.
  std::vector<Case> cases = {
      {false, stored_len, "", true, 257},
      {false, stored_len + PS, "", false, 258},
      {false, stored_len - PS, "DB corrupted: File truncated below stored layout: file_len=1052672, layout_len=1056768"},
      {false, stored_len + 1,
       "DB corrupted: File length does not correspond to a valid region layout: file_len=1056769"},
      {true, stored_len, "", true, 257},
      {true, stored_len - PS, "", false, 256},
      {true, PS, "DB corrupted: File truncated below the minimum layout: file_len=4096"},
  };
  for (const auto& c : cases) {
    DatabaseHeader h = sample_header();
    h.set_recovery_required(c.recovery);
    auto parsed = DatabaseHeader::from_bytes(h.to_bytes(true), PS);
    ASSERT_TRUE(parsed);
    auto r = layout_from_file_length(*parsed, c.file_len);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.file_len;
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.file_len << ": " << r.error().to_string();
    EXPECT_EQ(r->clean, c.clean) << c.file_len;
    EXPECT_EQ(r->header.trailing_region_data_pages(), c.trailing);
    EXPECT_EQ(r->header.layout().len(), c.file_len);
  }
}

TEST(HeaderTest, ReconciliationWithSwitchedSlotIsNotClean) {
  DatabaseHeader h = sample_header();
  h.set_two_phase_commit(false);
  h.secondary_slot().transaction_id = 3;
  auto parsed = DatabaseHeader::from_bytes(h.to_bytes(true), PS);
  // The length matches the layout exactly, so the switch to slot 1, whose id 3 beats 0, is the
  // sole reason the result is not clean.
  auto r = layout_from_file_length(*parsed, h.layout_length());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->clean);
  EXPECT_EQ(r->header.primary_index(), 1u);
}

// Seeded random damage: parsing and reconciling never crash, and whatever is accepted describes
// a layout of exactly the file's length, or (a file that needs recovery) the longest layout the
// file holds.
TEST(HeaderFuzzTest, RandomHeadersNeverCrash) {
  // A fixed seed makes a failing iteration repeatable.
  std::mt19937_64 rng(20261217);
  DatabaseHeader base = sample_header();
  base.primary_slot().user_root = BtreeHeader{PageNumber(0, 1, 0), 5, 1};
  // Newer than the primary's id 0, so damage that clears the two-phase flag can lead to a switch
  // of slots.
  base.secondary_slot().transaction_id = 2;
  Bytes320 good = base.to_bytes(true);
  int accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes320 b = good;
    // Mode 0 replaces the whole image, mode 1 hits bytes 9 to 31, and modes 2 and 3 hit any byte.
    int mode = static_cast<int>(rng() % 4);
    if (mode == 0) {
      for (auto& x : b) x = static_cast<uint8_t>(rng());
    } else {
      int flips = 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < flips; ++k) {
        // Mostly the fields that steer the parse: flags and geometry.
        size_t at = (mode == 1) ? 9 + rng() % 23 : rng() % DB_HEADER_SIZE;
        b[at] = static_cast<uint8_t>(rng());
      }
      // Resealing lets damaged slot fields pass the checksum, so they reach the code behind it as
      // sound data.
      if (mode == 3) {
        reseal_slot(b, 0);
        reseal_slot(b, 1);
      }
    }
    auto parsed = DatabaseHeader::from_bytes(b, PS);
    if (!parsed) continue;
    // Lengths below the smallest layout, the undamaged file's own length, random ones with and
    // without page alignment, and the largest 64-bit value, which would expose overflow in the
    // length arithmetic.
    uint64_t lens[] = {0, PS, 2 * uint64_t{PS}, good.size(), PS + 257 * uint64_t{PS}, rng() % (uint64_t{1} << 45),
                       (rng() % (uint64_t{1} << 30)) * PS, ~uint64_t{0}};
    for (uint64_t len : lens) {
      auto r = layout_from_file_length(*parsed, len);
      if (!r) continue;
      ++accepted;
      if (parsed->header.recovery_required()) {
        EXPECT_LE(r->header.layout().len(), len);
        // Another region needs its header pages and at least one data page, so a remainder that
        // large would have held a longer layout. With no region header pages, less than 4096 bytes
        // may be left over.
        EXPECT_LT(len - r->header.layout().len(), (uint64_t{parsed->header.region_header_pages()} + 1) * PS);
      } else {
        EXPECT_EQ(r->header.layout().len(), len);
      }
      // A reconciled header has to be one the parser accepts again, or the database could not be
      // reopened after it is written.
      Bytes320 out = r->header.to_bytes(true);
      auto again = DatabaseHeader::from_bytes(out, PS);
      EXPECT_TRUE(again.has_value());
    }
  }
  // Guards against an empty pass: were each image or length rejected, the checks in the loop would
  // not have run.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace kelb
