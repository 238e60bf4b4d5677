#include "operations/file_search.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/arguments.hpp"
#include "engine/engine.hpp"
#include "engine/parked_threads.hpp"
#include "engine/tree_diff.hpp"
#include "kelb/error.hpp"
#include "operations/file_read_ops.hpp"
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

// One file of a search walk, read and searched ahead of the page on a reading thread.
struct ScannedFile {
  std::string path;
  const Entry* entry = nullptr;    // in the tree of the call that added it; null once read
  std::size_t first_line = 0;      // lines before it are not searched
  bool skipped = false;            // passed over: a submodule, too large, binary or not UTF-8
  std::optional<Error> error;      // the read failed
  std::exception_ptr fault;        // the reading thread threw
  std::string content;
  std::vector<std::string_view> lines;  // the content's lines, when some match
  std::vector<std::size_t> matching;    // indices of the matching lines, in order
  bool partial = false;            // more matches may follow the last index kept
  // The compact texts of the first matches (of a search written as text), one after the other:
  // the reading thread writes them, so the caller only copies them into the reply. Match k ends
  // at written_ends[k]; the caller writes the matches past them itself, from the lines.
  std::string written;
  std::vector<std::size_t> written_ends;
  bool plain_path = true;          // the path is valid UTF-8 (known when some line matches)
  std::uint64_t held = 0;          // bytes it counts for in the scanner's window
  bool done = false;               // guarded by the scanner's mutex

  // What it holds, for the bound on the read-ahead kept between pages.
  std::size_t bytes() const {
    return sizeof(ScannedFile) + path.size() + content.size() + lines.size() * sizeof(std::string_view) +
           (matching.size() + written_ends.size()) * sizeof(std::size_t) + written.size();
  }
};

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

// Reads and searches the files of a walk, in walk order, on a few threads, ahead of the caller.
// The caller takes the files back in that order, so the answer is the one a walk reading one
// file at a time gives; it holds a few files at most, and the reading stops when it does.
class FileScanner {
 public:
  // Files in hand at once, and their bytes beyond the first (the first is always taken).
  static constexpr std::size_t WINDOW_FILES = 16;
  static constexpr std::uint64_t WINDOW_BYTES = std::uint64_t{16} << 20;
  // Matching lines a reading thread keeps per file; the caller finds any further ones itself.
  static constexpr std::size_t KEPT_LINES = 65536;
  // The text of matches a reading thread writes per file, beyond the file's own size: past that
  // (wide context around many matches) the caller writes the rest from the lines.
  static constexpr std::size_t WRITTEN_SLACK_BYTES = 64 << 10;

  // The reading threads are borrowed from `threads`, which keeps them between searches. Each
  // borrows a search of `pattern` of its own from the engine's kept ones (or compiles one): threads
  // searching with one compiled pattern at once would take turns at the lock of its match cache.
  // `regex` is the caller's, for reads on its own thread. With `written_context`, the matches are
  // also written as text (with that many context lines), as the reply will hold them.
  FileScanner(const Engine& engine, ParkedThreads& threads, const WorkspaceContext& context, const LineSearch& regex,
              const std::string& pattern, bool ignore_case, std::optional<std::uint64_t> written_context,
              std::uint64_t walk_bytes, unsigned count)
      : engine_(engine),
        context_(context),
        regex_(regex),
        pattern_(pattern),
        ignore_case_(ignore_case),
        written_context_(written_context),
        walk_bytes_(walk_bytes) {
    git_.shared_snapshot = true;
    git_.expected_bytes = walk_bytes;
    for (unsigned t = 0; t < count; ++t) {
      {
        std::lock_guard lock(mutex_);
        ++workers_;
      }
      std::exception_ptr failure;
      bool started = false;
      try {
        started = threads.run([this] { work(); });
      } catch (...) {
        failure = std::current_exception();
      }
      if (started) continue;
      {
        std::lock_guard lock(mutex_);
        --workers_;
      }
      if (!failure) break;  // no more threads to be had: fewer read
      // No destructor runs for a constructor that throws: the threads handed the scanner so far
      // must let go of it before its members go.
      stop();
      std::rethrow_exception(failure);
    }
  }
  FileScanner(const FileScanner&) = delete;
  FileScanner& operator=(const FileScanner&) = delete;

  ~FileScanner() { stop(); }

