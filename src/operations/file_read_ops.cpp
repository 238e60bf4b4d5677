#include "operations/file_read_ops.hpp"

#include <string>

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "engine/tree_diff.hpp"
#include "util/base64.hpp"
#include "util/blake3.hpp"
#include "util/glob.hpp"
#include "util/utf8.hpp"

namespace trelm {

namespace {

nlohmann::json file_entry_json(const std::string& path, const Entry& entry) {
  return nlohmann::json{{"mode", entry.mode},
                        {"object", entry.oid},
                        {"path", path},
                        {"size", entry.size},
                        {"source", entry.source}};
}

Result<GlobSet> compile_glob_argument(const nlohmann::json& arguments) {
  return GlobSet::compile(optional_string_argument(arguments, "glob", "**"));
}

}  // namespace

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t line_end = end;
    if (line_end > start && text[line_end - 1] == '\r') --line_end;
    lines.push_back(text.substr(start, line_end - start));
    start = end + 1;
  }
  return lines;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the character that straddles the cut.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

Result<nlohmann::json> files_list(Engine&, const WorkspaceContext& context, const nlohmann::json& arguments) {
  GlobSet globs = TRELM_TRY(compile_glob_argument(arguments));
  std::string prefix = optional_string_argument(arguments, "path", "");
  if (!prefix.empty()) prefix = TRELM_TRY(validate_relative_path(prefix));

  nlohmann::json entries = nlohmann::json::array();
  std::uint64_t total = 0;
  for (const auto& [path, entry] : context.tree) {
    if (!path_filter_matches(path, globs, prefix)) continue;
    if (total >= context.offset && total - context.offset < context.limit) entries.push_back(file_entry_json(path, entry));
    ++total;
  }
  std::uint64_t next = context.offset + entries.size();
  return nlohmann::json{{"entries", std::move(entries)},
                        {"next_offset", next < total ? nlohmann::json(next) : nlohmann::json(nullptr)},
                        {"revision", context.workspace.head},
                        {"total", total}};
}

Result<nlohmann::json> files_read(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments) {
  std::string path = TRELM_TRY(required_string_argument(arguments, "path"));
  path = TRELM_TRY(validate_relative_path(path));
  const Entry* entry = context.tree.get(path);
  if (entry == nullptr) return fail("file not found");
  GitReaderContext git;
  std::string content = TRELM_TRY(engine.read_entry_content(context.repository->id, *entry, git));
  std::string hash = blake3_hex(content);

  if (optional_flag_argument(arguments, "binary")) {
    return nlohmann::json{{"base64", base64_encode(std::string_view(content))},
                          {"hash", std::move(hash)},
                          {"path", path},
                          {"revision", context.workspace.head}};
  }
  if (!is_valid_utf8(content)) return fail("file is binary; request binary=true");

  std::vector<std::string_view> lines = split_text_lines(content);
  std::uint64_t start = std::max<std::uint64_t>(optional_count_argument(arguments, "start_line", 1), 1);
  std::uint64_t count = optional_count_argument(arguments, "line_count", 200, MAX_READ_LINES);
  std::string selected;
  for (std::uint64_t n = start; n - start < count && n <= lines.size(); ++n) {
    if (n != start) selected.push_back('\n');
    selected.append(lines[n - 1]);
  }
  bool truncated = false;
  if (selected.size() > engine.config.max_output_bytes) {
    selected.resize(cut_at_char_boundary(selected, engine.config.max_output_bytes).size());
    truncated = true;
  }
  bool trailing_newline = !content.empty() && content.back() == '\n';
  return nlohmann::json{{"content", std::move(selected)},
                        {"hash", std::move(hash)},
                        {"mode", entry->mode},
                        {"path", path},
                        {"revision", context.workspace.head},
                        {"start_line", start},
                        {"total_lines", lines.size()},
                        {"trailing_newline", trailing_newline},
                        {"truncated", truncated}};
}

}  // namespace trelm
