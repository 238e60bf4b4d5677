// SearchPositions: where the latest pages of recent regular-expression searches stopped, so that
// asking for the next page continues the walk there instead of starting it again at the first
// file. A position only says where to look; the search re-reads what it needs from that point, so
// its answers are those of a walk from the start. Bounded: the least recently used is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace trelm {

// What a walk had read and searched from a position on when it stopped there, so that the next
// page takes it instead of reading it again. Its form is the search's own; here it is only
// counted, by the bytes it holds.
struct SearchReadAhead {
  virtual ~SearchReadAhead() = default;
  std::size_t bytes = 0;
};

// A point of a search walk just before one match.
struct SearchPosition {
  std::string path;           // the file holding the match
  std::size_t line = 0;       // index of the match's line among that file's lines (from 0)
  std::uint64_t seen = 0;     // matches before it
  std::uint64_t skipped = 0;  // files passed over before it
  std::shared_ptr<const SearchReadAhead> ahead;  // may be null
  std::uint64_t walk_bytes = 0;  // the bytes the whole walk may read, as its first page counted them
};

class SearchPositions {
 public:
  static constexpr std::size_t CAPACITY = 32;
  // The bytes of read-ahead kept over all positions; the least recently used positions lose
  // theirs first (and keep the position itself).
  static constexpr std::size_t MAX_READ_AHEAD_BYTES = std::size_t{16} << 20;

  // The position of search `key` with the most matches before it, but not more than `offset`;
  // none when no such position is kept.
  std::optional<SearchPosition> find(std::string_view key, std::uint64_t offset);
  // Keeps `position` for search `key`, replacing one with the same count of matches before it.
  void remember(std::string key, SearchPosition position);

  // How many finds answered a position, and the bytes of read-ahead kept (testing aids).
  std::uint64_t hits() const;
  std::size_t read_ahead_bytes() const;
  void clear();

 private:
  struct Kept {
    std::string key;
    SearchPosition position;
  };
  mutable std::mutex mutex_;
  std::list<Kept> kept_;  // most recently used first
  std::uint64_t hits_ = 0;
};

}  // namespace trelm