  // Whether the window can take a file of `size` bytes now.
  bool has_room(std::uint64_t size) const {
    std::lock_guard lock(mutex_);
    return files_.empty() || (files_.size() < WINDOW_FILES && held_bytes_ + size <= WINDOW_BYTES);
  }
  // Whether the window is down to half: it is then filled up again, a few files at once.
  bool wants_files() const {
    std::lock_guard lock(mutex_);
    return files_.size() <= WINDOW_FILES / 2;
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return files_.empty();
  }

  // Adds the next file of the walk; `skipped` files are not read.
  void add(const std::string& path, const Entry& entry, std::size_t first_line, bool skipped) {
    auto file = std::make_unique<ScannedFile>();
    file->path = path;
    file->entry = skipped ? nullptr : &entry;
    file->first_line = first_line;
    file->skipped = skipped;
    {
      std::lock_guard lock(mutex_);
      file->done = skipped;
      // The window owns the file before a reading thread can be handed it: should a growth
      // throw, no queued pointer outlives its file.
      ScannedFile* added = file.get();
      files_.push_back(std::move(file));
      if (!skipped) {
        queue_.push_back(added);
        added->held = entry.size;
        held_bytes_ += added->held;
      }
      // Each wake is a system call: only the first file of an empty queue wakes a reading
      // thread, and a thread that finds more waiting wakes the next one. A busy thread takes
      // the file when it is done with its own.
      if (skipped || idle_ == 0 || queue_.size() != 1) return;
    }
    wake_.notify_one();
  }

  // The oldest file added, once read and searched; it leaves the window. Until it is read, the
  // caller reads files no reading thread has taken yet itself, that one first, rather than wait
  // for a thread to wake: on a busy machine the threads may be slow to get a core.
  std::unique_ptr<ScannedFile> take() {
    std::unique_lock lock(mutex_);
    ScannedFile* front = files_.front().get();
    while (!front->done && !queue_.empty()) {
      ScannedFile* file = queue_.front();  // the front file itself while no thread has it
      queue_.pop_front();
      lock.unlock();
      scan(*file, git_, regex_);
      lock.lock();
      file->done = true;
    }
    ++waiting_;
    done_.wait(lock, [&] { return front->done; });
    --waiting_;
    std::unique_ptr<ScannedFile> file = std::move(files_.front());
    files_.pop_front();
    held_bytes_ -= file->held;
    return file;
  }

  // The files at the front of the window that are read and searched already, without a failure,
  // taken out while their bytes stay within `room`; a file without a match keeps no content.
  void take_done(std::vector<std::shared_ptr<const ScannedFile>>& out, std::size_t& room) {
    std::lock_guard lock(mutex_);
    while (!files_.empty() && files_.front()->done && !files_.front()->error && !files_.front()->fault) {
      ScannedFile& front = *files_.front();
      if (front.matching.empty()) {
        // Its lines are views into the content: they go with it.
        std::vector<std::string_view>().swap(front.lines);
        std::string().swap(front.content);
      }
      if (front.bytes() > room) break;
      room -= front.bytes();
      held_bytes_ -= front.held;
      out.push_back(std::move(files_.front()));
      files_.pop_front();
    }
  }

