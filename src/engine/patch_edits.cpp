/*
 * Lets go of an edit list with its texts, or rebuilds it as the generic JSON array, where a member
 * appears only if its flag was set.
 */
#include "engine/patch_edits.hpp"

namespace trelm {

void PatchEdits::clear() {
  // Swapped, since clear() on a deque may keep memory.
  std::deque<Edit>().swap(edits_);
  texts_.clear();
}

nlohmann::json PatchEdits::to_value() const {
  nlohmann::json list = nlohmann::json::array();
  for (const Edit& edit : edits_) {
    nlohmann::json element = nlohmann::json::object();
    if (edit.has_path) element["path"] = edit.path;
    if (edit.has_mode) element["mode"] = edit.mode;
    if (edit.remove) element["delete"] = true;
    if (edit.has_content) element["content"] = edit.content;
    if (edit.has_base64) element["base64"] = edit.base64;
    list.push_back(std::move(element));
  }
  return list;
}

}  // namespace trelm
