// File content: new content becomes a blob (its id is the BLAKE3 hash of the raw bytes, its record
// "b/{id}" one zstd frame of them), and the content of any Entry is read back verified, from the
// blob record or from the repository's Git objects. A damaged blob record is never returned as
// content, and no read takes more than `max_file_bytes` + 1 bytes of memory for its output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace trelm {

// "b/" + blob id.
std::string blob_key(std::string_view blob_id);

// `content` as one zstd frame at `level`.
Result<std::string> compress_blob(std::string_view content, int level);

// Decodes zstd data, producing at most `limit` bytes (decoding stops there, so a frame that
// expands far beyond the limit costs no more memory than the limit). `expected_size` only sizes
// the first output buffer.
Result<std::string> decompress_bounded(std::string_view compressed, std::uint64_t limit,
                                       std::uint64_t expected_size);

// The new content of a file edit: the string member "content" (its UTF-8 bytes) or the string
// member "base64" (decoded, canonical form only); exactly one of them.
Result<std::string> content_argument(const nlohmann::json& arguments);
// The same taking the content string out of arguments the caller hands over.
Result<std::string> content_argument(nlohmann::json&& arguments);
// The two steps of that reading for a caller that found the members itself: the check that
// exactly one of them is a string, and the decoding of a "base64" text.
Status check_content_members(bool has_content, bool has_base64);
Result<std::string> decode_base64_content(std::string_view encoded);

}  // namespace trelm
