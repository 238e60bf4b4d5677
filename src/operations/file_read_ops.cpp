#include "operations/file_read_ops.hpp"

#include <re2/re2.h>

#include <string>

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/record_store.hpp"
#include "engine/tree_diff.hpp"
#include "util/base64.hpp"
#include "util/blake3.hpp"
#include "util/glob.hpp"
#include "util/json_writer.hpp"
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

namespace {

// What a search's matches depend on: the tree (the head revision of the repository), the
// pattern, the case flag, the glob and the size cut. Each part carries its length, so no two
// different searches make one key.
std::string search_key(const Engine& engine, const WorkspaceContext& context, std::string_view pattern,
                       bool ignore_case, std::string_view glob) {
  std::string key;
  for (std::string_view part : {std::string_view(context.repository->id), std::string_view(context.workspace.head),
                                pattern, glob}) {
    key.append(std::to_string(part.size())).push_back(':');
    key.append(part);
  }
  key.push_back(ignore_case ? 'i' : 'c');
  key.append(std::to_string(engine.config.max_file_bytes));
  return key;
}

}  // namespace

Result<nlohmann::json> files_search(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments) {
  std::string pattern = TRELM_TRY(required_string_argument(arguments, "pattern"));
  const bool ignore_case = optional_flag_argument(arguments, "ignore_case");
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!ignore_case);
  // The engine gives the compiled program two thirds of its memory budget.
  options.set_max_mem(MAX_PATTERN_PROGRAM_BYTES / 2 * 3);
  RE2 regex(pattern, options);
  if (!regex.ok()) return fail(regex.error());
  const std::string glob = optional_string_argument(arguments, "glob", "**");
  GlobSet globs = TRELM_TRY(GlobSet::compile(glob));
  const std::uint64_t context_lines = optional_count_argument(arguments, "context", 2, MAX_SEARCH_CONTEXT);
  const std::uint64_t offset = context.offset;
  const std::uint64_t limit = context.limit;
  const std::uint64_t budget = engine.config.max_output_bytes;

  std::uint64_t skipped = 0;
  std::uint64_t seen = 0;
  std::uint64_t used = 0;
  bool truncated = false;
  SearchPosition stop;
  nlohmann::json results = nlohmann::json::array();
  std::string written;  // one match's text, to measure it

  // A later page of a search walked before starts where that walk stopped: the matches and
  // passed-over files before that point are counted already, and the walk from there on is the
  // one a walk from the start would make.
  std::string key = search_key(engine, context, pattern, ignore_case, glob);
  auto from = context.tree.begin();
  std::size_t first_line = 0;
  if (std::optional<SearchPosition> kept = engine.search_positions.find(key, offset)) {
    auto at = context.tree.lower_bound(kept->path);
    if (at != context.tree.end() && at->first == kept->path) {
      from = at;
      first_line = kept->line;
      seen = kept->seen;
      skipped = kept->skipped;
    }
  }

  // A search only reads: its blob reads share one read snapshot.
  GitReaderContext git;
  git.shared_snapshot = true;
  for (auto it = from; it != context.tree.end(); ++it, first_line = 0) {
    const auto& [path, entry] = *it;
    if (!globs.matches(path)) continue;
    if (entry.mode == "160000" || entry.size > engine.config.max_file_bytes) {
      ++skipped;
      continue;
    }
    std::string content = TRELM_TRY(engine.read_entry_content(context.repository->id, entry, git));
    if (contains_nul_byte(content) || !is_valid_utf8(content)) {
      ++skipped;
      continue;
    }
    std::vector<std::string_view> lines = split_text_lines(content);
    for (std::size_t i = first_line; i < lines.size(); ++i) {
      if (!RE2::PartialMatch(lines[i], regex)) continue;
      if (seen < offset) {
        ++seen;
        continue;
      }
      if (results.size() >= limit) {
        truncated = true;
        stop = SearchPosition{path, i, seen, skipped};
        break;
      }
      const std::uint64_t number = i + 1;
      const std::uint64_t first = number > context_lines ? number - context_lines : 1;
      const std::uint64_t last = std::min<std::uint64_t>(number + context_lines, lines.size());
      nlohmann::json around = nlohmann::json::array();
      for (std::uint64_t n = first; n <= last; ++n)
        around.push_back(std::string(cut_at_char_boundary(lines[n - 1], MAX_SEARCH_LINE_BYTES)));
      nlohmann::json match{{"context", std::move(around)},
                           {"context_start", first},
                           {"line", number},
                           {"path", path},
                           {"text", std::string(cut_at_char_boundary(lines[i], MAX_SEARCH_LINE_BYTES))},
                           {"text_truncated", lines[i].size() > MAX_SEARCH_LINE_BYTES}};
      // Compact text, as results are written; a path that is not UTF-8 must not throw here.
      written.clear();
      if (!json::write_value_as_dump(written, match)) {
        written = match.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      used += written.size();
      if (!results.empty() && used > budget) {
        truncated = true;
        stop = SearchPosition{path, i, seen, skipped};
        break;
      }
      results.push_back(std::move(match));
      ++seen;
    }
    if (truncated) break;
  }
  if (truncated) engine.search_positions.remember(std::move(key), std::move(stop));
  std::uint64_t next = offset + results.size();
  return nlohmann::json{{"matches", std::move(results)},
                        {"next_offset", truncated ? nlohmann::json(next) : nlohmann::json(nullptr)},
                        {"revision", context.workspace.head},
                        {"skipped_binary_or_large", skipped},
                        {"truncated", truncated}};
}

}  // namespace trelm
