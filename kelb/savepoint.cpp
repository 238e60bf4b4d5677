#include "kelb/savepoint.hpp"

#include <fmt/format.h>

#include "kelb/tree_store/page_store/stored_form.hpp"

namespace kelb {

namespace {
constexpr size_t SAVEPOINT_ID_AT = 1;
constexpr size_t TRANSACTION_ID_AT = 9;
constexpr size_t ROOT_PRESENT_AT = 17;
constexpr size_t ROOT_AT = 18;

void store_u64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

std::array<uint8_t, SerializedSavepoint::SERIALIZED_SIZE> SerializedSavepoint::to_bytes() const {
  std::array<uint8_t, SERIALIZED_SIZE> out{};
  out[0] = version;
  store_u64(out.data() + SAVEPOINT_ID_AT, savepoint_id);
  store_u64(out.data() + TRANSACTION_ID_AT, transaction_id);
  if (root) {
    out[ROOT_PRESENT_AT] = 1;
    auto r = root->to_bytes();
    std::copy(r.begin(), r.end(), out.begin() + ROOT_AT);
  }
  return out;
}

Result<SerializedSavepoint> savepoint_from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != SerializedSavepoint::SERIALIZED_SIZE) {
    return std::unexpected(StorageError::corrupted("Corrupted savepoint record"));
  }
  if (bytes[0] != SerializedSavepoint::VERSION) {
    return std::unexpected(StorageError::corrupted(fmt::format("Unsupported savepoint version: {}", bytes[0])));
  }
  if (bytes[ROOT_PRESENT_AT] > 1) return std::unexpected(StorageError::corrupted("Corrupted savepoint record"));
  SerializedSavepoint s;
  s.version = bytes[0];
  s.savepoint_id = load_u64(bytes, SAVEPOINT_ID_AT);
  s.transaction_id = load_u64(bytes, TRANSACTION_ID_AT);
  if (bytes[ROOT_PRESENT_AT] == 1) s.root = BtreeHeader::from_bytes(bytes.subspan(ROOT_AT));
  return s;
}

}  // namespace kelb
