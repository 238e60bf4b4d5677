#include "operations/file_search.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/tree_diff.hpp"
#include "kelb/error.hpp"
#include "operations/file_read_ops.hpp"
#include "operations/file_scanner.hpp"
#include "operations/line_search.hpp"
#include "util/glob.hpp"
#include "util/json_writer.hpp"
#include "util/utf8.hpp"

namespace trelm {

std::uint64_t SearchMatch::first_number() const { return index + 1 > context ? index + 1 - context : 1; }

std::uint64_t SearchMatch::last_number() const { return std::min<std::uint64_t>(index + 1 + context, lines.size()); }

nlohmann::json search_match_json(const SearchMatch& match) {
  const std::string_view line = match.lines[match.index];
  nlohmann::json around = nlohmann::json::array();
  auto& list = around.get_ref<nlohmann::json::array_t&>();
  list.reserve(match.last_number() - match.first_number() + 1);
  for (std::uint64_t n = match.first_number(); n <= match.last_number(); ++n)
    list.emplace_back(std::string(cut_at_char_boundary(match.lines[n - 1], MAX_SEARCH_LINE_BYTES)));
  nlohmann::json object = nlohmann::json::object();
  auto& members = object.get_ref<nlohmann::json::object_t&>();
  // The names in their order: each goes in at the end.
  members.emplace_hint(members.end(), "context", std::move(around));
  members.emplace_hint(members.end(), "context_start", match.first_number());
  members.emplace_hint(members.end(), "line", static_cast<std::uint64_t>(match.index + 1));
  members.emplace_hint(members.end(), "path", std::string(match.path));
  members.emplace_hint(members.end(), "text", std::string(cut_at_char_boundary(line, MAX_SEARCH_LINE_BYTES)));
  members.emplace_hint(members.end(), "text_truncated", line.size() > MAX_SEARCH_LINE_BYTES);
  return object;
}

void write_search_match(std::string& out, const SearchMatch& match, bool plain_path) {
  const std::string_view line = match.lines[match.index];
  out += "{\"context\":[";
  for (std::uint64_t n = match.first_number(); n <= match.last_number(); ++n) {
    if (n != match.first_number()) out += ',';
    json::write_string(out, cut_at_char_boundary(match.lines[n - 1], MAX_SEARCH_LINE_BYTES));
  }
  out += "],\"context_start\":";
  json::write_u64(out, match.first_number());
  out += ",\"line\":";
  json::write_u64(out, match.index + 1);
  out += ",\"path\":";
  if (plain_path) {
    json::write_string(out, match.path);
  } else {
    json::write_string_as_dump(out, match.path);
  }
  out += ",\"text\":";
  json::write_string(out, cut_at_char_boundary(line, MAX_SEARCH_LINE_BYTES));
  out += ",\"text_truncated\":";
  json::write_bool(out, line.size() > MAX_SEARCH_LINE_BYTES);
  out += '}';
}

std::size_t search_match_size(const SearchMatch& match, bool plain_path) {
  // Measured by writing, so the size cannot drift from the text. The scratch text is kept for the
  // thread's next match, unless one with very long lines made it large.
  constexpr std::size_t KEPT_SCRATCH_BYTES = 64 << 10;
  thread_local std::string scratch;
  scratch.clear();
  write_search_match(scratch, match, plain_path);
  const std::size_t size = scratch.size();
  if (scratch.capacity() > KEPT_SCRATCH_BYTES) std::string().swap(scratch);
  return size;
}

namespace {

// Reading threads of one search, beside the caller, which reads too while it waits.
constexpr unsigned SEARCH_THREADS = 4;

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

// The bytes of the files of `tree` a search may read (the glob left aside).
std::uint64_t readable_bytes(const VirtualTree& tree, std::uint64_t max_file_bytes) {
  std::uint64_t bytes = 0;
  for (const auto& [path, entry] : tree)
    if (entry.mode != "160000" && entry.size <= max_file_bytes) bytes += entry.size;
  return bytes;
}

// The files a page's walk had read and searched from its stop on, the file of the stop first:
// the next page takes them instead of reading them again. They are shared, never changed.
struct ReadAhead final : SearchReadAhead {
  std::vector<std::shared_ptr<const ScannedFile>> files;
  // Set when its files hold their matches as text with that many context lines (and may hold
  // no lines).
  std::optional<std::uint64_t> written_context;
};

// The read-ahead one position keeps at most.
constexpr std::size_t MAX_POSITION_READ_AHEAD_BYTES = std::size_t{4} << 20;

// Once a cut page's answer has left, its walk reads on for the next page while the caller reads
// the answer, up to these bounds on what it reads (besides the position's bound on what it
// keeps): the caller may never ask for the next page, and the call holds what a call holds (gc
// waits for it, though it stops when gc waits). A few pages' worth of files at most, counting
// every entry of the tree looked at; the next request usually ends it sooner.
constexpr std::uint64_t MAX_READ_ON_BYTES = std::uint64_t{4} << 20;
constexpr std::size_t MAX_READ_ON_FILES = 1024;
// How many entries of the tree reading on looks at between two askings whether to go on.
constexpr std::size_t READ_ON_CHECK_ENTRIES = 256;

// Where a search walk puts the matches it accepts, in order: as match objects for the JSON form
// of the answer, or written straight into its text.
class MatchSink {
 public:
  virtual ~MatchSink() = default;
  // Adds the next accepted match and gives the size of its compact text, which the output budget
  // counts.
  virtual std::uint64_t add(const SearchMatch& match, bool plain_path) = 0;
  // Adds the next accepted match as its compact text, written already; only a sink that
  // takes_written() is given these.
  virtual std::uint64_t add_written(std::string_view text) = 0;
  virtual bool takes_written() const = 0;
  // Takes the match added last out again: it broke the output budget.
  virtual void drop_last() = 0;
};

class MatchObjects final : public MatchSink {
 public:
  std::uint64_t add(const SearchMatch& match, bool plain_path) override {
    const std::uint64_t size = search_match_size(match, plain_path);
    list.get_ref<nlohmann::json::array_t&>().push_back(search_match_json(match));
    return size;
  }
  std::uint64_t add_written(std::string_view) override {
    kelb::invariant_failed("written match text was handed to a search answered as match objects");
  }
  bool takes_written() const override { return false; }
  void drop_last() override { list.get_ref<nlohmann::json::array_t&>().pop_back(); }

