#include "util/blake3.hpp"

#include <algorithm>
#include <bit>

#include "util/blake3_impl.hpp"

namespace trelm {
namespace blake3_detail {
namespace {

inline uint32_t rotr(uint32_t w, int c) { return std::rotr(w, c); }

inline void g(uint32_t* s, size_t a, size_t b, size_t c, size_t d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

}  // namespace

void compress_portable(uint32_t cv[8], const uint8_t block[BLOCK_LEN], uint8_t block_len, uint64_t counter,
                       uint8_t flags) {
  uint32_t m[16];
  for (size_t i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                    IV[0], IV[1], IV[2], IV[3], static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32), block_len, flags};
  for (const auto& r : MSG_SCHEDULE) {
    g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
    g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
    g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
    g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
    g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
    g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
    g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
    g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
  }
  for (size_t i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
}

void hash_many_portable(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                        uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                        uint8_t flags_end, uint8_t* out) {
  for (size_t i = 0; i < num_inputs; ++i) {
    uint32_t cv[8];
    std::copy(key, key + 8, cv);
    for (size_t b = 0; b < blocks; ++b) {
      uint8_t block_flags = flags;
      if (b == 0) block_flags |= flags_start;
      if (b + 1 == blocks) block_flags |= flags_end;
      compress_portable(cv, inputs[i] + b * BLOCK_LEN, BLOCK_LEN, counter, block_flags);
    }
    store_cv(out + i * OUT_LEN, cv);
    if (increment_counter) ++counter;
  }
}

namespace {

const Backend PORTABLE{"portable", 1, compress_portable, hash_many_portable};

const Backend* backend_for(Blake3Implementation implementation) {
  switch (implementation) {
    case Blake3Implementation::portable:
      return &PORTABLE;
    case Blake3Implementation::sse41:
      return sse41_backend() ? sse41_backend() : &PORTABLE;
    case Blake3Implementation::avx2:
      return avx2_backend() ? avx2_backend() : &PORTABLE;
    case Blake3Implementation::avx512:
      return avx512_backend() ? avx512_backend() : &PORTABLE;
    case Blake3Implementation::automatic:
      break;
  }
  static const Backend* const best = avx512_backend()  ? avx512_backend()
                                     : avx2_backend()  ? avx2_backend()
                                     : sse41_backend() ? sse41_backend()
                                                       : &PORTABLE;
  return best;
}

// The last block of a node, kept so that the caller can compress it as a chaining value or, at
// the root, with the root flag.
struct Output {
  uint32_t cv[8];
  uint8_t block[BLOCK_LEN];
  uint8_t block_len;
  uint64_t counter;
  uint8_t flags;

  void chaining_value(const Backend& backend, uint8_t out[OUT_LEN]) const {
    uint32_t words[8];
    std::copy(cv, cv + 8, words);
    backend.compress(words, block, block_len, counter, flags);
    store_cv(out, words);
  }

