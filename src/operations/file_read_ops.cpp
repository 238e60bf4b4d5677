#include "operations/file_read_ops.hpp"

#include <algorithm>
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
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  for_each_text_line(text, [&](std::string_view line) { lines.push_back(line); });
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

namespace {

// One files_read answer before it is given in either form: the content as read, and for the text
// form where its selected lines are: a run of the content, or joined apart when they are not one.
struct FileRead {
  std::string path;
  const Entry* entry = nullptr;
  std::string content;
  std::string hash;
  bool binary = false;
  // The text form only:
  std::string joined;             // the selected lines joined, when they are not one run
  bool run = true;                // else they are the run of `content` from `first` on
  std::size_t first = 0;
  std::size_t size = 0;           // of the selection (joined and cut)
  std::uint64_t start = 1;
  std::uint64_t total_lines = 0;
  bool truncated = false;
  bool trailing_newline = false;

  // The selected lines, joined and cut. (Offsets, not a view: moving a short string moves its
  // bytes.)
  std::string_view selected() const {
    return run ? std::string_view(content).substr(first, size) : std::string_view(joined).substr(0, size);
  }
};

// The BLAKE3 hex digest of an entry's content, as read. A stored blob's id is that digest, which
// the read has just checked; a Git blob's is kept under its object id.
std::string content_hash(Engine& engine, const Entry& entry, std::string_view content) {
  if (entry.source == "blob") return entry.oid;
  if (std::shared_ptr<const std::string> kept = engine.git_blob_hashes.get(entry.oid)) return *kept;
  std::string hash = blake3_hex(content);
  engine.git_blob_hashes.insert(entry.oid, hash);
  return hash;
}

Result<FileRead> read_file(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments) {
  FileRead read;
  read.path = TRELM_TRY(required_string_argument(arguments, "path"));
  read.path = TRELM_TRY(validate_relative_path(read.path));
  read.entry = context.tree.get(read.path);
  if (read.entry == nullptr) return fail("file not found");
  {
    GitReaderContext git;
    if (context.transaction != nullptr && *context.transaction) git.transaction = &**context.transaction;
    read.content = TRELM_TRY(engine.read_entry_content(context.repository->id, *read.entry, git));
  }
  // Nothing more is read from the database, and the read ends here (after the Git view opened in
  // it) instead of after the hashing and the writing of what may be a large answer: the pages it
  // keeps from reuse go back sooner.
  if (context.transaction != nullptr) context.transaction->reset();
  read.hash = content_hash(engine, *read.entry, read.content);
  read.binary = optional_flag_argument(arguments, "binary");
  if (read.binary) return read;
  if (!is_valid_utf8(read.content)) return fail("file is binary; request binary=true");

  read.start = std::max<std::uint64_t>(optional_count_argument(arguments, "start_line", 1), 1);
  const std::uint64_t count = optional_count_argument(arguments, "line_count", 200, MAX_READ_LINES);
  const std::string_view text = read.content;
  // The selected lines are one run of the content unless a line inside the run lost its "\r":
  // they are joined only from the first such line on.
  std::size_t& first = read.first;
  std::size_t last = 0;  // where the last selected line ends
  bool& run = read.run;
  std::uint64_t n = 0;
  for_each_text_line(text, [&](std::string_view line) {
    ++n;
    if (n < read.start || n - read.start >= count) return;
    const std::size_t at = static_cast<std::size_t>(line.data() - text.data());
    if (n == read.start) {
      first = at;
    } else {
      if (run && text[last] == '\r') {
        run = false;
        read.joined.assign(text.substr(first, last - first));
      }
      if (!run) read.joined.append("\n").append(line);
    }
    last = at + line.size();
  });
  read.total_lines = n;
  if (read.start <= n && count != 0) read.size = run ? last - first : read.joined.size();
  if (read.size > engine.config.max_output_bytes) {
    read.size = cut_at_char_boundary(read.selected(), engine.config.max_output_bytes).size();
    read.truncated = true;
  }
  read.trailing_newline = !text.empty() && text.back() == '\n';
  return read;
}

}  // namespace

Result<nlohmann::json> files_read(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments) {
  FileRead read = TRELM_TRY(read_file(engine, context, arguments));
  if (read.binary) {
    return nlohmann::json{{"base64", base64_encode(std::string_view(read.content))},
                          {"hash", std::move(read.hash)},
                          {"path", std::move(read.path)},
                          {"revision", context.workspace.head}};
  }
  return nlohmann::json{{"content", std::string(read.selected())},
                        {"hash", std::move(read.hash)},
                        {"mode", read.entry->mode},
                        {"path", std::move(read.path)},
                        {"revision", context.workspace.head},
                        {"start_line", read.start},
                        {"total_lines", read.total_lines},
                        {"trailing_newline", read.trailing_newline},
                        {"truncated", read.truncated}};
}

Status files_read_written(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments,
                          std::string& out) {
  const FileRead read = TRELM_TRY(read_file(engine, context, arguments));
  // The members in ascending name order, as the JSON form's object keeps them. The base64 text
  // and the hash need no escapes, and the selected lines were found to be UTF-8 already.
  if (read.binary) {
    out.reserve(out.size() + (read.content.size() + 2) / 3 * 4 + read.path.size() + 160);
    out += "{\"base64\":\"";
    append_base64(out, read.content);
    out += "\",\"hash\":\"";
  } else {
    const std::string_view selected = read.selected();
    out.reserve(out.size() + selected.size() + selected.size() / 8 + read.path.size() + 240);
    out += "{\"content\":";
    json::write_string(out, selected);
    out += ",\"hash\":\"";
  }
  out += read.hash;
  out += '"';
  if (!read.binary) {
    out += ",\"mode\":";
    json::write_string_as_dump(out, read.entry->mode);
  }
  out += ",\"path\":";
  json::write_string_as_dump(out, read.path);
  out += ",\"revision\":";
  json::write_string_as_dump(out, context.workspace.head);
  if (!read.binary) {
    out += ",\"start_line\":";
    json::write_u64(out, read.start);
    out += ",\"total_lines\":";
    json::write_u64(out, read.total_lines);
    out += ",\"trailing_newline\":";
    json::write_bool(out, read.trailing_newline);
    out += ",\"truncated\":";
    json::write_bool(out, read.truncated);
  }
  out += '}';
  return {};
}

}  // namespace trelm
