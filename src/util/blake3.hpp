// BLAKE3 in its plain hash mode with the default 32-byte output: content ids and fingerprints
// are these digests. Input can be fed in pieces (update, then finalize) or hashed at once; the
// digest never depends on how the input was split. Vector code is chosen at run time from what
// the processor offers, and every implementation gives the same digests.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace trelm {

using Blake3Digest = std::array<uint8_t, 32>;

// The compression code paths. `automatic` picks the widest one the processor supports.
enum class Blake3Implementation { automatic, portable, sse41, avx2, avx512 };

bool blake3_supported(Blake3Implementation implementation);

namespace blake3_detail {
struct Backend;
}

class Blake3 {
 public:
  Blake3();
  // Falls back to the portable code when the processor lacks the requested one.
  explicit Blake3(Blake3Implementation implementation);

  Blake3& update(std::span<const uint8_t> bytes);
  Blake3& update(std::string_view bytes);

  // The digest of everything fed so far; the hasher stays usable for more input.
  Blake3Digest finalize() const;
  std::string finalize_hex() const;

 private:
  struct ChunkState {
    uint32_t cv[8];
    uint64_t counter;
    uint8_t block[64];
    uint8_t block_len;
    uint8_t blocks_compressed;
    size_t len() const { return size_t{blocks_compressed} * 64 + block_len; }
  };

  void reset_chunk(uint64_t counter);
  void chunk_update(const uint8_t* input, size_t len);
  void push_cv(const uint8_t cv[32], uint64_t chunk_counter);
  void merge_cv_stack(uint64_t total_chunks);

  const blake3_detail::Backend* backend_;
  ChunkState chunk_;
  // One chaining value per complete subtree still waiting for its right sibling: at most one per
  // bit of a 64-bit byte count, plus one that lazy merging leaves on top.
  uint8_t cv_stack_[55 * 32];
  uint8_t cv_stack_len_ = 0;
};

Blake3Digest blake3_digest(std::span<const uint8_t> bytes);
Blake3Digest blake3_digest(std::string_view bytes);
std::string blake3_hex(std::span<const uint8_t> bytes);
std::string blake3_hex(std::string_view bytes);

// 64 lower-case hexadecimal digits.
std::string to_hex(const Blake3Digest& digest);

}  // namespace trelm
