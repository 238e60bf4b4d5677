#include "util/base64.hpp"

#include <array>
#include <cstring>

namespace trelm {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t INVALID = 0xFF;

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  table.fill(INVALID);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> DECODE = make_decode_table();

// The two symbols of every 12 bits, first symbol first: a group of three bytes is written with
// two look-ups instead of four.
constexpr std::array<std::array<char, 2>, 4096> make_pair_table() {
  std::array<std::array<char, 2>, 4096> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = {ALPHABET[i >> 6], ALPHABET[i & 63]};
  return table;
}
constexpr std::array<std::array<char, 2>, 4096> PAIRS = make_pair_table();

}  // namespace

void append_base64(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  // Written in place into room made once, four symbols for every three bytes.
  const size_t at = out.size();
  const size_t length = at + (size + 2) / 3 * 4;
  // The text already there is kept; the writer fills the rest and returns the whole length.
  out.resize_and_overwrite(length, [&](char* data, size_t) {
    char* p = data + at;
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
      const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
      std::memcpy(p, PAIRS[v >> 12].data(), 2);
      std::memcpy(p + 2, PAIRS[v & 0xFFF].data(), 2);
      p += 4;
    }
    const size_t rest = size - i;
    if (rest > 0) {
      uint32_t v = uint32_t{bytes[i]} << 16;
      if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
      p[0] = ALPHABET[v >> 18];
      p[1] = ALPHABET[(v >> 12) & 63];
      p[2] = rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
      p[3] = '=';
    }
    return length;
  });
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
  auto byte_at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Symbols run up to the first "="; only "=" may follow it.
  size_t symbols = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      symbols = i;
      break;
    }
    if (DECODE[byte_at(i)] == INVALID) return fail("Invalid symbol {}, offset {}.", byte_at(i), i);
  }
  for (size_t i = symbols + 1; i < text.size(); ++i) {
    // Data after padding: the padding itself was misplaced.
    if (text[i] != '=') {
      if (DECODE[byte_at(i)] == INVALID) return fail("Invalid symbol {}, offset {}.", byte_at(i), i);
      return fail("Invalid symbol {}, offset {}.", byte_at(symbols), symbols);
    }
  }
  // One symbol alone carries only six bits: no byte ends there.
  if (symbols % 4 == 1) return fail("Invalid input length: {}", text.size());

  size_t tail = symbols % 4;
  if (tail != 0) {
    uint8_t last = DECODE[byte_at(symbols - 1)];
    uint8_t unused_mask = tail == 2 ? 0x0F : 0x03;
    if (last & unused_mask) return fail("Invalid last symbol {}, offset {}.", byte_at(symbols - 1), symbols - 1);
  }
  size_t padding = text.size() - symbols;
  if (padding != (4 - tail) % 4) return fail("Invalid padding");

  std::vector<uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | DECODE[byte_at(i)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace trelm
