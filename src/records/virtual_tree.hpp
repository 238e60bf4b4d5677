// VirtualTree: the file tree of a revision, an ordered map from relative path to Entry, iterated
// in ascending byte order of the paths ("a", "a.txt", "a/b"). Copies are cheap and share
// structure: an edit to one copy never shows in another, and copies may be read from many
// threads. The tree reads and gives the file map form (an object from path to Entry).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/entry.hpp"
#include "util/error.hpp"
#include "util/persistent_map.hpp"

namespace trelm {

class VirtualTree {
 public:
  using Map = PersistentMap<Entry>;
  using const_iterator = Map::const_iterator;

  VirtualTree() = default;

  // Builds a tree from entries in ascending path order in linear time (other input is accepted,
  // a later entry of an equal path winning).
  static VirtualTree from_sorted(std::vector<std::pair<std::string, Entry>> entries);

  // The entry at `path`, or null. Valid while this tree is unchanged.
  const Entry* get(std::string_view path) const { return map_.find(path); }
  // Adds `path`, or replaces its entry.
  void insert(std::string path, Entry entry) { map_.insert(std::move(path), std::move(entry)); }
  // Removes `path`; nothing happens when it is absent. True when it was present.
  bool remove(std::string_view path) { return map_.erase(path); }

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  // The first entry whose path is not below `path` in the tree's order, or end().
  const_iterator lower_bound(std::string_view path) const { return map_.lower_bound(path); }

  // The file map form: an object from path to the Entry's value form.
  nlohmann::json to_json_value() const;
  // Reads the file map form: an object (else "invalid type: {}, expected a map") whose members
  // are read as Entry values; the first member that fails ends the reading with its error.
  static Result<VirtualTree> from_json_value(const nlohmann::json& value);

  friend bool operator==(const VirtualTree& a, const VirtualTree& b) { return a.map_ == b.map_; }

  // Checks the inner structure (a testing aid).
  bool check_structure() const { return map_.check_structure(); }

 private:
  Map map_;
};

}  // namespace trelm
