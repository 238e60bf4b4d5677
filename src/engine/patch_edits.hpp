// PatchEdits: the edit list of one files_apply_patch as read straight from a request body, with
// only what the operation looks at kept per edit (its path, delete flag, mode and new content,
// each as the generic arguments readers would see it) and the texts held in a TextArena. A
// large patch then costs about its body once, not a parsed tree of it.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/text_arena.hpp"

namespace trelm {

class PatchEdits {
 public:
  struct Edit {
    // Each text is meaningful only when its flag says the member was a string.
    std::string_view path;
    std::string_view mode;
    std::string_view content;
    std::string_view base64;
    bool has_path = false;
    bool has_mode = false;
    bool has_content = false;  // "content" is a string
    bool has_base64 = false;   // "base64" is a string
    bool remove = false;       // "delete" is true
  };

  // A new edit at the end, with nothing set.
  Edit& add() { return edits_.emplace_back(); }
  std::size_t size() const { return edits_.size(); }
  Edit& operator[](std::size_t i) { return edits_[i]; }
  const Edit& operator[](std::size_t i) const { return edits_[i]; }

  // Where the edits' texts live.
  TextArena& texts() { return texts_; }
  // Lets go of all edits and their texts.
  void clear();

  // The edit list as a generic "edits" array that the generic readers read the same way.
  nlohmann::json to_value() const;

 private:
  std::deque<Edit> edits_;
  TextArena texts_;
};

// A files_apply_patch call whose edits were read into a PatchEdits: `arguments` holds every other
// member of the call's arguments. (Not an aggregate, so that a braced argument list is never
// taken for one.)
struct PatchCall {
  PatchCall(nlohmann::json arguments_, PatchEdits edits_)
      : arguments(std::move(arguments_)), edits(std::move(edits_)) {}

  // The generic form of the call: the edits become the `edits` argument again and are freed.
  nlohmann::json into_arguments() && {
    arguments["edits"] = edits.to_value();
    edits.clear();
    return std::move(arguments);
  }

  nlohmann::json arguments;
  PatchEdits edits;
};

}  // namespace trelm
