/*
 * Joins a prefix, an id and a suffix into one identifier, replacing the tail of an overlong id
 * with a digest so that long ids sharing a beginning stay apart.
 */
#include "leases/lease_ids.hpp"

#include "engine/paths.hpp"
#include "util/blake3.hpp"

namespace trelm {

std::string fit_identifier(std::string_view prefix, std::string_view id, std::string_view suffix) {
  std::string out;
  if (prefix.size() + id.size() + suffix.size() <= MAX_IDENTIFIER_BYTES) {
    out.reserve(prefix.size() + id.size() + suffix.size());
    out.append(prefix).append(id).append(suffix);
    return out;
  }
  constexpr std::size_t DIGEST_HEX = 16;
  const std::string digest = Blake3().update(id).finalize_hex().substr(0, DIGEST_HEX);
  const std::size_t fixed = prefix.size() + 1 + DIGEST_HEX + suffix.size();
  // With prefix "legacy-" and no suffix, `fixed` is 7 + 1 + 16 = 24 and 76 bytes of the id stay;
  // the 0 branch keeps the unsigned subtraction from wrapping.
  const std::size_t kept = fixed < MAX_IDENTIFIER_BYTES ? MAX_IDENTIFIER_BYTES - fixed : 0;
  out.append(prefix).append(id.substr(0, kept)).append("-").append(digest).append(suffix);
  return out;
}

}  // namespace trelm
