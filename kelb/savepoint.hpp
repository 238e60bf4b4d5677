// The stored record of a persistent savepoint: the commit it keeps restorable and the root of
// that commit's data catalogue, 50 bytes. A record read from a damaged file decodes to a
// Corrupted error, never a crash.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kelb/error.hpp"
#include "kelb/types.hpp"

namespace kelb {

struct SerializedSavepoint {
  static constexpr uint8_t VERSION = 3;
  static constexpr size_t SERIALIZED_SIZE = 50;

  uint8_t version = VERSION;
  SavepointId savepoint_id = 0;
  TransactionId transaction_id = 0;
  std::optional<BtreeHeader> root;

  // version, savepoint id (u64), transaction id (u64), root-present byte, then the root (32
  // bytes, zero when absent), all little-endian.
  std::array<uint8_t, SERIALIZED_SIZE> to_bytes() const;
  bool operator==(const SerializedSavepoint&) const = default;
};

// "Corrupted savepoint record" for a length other than 50 or a root-present byte above 1;
// "Unsupported savepoint version: N" for a version other than 3. Root bytes are ignored when the
// root is absent.
Result<SerializedSavepoint> savepoint_from_bytes(std::span<const uint8_t> bytes);

}  // namespace kelb
