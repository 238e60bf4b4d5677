/*
 * Texts above SMALL_TEXT live as strings in a deque, the rest are packed into blocks. Take and
 * release recognise a large text by its data pointer, so they need the view as keep returned it,
 * not a part of it.
 */
#include "engine/text_arena.hpp"

#include <cstring>
#include <utility>

namespace trelm {

std::string_view TextArena::keep(std::string_view text) {
  if (text.size() > SMALL_TEXT) return keep(std::string(text));
  if (text.empty()) return {};
  // A new or cleared arena counts as full, so its first small text allocates a block.
  if (BLOCK_BYTES - used_ < text.size()) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(BLOCK_BYTES));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return std::string_view(at, text.size());
}

std::string_view TextArena::keep(std::string&& text) {
  if (text.size() <= SMALL_TEXT) return keep(std::string_view(text));
  large_.push_back(std::move(text));
  return large_.back();
}

std::string TextArena::take(std::string_view text) {
  std::string taken;
  if (std::string* own = find_large(text)) {
    taken.swap(*own);
  } else {
    taken.assign(text);
  }
  return taken;
}

void TextArena::release(std::string_view text) {
  // Swapping frees the buffer at once; the emptied string keeps its slot.
  if (std::string* own = find_large(text)) std::string().swap(*own);
}

std::string* TextArena::find_large(std::string_view text) {
  if (text.size() <= SMALL_TEXT) return nullptr;
  // Texts are let go of mostly in the order they were kept: the search starts where the last
  // one was found.
  for (std::size_t n = 0; n < large_.size(); ++n) {
    // With five texts and the last one found at index 2, the order is 3, 4, 0, 1, 2.
    const std::size_t i = (release_hint_ + n) % large_.size();
    if (large_[i].data() == text.data()) {
      release_hint_ = i + 1;
      return &large_[i];
    }
  }
  return nullptr;
}

void TextArena::clear() {
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  used_ = BLOCK_BYTES;
  std::deque<std::string>().swap(large_);
  release_hint_ = 0;
}

}  // namespace trelm