  nlohmann::json list = nlohmann::json::array();
};

// The matches written one after the other, comma-separated, at the end of `out`.
class WrittenMatches final : public MatchSink {
 public:
  explicit WrittenMatches(std::string& out) : out_(out), first_(out.size()), last_(out.size()) {}
  std::uint64_t add(const SearchMatch& match, bool plain_path) override {
    last_ = out_.size();
    if (last_ != first_) out_ += ',';
    const std::size_t start = out_.size();
    write_search_match(out_, match, plain_path);
    return out_.size() - start;
  }
  std::uint64_t add_written(std::string_view text) override {
    last_ = out_.size();
    if (last_ != first_) out_ += ',';
    out_.append(text);
    return text.size();
  }
  bool takes_written() const override { return true; }
  void drop_last() override { out_.resize(last_); }

 private:
  std::string& out_;
  const std::size_t first_;  // where the first match begins
  std::size_t last_;         // where the match added last begins, its comma included
};

// How a search walk ended, beside the matches it gave its sink.
struct SearchEnd {
  std::uint64_t skipped = 0;  // files passed over as binary or too large
  bool truncated = false;
  std::uint64_t next_offset = 0;  // when truncated
};

// Called when a cut page's matches are all in its sink and its position is kept: ends the answer
// and sends it early, if it can. True when the answer has left: the walk then reads on.
using PageAnswered = std::function<bool(const SearchEnd&)>;

// The search walk of one page: checks the arguments, walks the files from the page's start (or
// a kept position) and hands every accepted match to `sink`, until the page's limit or output
// budget is reached, where it keeps its position for the next page. With `answered`, a cut page
// whose answer has left reads on from its stop and keeps what it read with the position.
Result<SearchEnd> search_walk(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments,
                              MatchSink& sink, const PageAnswered& answered = {}) {
  std::string pattern = TRELM_TRY(required_string_argument(arguments, "pattern"));
  const bool ignore_case = optional_flag_argument(arguments, "ignore_case");
  const LentLineSearch compiled(engine.kept_searches, pattern, ignore_case);
  const LineSearch& regex = *compiled;
  if (!regex.ok()) return fail(regex.error());
  const std::string glob = optional_string_argument(arguments, "glob", "**");
  GlobSet globs = TRELM_TRY(GlobSet::compile(glob));
  const std::uint64_t context_lines = optional_count_argument(arguments, "context", 2, MAX_SEARCH_CONTEXT);
  const std::uint64_t offset = context.offset;
  const std::uint64_t limit = context.limit;
  const std::uint64_t budget = engine.config.max_output_bytes;
  // The reading threads write the matches as text too, when the answer is text.
  const std::optional<std::uint64_t> written_context =
      sink.takes_written() ? std::optional<std::uint64_t>(context_lines) : std::nullopt;

  std::uint64_t skipped = 0;
  std::uint64_t seen = 0;
  std::uint64_t used = 0;
  std::uint64_t accepted = 0;
  bool truncated = false;
  SearchPosition stop;

  // A later page of a search walked before starts where that walk stopped: the matches and
  // passed-over files before that point are counted already, and the walk from there on is the
  // one a walk from the start would make. What that walk had read from there on is taken first.
  std::string key = search_key(engine, context, pattern, ignore_case, glob);
  auto it = context.tree.begin();
  std::size_t first_line = 0;
  std::deque<std::shared_ptr<const ScannedFile>> ahead;
  std::optional<SearchPosition> kept = engine.search_positions.find(key, offset);
  // What the whole walk may read, counted by its first page: a walk over more than the engine's
  // decoded blobs hold keeps none of them.
  const std::uint64_t walk_bytes = kept ? kept->walk_bytes : readable_bytes(context.tree, engine.config.max_file_bytes);
  if (kept) {
    auto at = context.tree.lower_bound(kept->path);
    if (at != context.tree.end() && at->first == kept->path) {
      it = at;
      first_line = kept->line;
      seen = kept->seen;
      skipped = kept->skipped;
      const auto* read = dynamic_cast<const ReadAhead*>(kept->ahead.get());
      // Files read for the other form of the answer, or written with other context, hold their
      // matches in a form this page cannot use: the position serves, its files are read again.
      if (read != nullptr && read->written_context == written_context) {
        // The walk goes on after the last file read, which the tree (of the same revision) holds.
        auto last = context.tree.lower_bound(read->files.back()->path);
        if (read->files.front()->path == kept->path && last != context.tree.end() &&
            last->first == read->files.back()->path) {
          ahead.assign(read->files.begin(), read->files.end());
          it = std::next(last);
        }
      }
    }
  }
  // The first file taken starts at the position's line (a file read ahead holds matches before it).
  std::size_t from_line = first_line;
  if (!ahead.empty()) first_line = 0;

  std::shared_ptr<const ScannedFile> stop_file;  // the file of the stop, when the page is cut
  // Takes match `i` of `path`, which `add` hands to the sink, answering the size of its text.
  const auto handle = [&](const std::string& path, std::size_t i, auto&& add) {
    if (seen < offset) {
      ++seen;
      return true;
    }
    if (accepted >= limit) {
      truncated = true;
      stop = SearchPosition{path, i, seen, skipped, nullptr, walk_bytes};
      return false;
    }
    used += add();
    if (accepted != 0 && used > budget) {
      sink.drop_last();
      truncated = true;
      stop = SearchPosition{path, i, seen, skipped, nullptr, walk_bytes};
      return false;
    }
    ++accepted;
    ++seen;
    return true;
  };

  // The files are read and searched ahead on a few threads and taken back in walk order.
  FileScanner scanner(engine, engine.search_threads, context, regex, pattern, ignore_case, written_context,
                      walk_bytes, SEARCH_THREADS);
  while (!truncated) {
    for (bool fill = scanner.wants_files(); fill && it != context.tree.end(); ++it, first_line = 0) {
      const auto& [path, entry] = *it;
      if (!globs.matches(path)) continue;
      const bool passed = entry.mode == "160000" || entry.size > engine.config.max_file_bytes;
      if (!scanner.has_room(passed ? 0 : entry.size)) break;
      scanner.add(path, entry, first_line, passed);
    }
    std::shared_ptr<const ScannedFile> file;
    if (!ahead.empty()) {
      file = std::move(ahead.front());
      ahead.pop_front();
    } else if (scanner.empty()) {
      break;
    } else {
      file = scanner.take();
    }
    const std::size_t from = std::exchange(from_line, 0);
    if (file->fault) std::rethrow_exception(file->fault);
    if (file->error) return std::unexpected(*file->error);
    if (file->skipped) {
      ++skipped;
      continue;
    }
    const auto first = std::lower_bound(file->matching.begin(), file->matching.end(), from);
    if (!file->partial && seen + static_cast<std::uint64_t>(file->matching.end() - first) <= offset) {
      seen += static_cast<std::uint64_t>(file->matching.end() - first);  // every match comes before the page
      continue;
    }
    const std::vector<std::string_view>& lines = file->lines;
    const auto write = [&](std::size_t i) {
      return handle(file->path, i,
                    [&] { return sink.add(SearchMatch{file->path, lines, i, context_lines}, file->plain_path); });
    };
    bool going = true;
    for (auto k = static_cast<std::size_t>(first - file->matching.begin()); going && k < file->matching.size(); ++k) {
      if (k >= file->written_ends.size()) {
        going = write(file->matching[k]);
        continue;
      }
      const std::size_t begin = k == 0 ? 0 : file->written_ends[k - 1];
      const std::string_view text(file->written.data() + begin, file->written_ends[k] - begin);
      going = handle(file->path, file->matching[k], [&] { return sink.add_written(text); });
    }
    if (going && file->partial) {
      regex.each_matching_line(file->content, lines, std::max(file->matching.back() + 1, from), write);
    }
    if (truncated) stop_file = std::move(file);
  }
  const SearchEnd end{skipped, truncated, offset + accepted};
  if (!truncated) return end;
  // The stop's file, then what was read after it, within the bound.
  auto read = std::make_shared<ReadAhead>();
  read->written_context = written_context;
  std::size_t room = MAX_POSITION_READ_AHEAD_BYTES;
  // Whether the files kept run on without a gap to where the walk's reading is: only then can
  // reading on add to them.
  bool whole = false;
  if (stop_file->bytes() <= room) {
    room -= stop_file->bytes();
    read->files.push_back(std::move(stop_file));
    for (; !ahead.empty() && ahead.front()->bytes() <= room; ahead.pop_front()) {
      room -= ahead.front()->bytes();
      read->files.push_back(std::move(ahead.front()));
    }
    if (ahead.empty()) {
      scanner.take_done(read->files, room);
      whole = true;
    }
    read->bytes = MAX_POSITION_READ_AHEAD_BYTES - room;
    stop.ahead = read;
  }
  // Kept before the answer leaves, so that the same search's next page on another connection
  // finds it while this walk reads on.
  engine.search_positions.remember(key, stop);
  if (!answered || !answered(end) || !whole || (scanner.empty() && it == context.tree.end())) return end;

  // Reading on, while the caller reads the answer: the files already queued and further files of
  // the walk, in walk order, until a bound is reached, a file fails, the walk ends or reading on
  // is no longer wanted (the server stops, or the next request has arrived, which then reads on
  // from here itself). The position kept above gets the longer read-ahead: its files are shared
  // and never changed, so it is a new one.
  EarlyAnswer* const early = early_answer();
  // Also not while gc waits for the lifecycle lock: every later call would queue behind it.
  const auto go_on = [&] { return early != nullptr && early->wanted() && !engine.lifecycle.writer_waiting(); };
  auto longer = std::make_shared<ReadAhead>(*read);
  std::uint64_t read_bytes = 0;
  // Entries of the tree looked at, glob misses too, so that a narrow glob over a large tree is
  // bounded as well; whether to go on is asked again every few hundred of them.
  std::size_t examined = 0;
  bool going = go_on();
  while (going) {
    for (bool fill = scanner.wants_files(); fill && it != context.tree.end(); ++it) {
      if (examined >= MAX_READ_ON_FILES || (examined % READ_ON_CHECK_ENTRIES == 0 && examined != 0 && !go_on())) {
        going = false;
        break;
      }
      const auto& [path, entry] = *it;
      ++examined;
      if (!globs.matches(path)) continue;
      const bool passed = entry.mode == "160000" || entry.size > engine.config.max_file_bytes;
      const std::uint64_t size = passed ? 0 : entry.size;
      if (read_bytes + size > MAX_READ_ON_BYTES || !scanner.has_room(size)) break;
      scanner.add(path, entry, 0, passed);
      read_bytes += size;
    }
    if (scanner.empty()) break;
    // One file read here at most, the next one, so that the wanting is asked again soon.
    std::unique_ptr<ScannedFile> file = scanner.take(false);
    if (file->fault || file->error) break;
    if (file->matching.empty()) {
      // Its lines are views into the content: they go with it.
      std::vector<std::string_view>().swap(file->lines);
      std::string().swap(file->content);
    }
    if (file->bytes() > room) break;
    room -= file->bytes();
    longer->files.push_back(std::move(file));
    going = going && go_on();
  }
  // The reading threads leave what they are in the middle of.
  scanner.stop();
  if (longer->files.size() == read->files.size()) return end;
  longer->bytes = MAX_POSITION_READ_AHEAD_BYTES - room;
  stop.ahead = std::move(longer);
  engine.search_positions.remember(std::move(key), std::move(stop));
  return end;
}

}  // namespace

Result<nlohmann::json> files_search(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments) {
  MatchObjects matches;
  const SearchEnd end = TRELM_TRY(search_walk(engine, context, arguments, matches));
  return nlohmann::json{{"matches", std::move(matches.list)},
                        {"next_offset", end.truncated ? nlohmann::json(end.next_offset) : nlohmann::json(nullptr)},
                        {"revision", context.workspace.head},
                        {"skipped_binary_or_large", end.skipped},
                        {"truncated", end.truncated}};
}

Status files_search_written(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments,
                            std::string& out) {
  // The members in ascending name order, as the JSON form's object keeps them.
  out += "{\"matches\":[";
  WrittenMatches matches(out);
  bool ended = false;
  const auto end_answer = [&](const SearchEnd& end) {
    out += "],\"next_offset\":";
    if (end.truncated) {
      json::write_u64(out, end.next_offset);
    } else {
      json::write_null(out);
    }
    out += ",\"revision\":";
    json::write_string_as_dump(out, context.workspace.head);
    out += ",\"skipped_binary_or_large\":";
    json::write_u64(out, end.skipped);
    out += ",\"truncated\":";
    json::write_bool(out, end.truncated);
    out += '}';
    ended = true;
  };
  // Served by the daemon, a cut page's answer leaves before its walk reads on for the next page.
  PageAnswered answered;
  if (EarlyAnswer* early = early_answer()) {
    answered = [&, early](const SearchEnd& end) {
      end_answer(end);
      return early->send(out);
    };
  }
  const SearchEnd end = TRELM_TRY(search_walk(engine, context, arguments, matches, answered));
  if (!ended) end_answer(end);
  return {};
}

}  // namespace trelm