  Blake3Digest root_hash(const Backend& backend) const {
    uint32_t words[8];
    std::copy(cv, cv + 8, words);
    backend.compress(words, block, block_len, 0, flags | ROOT);
    Blake3Digest digest;
    store_cv(digest.data(), words);
    return digest;
  }
};

Output parent_output(const uint8_t left[OUT_LEN], const uint8_t right[OUT_LEN]) {
  Output out;
  std::copy(IV, IV + 8, out.cv);
  std::memcpy(out.block, left, OUT_LEN);
  std::memcpy(out.block + OUT_LEN, right, OUT_LEN);
  out.block_len = BLOCK_LEN;
  out.counter = 0;
  out.flags = PARENT;
  return out;
}

// The largest power of two that is at most `n` (n > 0).
uint64_t largest_power_of_two_at_most(uint64_t n) { return std::bit_floor(n); }

// Bytes in the left subtree of a node over `len` bytes (len > CHUNK_LEN): the largest power of
// two number of whole chunks that leaves at least one byte for the right.
size_t left_subtree_len(size_t len) {
  size_t full_chunks = (len - 1) / CHUNK_LEN;
  return static_cast<size_t>(largest_power_of_two_at_most(full_chunks)) * CHUNK_LEN;
}

// The chaining value of one chunk (or its leading part) hashed on its own.
void chunk_cv(const Backend& backend, const uint8_t* input, size_t len, uint64_t counter, uint8_t out[OUT_LEN]) {
  uint32_t cv[8];
  std::copy(IV, IV + 8, cv);
  uint8_t flags = CHUNK_START;
  // Every block but the last is compressed here; the last one (possibly short or empty)
  // carries CHUNK_END.
  while (len > BLOCK_LEN) {
    backend.compress(cv, input, BLOCK_LEN, counter, flags);
    flags = 0;
    input += BLOCK_LEN;
    len -= BLOCK_LEN;
  }
  uint8_t block[BLOCK_LEN] = {};
  std::memcpy(block, input, len);
  backend.compress(cv, block, static_cast<uint8_t>(len), counter, flags | CHUNK_END);
  store_cv(out, cv);
}

constexpr size_t MAX_DEGREE_OR_2 = std::max<size_t>(MAX_DEGREE, 2);

// Chaining values of the chunks of `input` (at most degree chunks, the last possibly partial).
size_t compress_chunks_parallel(const Backend& backend, const uint8_t* input, size_t len, uint64_t counter,
                                uint8_t* out) {
  const uint8_t* chunks[MAX_DEGREE];
  size_t n = 0;
  size_t offset = 0;
  while (len - offset >= CHUNK_LEN) {
    chunks[n++] = input + offset;
    offset += CHUNK_LEN;
  }
  backend.hash_many(chunks, n, CHUNK_LEN / BLOCK_LEN, IV, counter, true, 0, CHUNK_START, CHUNK_END, out);
  if (offset < len) {
    chunk_cv(backend, input + offset, len - offset, counter + n, out + n * OUT_LEN);
    return n + 1;
  }
  return n;
}

// One level of parent nodes over adjacent pairs of `num_cvs` chaining values; an odd last value
// moves up unchanged.
size_t compress_parents_parallel(const Backend& backend, const uint8_t* cvs, size_t num_cvs, uint8_t* out) {
  const uint8_t* parents[MAX_DEGREE_OR_2];
  size_t n = num_cvs / 2;
  for (size_t i = 0; i < n; ++i) parents[i] = cvs + 2 * i * OUT_LEN;
  backend.hash_many(parents, n, 1, IV, 0, false, PARENT, 0, 0, out);
  if (num_cvs % 2) {
    std::memcpy(out + n * OUT_LEN, cvs + 2 * n * OUT_LEN, OUT_LEN);
    return n + 1;
  }
  return n;
}

// Hashes a subtree whose first chunk is `counter` down to at most max(degree, 2) chaining
// values (at least 2 when the input has more than one chunk), keeping the vector lanes full.
size_t compress_subtree_wide(const Backend& backend, const uint8_t* input, size_t len, uint64_t counter,
                             uint8_t* out) {
  if (len <= backend.degree * CHUNK_LEN) return compress_chunks_parallel(backend, input, len, counter, out);

  size_t left_len = left_subtree_len(len);
  uint64_t right_counter = counter + left_len / CHUNK_LEN;
  uint8_t children[2 * MAX_DEGREE_OR_2 * OUT_LEN];
  size_t width = left_len == CHUNK_LEN ? 1 : std::max<size_t>(backend.degree, 2);
  size_t left_n = compress_subtree_wide(backend, input, left_len, counter, children);
  size_t right_n =
      compress_subtree_wide(backend, input + left_len, len - left_len, right_counter, children + width * OUT_LEN);
  // With one lane the two halves are single values: hand both up so the caller always gets two.
  if (left_n == 1) {
    std::memcpy(out, children, 2 * OUT_LEN);
    return 2;
  }
  return compress_parents_parallel(backend, children, left_n + right_n, out);
}

// The two children of the root of a subtree of more than one chunk.
void compress_subtree_to_parent_node(const Backend& backend, const uint8_t* input, size_t len, uint64_t counter,
                                     uint8_t out[2 * OUT_LEN]) {
  uint8_t cvs[MAX_DEGREE_OR_2 * OUT_LEN];
  size_t n = compress_subtree_wide(backend, input, len, counter, cvs);
  uint8_t next[MAX_DEGREE_OR_2 * OUT_LEN];
  while (n > 2) {
    n = compress_parents_parallel(backend, cvs, n, next);
    std::memcpy(cvs, next, n * OUT_LEN);
  }
  std::memcpy(out, cvs, 2 * OUT_LEN);
}

// The final block of a chunk, zero-padded, flagged as the chunk's end.
template <class Chunk>
Output chunk_output(const Chunk& chunk) {
  Output out;
  std::copy(chunk.cv, chunk.cv + 8, out.cv);
  std::memset(out.block, 0, BLOCK_LEN);
  std::memcpy(out.block, chunk.block, chunk.block_len);
  out.block_len = chunk.block_len;
  out.counter = chunk.counter;
  out.flags = static_cast<uint8_t>((chunk.blocks_compressed == 0 ? CHUNK_START : 0) | CHUNK_END);
  return out;
}

}  // namespace
}  // namespace blake3_detail

using namespace blake3_detail;

bool blake3_supported(Blake3Implementation implementation) {
  switch (implementation) {
    case Blake3Implementation::sse41:
      return sse41_backend() != nullptr;
    case Blake3Implementation::avx2:
      return avx2_backend() != nullptr;
    case Blake3Implementation::avx512:
      return avx512_backend() != nullptr;
    default:
      return true;
  }
}

Blake3::Blake3() : Blake3(Blake3Implementation::automatic) {}

Blake3::Blake3(Blake3Implementation implementation) : backend_(backend_for(implementation)) { reset_chunk(0); }

void Blake3::reset_chunk(uint64_t counter) {
  std::copy(IV, IV + 8, chunk_.cv);
  chunk_.counter = counter;
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

void Blake3::chunk_update(const uint8_t* input, size_t len) {
  ChunkState& chunk = chunk_;
  while (len > 0) {
    // A full buffered block is compressed only once more input shows it is not the last.
    if (chunk.block_len == BLOCK_LEN) {
      uint8_t flags = chunk.blocks_compressed == 0 ? CHUNK_START : 0;
      backend_->compress(chunk.cv, chunk.block, BLOCK_LEN, chunk.counter, flags);
      ++chunk.blocks_compressed;
      chunk.block_len = 0;
    }
    if (chunk.block_len == 0) {
      while (len > BLOCK_LEN) {
        uint8_t flags = chunk.blocks_compressed == 0 ? CHUNK_START : 0;
        backend_->compress(chunk.cv, input, BLOCK_LEN, chunk.counter, flags);
        ++chunk.blocks_compressed;
        input += BLOCK_LEN;
        len -= BLOCK_LEN;
      }
    }
    size_t take = std::min(len, BLOCK_LEN - chunk.block_len);
    std::memcpy(chunk.block + chunk.block_len, input, take);
    chunk.block_len = static_cast<uint8_t>(chunk.block_len + take);
    input += take;
    len -= take;
  }
}

void Blake3::merge_cv_stack(uint64_t total_chunks) {
  size_t keep = static_cast<size_t>(std::popcount(total_chunks));
  while (cv_stack_len_ > keep) {
    uint8_t* left = cv_stack_ + (cv_stack_len_ - 2) * OUT_LEN;
    parent_output(left, left + OUT_LEN).chaining_value(*backend_, left);
    --cv_stack_len_;
  }
}

void Blake3::push_cv(const uint8_t cv[OUT_LEN], uint64_t chunk_counter) {
  merge_cv_stack(chunk_counter);
  std::memcpy(cv_stack_ + cv_stack_len_ * OUT_LEN, cv, OUT_LEN);
  ++cv_stack_len_;
}

Blake3& Blake3::update(std::string_view bytes) {
  return update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Blake3& Blake3::update(std::span<const uint8_t> bytes) {
  const uint8_t* input = bytes.data();
  size_t len = bytes.size();
  if (len == 0) return *this;

  // Finish a chunk begun by an earlier call; it is pushed only when more input follows.
  if (chunk_.len() > 0) {
    size_t take = std::min(CHUNK_LEN - chunk_.len(), len);
    chunk_update(input, take);
    input += take;
    len -= take;
    if (len == 0) return *this;
    uint8_t cv[OUT_LEN];
    chunk_output(chunk_).chaining_value(*backend_, cv);
    push_cv(cv, chunk_.counter);
    reset_chunk(chunk_.counter + 1);
  }

  // Whole subtrees straight from the input, as large as the input and their alignment in the
  // tree allow, always leaving at least one byte: the last chunk may turn out to be the root.
  while (len > CHUNK_LEN) {
    uint64_t subtree_len = largest_power_of_two_at_most(len);
    uint64_t bytes_so_far = chunk_.counter * CHUNK_LEN;
    while (((subtree_len - 1) & bytes_so_far) != 0) subtree_len /= 2;
    uint64_t subtree_chunks = subtree_len / CHUNK_LEN;
    if (subtree_len <= CHUNK_LEN) {
      uint8_t cv[OUT_LEN];
      chunk_cv(*backend_, input, subtree_len, chunk_.counter, cv);
      push_cv(cv, chunk_.counter);
    } else {
      uint8_t pair[2 * OUT_LEN];
      compress_subtree_to_parent_node(*backend_, input, subtree_len, chunk_.counter, pair);
      push_cv(pair, chunk_.counter);
      push_cv(pair + OUT_LEN, chunk_.counter + subtree_chunks / 2);
    }
    chunk_.counter += subtree_chunks;
    input += subtree_len;
    len -= subtree_len;
  }

  if (len > 0) {
    chunk_update(input, len);
    merge_cv_stack(chunk_.counter);
  }
  return *this;
}

Blake3Digest Blake3::finalize() const {
  if (cv_stack_len_ == 0) return chunk_output(chunk_).root_hash(*backend_);

  size_t remaining = cv_stack_len_;
  Output out;
  if (chunk_.len() > 0) {
    out = chunk_output(chunk_);
  } else {
    // The input ended on a subtree boundary: the top two values are the root's children.
    out = parent_output(cv_stack_ + (remaining - 2) * OUT_LEN, cv_stack_ + (remaining - 1) * OUT_LEN);
    remaining -= 2;
  }
  while (remaining > 0) {
    uint8_t cv[OUT_LEN];
    out.chaining_value(*backend_, cv);
    out = parent_output(cv_stack_ + (remaining - 1) * OUT_LEN, cv);
    --remaining;
  }
  return out.root_hash(*backend_);
}

std::string Blake3::finalize_hex() const { return to_hex(finalize()); }

std::string to_hex(const Blake3Digest& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (uint8_t b : digest) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

Blake3Digest blake3_digest(std::span<const uint8_t> bytes) { return Blake3().update(bytes).finalize(); }
Blake3Digest blake3_digest(std::string_view bytes) { return Blake3().update(bytes).finalize(); }
std::string blake3_hex(std::span<const uint8_t> bytes) { return to_hex(blake3_digest(bytes)); }
std::string blake3_hex(std::string_view bytes) { return to_hex(blake3_digest(bytes)); }

}  // namespace trelm
