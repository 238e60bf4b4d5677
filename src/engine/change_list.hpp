// ChangeList: the change set of a large edit held compactly. Each changed path has one
// fixed-size record (a new blob's binary id, mode and size, or a deletion) and its text in a
// TextArena, where a ChangeMap spends a tree node and three strings. Once sorted it is walked in
// path order and writes exactly the text of the ChangeMap it stands for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/text_arena.hpp"
#include "records/entry.hpp"
#include "util/blake3.hpp"
#include "util/error.hpp"

namespace trelm {

class ChangeList {
 public:
  struct Change {
    std::string_view path;
    Blake3Digest oid{};
    std::uint64_t size = 0;
    std::uint8_t mode = 0;  // index into the new-content modes
    bool deleted = false;
  };

  void reserve(std::size_t count) { changes_.reserve(count); }
  // A change of `path` (copied) with nothing set yet; its index is size() before the call.
  Change& add(std::string_view path);
  // Makes `change` a new blob: `entry` must be a "blob" entry of a new-content mode ("100644",
  // "100755" or "120000") whose id is 64 lower-case hex digits.
  static Status set_blob(Change& change, const Entry& entry);
  // Reads a blob id (64 lower-case hex digits) into `out`; false for anything else.
  static bool parse_blob_id(std::string_view hex, Blake3Digest& out);

  std::size_t size() const { return changes_.size(); }
  Change& operator[](std::size_t i) { return changes_[i]; }
  const Change& operator[](std::size_t i) const { return changes_[i]; }
  const Change* begin() const { return changes_.data(); }
  const Change* end() const { return changes_.data() + changes_.size(); }
  // Keeps only the first `count` changes.
  void truncate(std::size_t count) { changes_.resize(count); }

  // Puts the changes in ascending path order (byte order). The paths must be distinct.
  void sort();
  // The change of `path` once sorted, or null.
  const Change* find(std::string_view path) const;

  // The entry a change stands for, written into `out` (whose buffers are reused); a deletion
  // has none.
  static void entry_of(const Change& change, Entry& out);
  // Appends the change map's text (an object of path -> entry or null), as a ChangeMap with the
  // same changes writes it. The list must be sorted.
  void write_json(std::string& out) const;
  // About the length of that text.
  std::size_t text_size_estimate() const;

 private:
  std::vector<Change> changes_;
  TextArena paths_;
};

}  // namespace trelm
