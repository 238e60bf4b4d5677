#include "records/virtual_tree.hpp"

#include "records/codec.hpp"

namespace trelm {

VirtualTree VirtualTree::from_sorted(std::vector<std::pair<std::string, Entry>> entries) {
  VirtualTree tree;
  tree.map_ = Map::from_sorted(std::move(entries));
  return tree;
}

nlohmann::json VirtualTree::to_json_value() const {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [path, entry] : map_) object[path] = entry_to_value(entry);
  return object;
}

Result<VirtualTree> VirtualTree::from_json_value(const nlohmann::json& value) {
  if (!value.is_object()) return fail(codec::invalid_type(value, "a map"));
  // A value's members are already unique and in byte order, so the tree is built in one pass.
  std::vector<std::pair<std::string, Entry>> entries;
  entries.reserve(value.size());
  for (const auto& [path, member] : value.items()) {
    entries.emplace_back(path, TRELM_TRY(Entry::from_json_value(member)));
  }
  return from_sorted(std::move(entries));
}

}  // namespace trelm
