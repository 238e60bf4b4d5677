// Ids that the temporary copies make out of other ids ("legacy-{repo}", "recovery-{lease}-{rnd}").
// Such an id must still satisfy the identifier rule (at most 100 bytes), or the records it names
// could be written but never read, released or dropped again. A composed id keeps its plain form
// whenever that fits; a longer one is shortened deterministically, so the same input id always
// gives the same shortened form.
#pragma once

#include <string>
#include <string_view>

namespace trelm {

// `prefix` + `id` + `suffix` when that is at most 100 bytes; otherwise `prefix`, the first bytes
// of `id`, "-", the first 16 hex digits of the BLAKE3 digest of the whole `id`, and `suffix`,
// with as many bytes of `id` kept as make exactly 100 bytes. The result is not checked here:
// callers pass it to `validate_identifier` before writing anything (a prefix and suffix that
// leave no room give a result that fails that check).
std::string fit_identifier(std::string_view prefix, std::string_view id, std::string_view suffix);

}  // namespace trelm
