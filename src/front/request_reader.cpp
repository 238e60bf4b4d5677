#include "front/request_reader.hpp"

#include <utility>

#include "util/json_reader.hpp"

namespace trelm {

namespace {

using json::Reader;
using json::ValueKind;

// The text of a member that is a string, kept in `texts`; false (and the value read and
// dropped) for any other value.
Result<bool> read_text_member(Reader& reader, TextArena& texts, std::string_view& out) {
  if (TRELM_TRY(reader.peek_value()) != ValueKind::String) {
    TRELM_TRY(reader.read_value());
    return false;
  }
  out = texts.keep(TRELM_TRY(reader.read_string()));
  return true;
}

// One element of the edits: what the operation reads of it. An element that is not an object
// has none of the members. A repeated member keeps the later value, as in a parsed object.
Status read_edit(Reader& reader, PatchEdits& edits) {
  PatchEdits::Edit& edit = edits.add();
  if (TRELM_TRY(reader.peek_value()) != ValueKind::Object) {
    TRELM_TRY(reader.read_value());
    return {};
  }
  TRELM_TRY_VOID(reader.begin_object());
  TextArena& texts = edits.texts();
  for (bool first = true; TRELM_TRY(reader.next_member(first)); first = false) {
    Result<std::string> name = reader.read_key();
    if (!name) return std::unexpected(std::move(name).error());
    const std::string_view key = *name;
    if (key == "path") {
      edit.has_path = TRELM_TRY(read_text_member(reader, texts, edit.path));
    } else if (key == "mode") {
      edit.has_mode = TRELM_TRY(read_text_member(reader, texts, edit.mode));
    } else if (key == "content") {
      edit.has_content = TRELM_TRY(read_text_member(reader, texts, edit.content));
    } else if (key == "base64") {
      edit.has_base64 = TRELM_TRY(read_text_member(reader, texts, edit.base64));
    } else if (key == "delete") {
      const nlohmann::json value = TRELM_TRY(reader.read_value());
      edit.remove = value.is_boolean() && value.get<bool>();
    } else {
      TRELM_TRY(reader.read_value());
    }
  }
  return {};
}

Status read_edits(Reader& reader, PatchEdits& edits) {
  TRELM_TRY_VOID(reader.begin_array());
  for (bool first = true; TRELM_TRY(reader.next_element(first)); first = false) TRELM_TRY_VOID(read_edit(reader, edits));
  return {};
}

// The arguments object, its "edits" array (when it is one) read into `edits`.
Result<nlohmann::json> read_arguments(Reader& reader, std::optional<PatchEdits>& edits) {
  TRELM_TRY_VOID(reader.begin_object());
  nlohmann::json arguments = nlohmann::json::object();
  for (bool first = true; TRELM_TRY(reader.next_member(first)); first = false) {
    std::string key = TRELM_TRY(reader.read_key());
    if (key == "edits" && TRELM_TRY(reader.peek_value()) == ValueKind::Array) {
      arguments.erase(key);
      edits.emplace();
      TRELM_TRY_VOID(read_edits(reader, *edits));
      continue;
    }
    if (key == "edits") edits.reset();
    arguments[std::move(key)] = TRELM_TRY(reader.read_value());
  }
  return arguments;
}

// A body that is an object, read member by member: when its last "arguments" member is an
// object holding an "edits" array, the edits go into `patch` and the other arguments with them;
// otherwise the request is the generic value.
Result<DaemonRequest> read_object_request(std::string_view body) {
  Reader reader(body);
  DaemonRequest out;
  out.request = nlohmann::json::object();
  TRELM_TRY_VOID(reader.begin_object());
  std::optional<PatchEdits> edits;
  for (bool first = true; TRELM_TRY(reader.next_member(first)); first = false) {
    std::string key = TRELM_TRY(reader.read_key());
    if (key == "arguments") {
      edits.reset();
      if (TRELM_TRY(reader.peek_value()) == ValueKind::Object) {
        out.request[std::move(key)] = TRELM_TRY(read_arguments(reader, edits));
        continue;
      }
    }
    out.request[std::move(key)] = TRELM_TRY(reader.read_value());
  }
  TRELM_TRY_VOID(reader.finish());
  if (edits) {
    nlohmann::json& arguments = out.request["arguments"];
    out.patch.emplace(std::move(arguments), std::move(*edits));
    arguments = nullptr;
  }
  return out;
}

}  // namespace

Result<DaemonRequest> read_daemon_request(std::string_view body) {
  // A body that does not start as an object, or is not the shape read compactly, or does not
  // read at all, is read again the generic way: its value or its error are then that reader's.
  if (Reader probe(body); probe.peek_value() == ValueKind::Object) {
    auto read = read_object_request(body);
    if (read && !read->patch) return read;
    if (read) {
      const auto operation = read->request.find("operation");
      if (operation != read->request.end() && operation->is_string() && *operation == "files_apply_patch")
        return read;
    }
  }
  DaemonRequest generic;
  generic.request = TRELM_TRY(json::read_json_value(body));
  return generic;
}

}  // namespace trelm