 private:
  // Returns once every reading thread has let go of the scanner.
  void stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    abandoned_.store(true, std::memory_order_relaxed);
    wake_.notify_all();
    ended_.wait(lock, [&] { return workers_ == 0; });
  }

  void work() {
    // However the thread leaves, the scanner is told, or its end would wait for it forever.
    struct Leave {
      FileScanner& scanner;
      ~Leave() {
        std::lock_guard lock(scanner.mutex_);
        if (--scanner.workers_ == 0) scanner.ended_.notify_all();
      }
    } leave{*this};
    GitReaderContext git;
    git.shared_snapshot = true;
    git.expected_bytes = walk_bytes_;
    // Compiled (or taken from the kept searches) with the first file, so a search stopped before
    // then compiles nothing, and a failure to compile is that file's, like a failed read.
    std::optional<LentLineSearch> regex;
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      ScannedFile* file = queue_.front();
      queue_.pop_front();
      const bool more = !queue_.empty() && idle_ != 0;
      lock.unlock();
      if (more) wake_.notify_one();
      if (!regex) {
        try {
          regex.emplace(engine_.kept_searches, pattern_, ignore_case_);
        } catch (...) {
          file->fault = std::current_exception();
        }
      }
      if (regex) scan(*file, git, **regex);
      lock.lock();
      file->done = true;
      if (waiting_ != 0) done_.notify_all();
    }
  }

  void scan(ScannedFile& file, GitReaderContext& git, const LineSearch& regex) const {
    try {
      const Entry& entry = *file.entry;
      file.entry = nullptr;  // the tree it is in may be gone by the time a later page takes the file
      Result<std::string> content = engine_.read_entry_content(context_.repository->id, entry, git);
      if (!content) {
        file.error = content.error();
        return;
      }
      if (abandoned_.load(std::memory_order_relaxed)) return;  // the walk has stopped: no one takes it
      if (is_binary(*content)) {
        file.skipped = true;
        return;
      }
      file.content = std::move(*content);
      std::vector<std::string_view> lines = split_text_lines(file.content);
      regex.each_matching_line(file.content, lines, file.first_line, [&](std::size_t i) {
        file.matching.push_back(i);
        file.partial = file.matching.size() >= KEPT_LINES;
        return !file.partial;
      });
      if (file.matching.empty() || abandoned_.load(std::memory_order_relaxed)) return;
      // The lines are valid UTF-8; a path that is not is measured the way the result is written.
      file.plain_path = is_valid_utf8(file.path);
      if (written_context_) {
        const std::size_t most = file.content.size() + WRITTEN_SLACK_BYTES;
        file.written_ends.reserve(file.matching.size());
        for (std::size_t i : file.matching) {
          if (file.written.size() > most) break;
          write_search_match(file.written, SearchMatch{file.path, lines, i, *written_context_}, file.plain_path);
          file.written_ends.push_back(file.written.size());
        }
        if (!file.partial && file.written_ends.size() == file.matching.size()) {
          // Every match is written: the content is not needed again.
          std::string().swap(file.content);
          return;
        }
      }
      file.lines = std::move(lines);
    } catch (...) {
      file.fault = std::current_exception();
    }
  }

  const Engine& engine_;
  const WorkspaceContext& context_;
  const LineSearch& regex_;
  const std::string& pattern_;
  const bool ignore_case_;
  const std::optional<std::uint64_t> written_context_;
  const std::uint64_t walk_bytes_;
  GitReaderContext git_;  // for reads on the caller's thread

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // a file to read, or stop
  std::condition_variable done_;  // a file was read
  std::condition_variable ended_;  // a reading thread let go of the scanner
  std::deque<std::unique_ptr<ScannedFile>> files_;  // in walk order
  std::deque<ScannedFile*> queue_;                  // not yet taken by a reading thread
  std::uint64_t held_bytes_ = 0;
  unsigned idle_ = 0;     // reading threads waiting for a file
  unsigned waiting_ = 0;  // callers waiting for one to be read
  bool stopping_ = false;
  // stopping_, for a reading thread in the middle of a file, which then leaves it unfinished.
  std::atomic<bool> abandoned_{false};
  unsigned workers_ = 0;  // reading threads handed the scanner and not yet done with it
};

}  // namespace

namespace {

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

// The search walk of one page: checks the arguments, walks the files from the page's start (or
// a kept position) and hands every accepted match to `sink`, until the page's limit or output
// budget is reached, where it keeps its position for the next page.
Result<SearchEnd> search_walk(Engine& engine, const WorkspaceContext& context, const nlohmann::json& arguments,
                              MatchSink& sink) {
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
  if (truncated) {
    // The stop's file, then what was read after it, within the bound.
    auto read = std::make_shared<ReadAhead>();
    read->written_context = written_context;
    std::size_t room = MAX_POSITION_READ_AHEAD_BYTES;
    if (stop_file->bytes() <= room) {
      room -= stop_file->bytes();
      read->files.push_back(std::move(stop_file));
      for (; !ahead.empty() && ahead.front()->bytes() <= room; ahead.pop_front()) {
        room -= ahead.front()->bytes();
        read->files.push_back(std::move(ahead.front()));
      }
      if (ahead.empty()) scanner.take_done(read->files, room);
      read->bytes = MAX_POSITION_READ_AHEAD_BYTES - room;
      stop.ahead = std::move(read);
    }
  }
  if (truncated) engine.search_positions.remember(std::move(key), std::move(stop));
  return SearchEnd{skipped, truncated, offset + accepted};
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
  const SearchEnd end = TRELM_TRY(search_walk(engine, context, arguments, matches));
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
  return {};
}

}  // namespace trelm
