// TextArena: many small byte strings kept in a few large blocks instead of one allocation each,
// for the per-entry texts of a large edit (paths, small file contents, compressed frames). A
// kept text stays where it is until the arena is cleared; a large text keeps its own buffer.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trelm {

class TextArena {
 public:
  TextArena() = default;
  TextArena(TextArena&&) noexcept = default;
  TextArena& operator=(TextArena&&) noexcept = default;

  // A copy of `text` that lives as long as the arena.
  std::string_view keep(std::string_view text);
  // The same, taking a large text's own buffer over instead of copying it.
  std::string_view keep(std::string&& text);
  // The text as a string of its own: a large one's buffer is taken out of the arena (as by
  // `release`), a small one copied.
  std::string take(std::string_view text);
  // Lets go of a text kept with its own buffer (others stay until `clear`); `text` must not be
  // used afterwards.
  void release(std::string_view text);
  // Lets go of everything.
  void clear();

 private:
  // The own buffer of a large kept text, or null.
  std::string* find_large(std::string_view text);

  // Texts up to this size are copied into blocks; a block wastes at most this much at its end.
  static constexpr std::size_t SMALL_TEXT = 16 * 1024;
  static constexpr std::size_t BLOCK_BYTES = 1024 * 1024;

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = BLOCK_BYTES;  // bytes taken in the last block
  // Deque: a kept text's buffer never moves while others are added.
  std::deque<std::string> large_;
  std::size_t release_hint_ = 0;
};

}  // namespace trelm
