// The reader of a search walk's files: it reads and searches them on a few threads ahead of the
// walk, in walk order, and hands them back in that order, each one finished, so that the answer
// is the one a walk reading one file at a time gives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/parked_threads.hpp"
#include "engine/tree_diff.hpp"
#include "operations/file_read_ops.hpp"
#include "operations/file_search.hpp"
#include "operations/line_search.hpp"
#include "util/utf8.hpp"

namespace trelm {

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
  // Left part-read when the scanner stopped: done, so that nothing waits for it, but it holds
  // less than a finished file would and is never handed on.
  bool unfinished = false;

  // What it holds, for the bound on the read-ahead kept between pages.
  std::size_t bytes() const {
    return sizeof(ScannedFile) + path.size() + content.size() + lines.size() * sizeof(std::string_view) +
           (matching.size() + written_ends.size()) * sizeof(std::size_t) + written.size();
  }
};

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
  // Without `help`, the caller reads no file but the oldest one, when no reading thread has it.
  std::unique_ptr<ScannedFile> take(bool help = true) {
    std::unique_lock lock(mutex_);
    ScannedFile* front = files_.front().get();
    while (!front->done && !queue_.empty() && (help || queue_.front() == front)) {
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
  // Once stop() has begun, a reading thread may leave its file unfinished: the files are taken
  // up to the first such one, so only finished files are ever handed on, whether this is called
  // before stop() (as the search does) or after it.
  void take_done(std::vector<std::shared_ptr<const ScannedFile>>& out, std::size_t& room) {
    std::lock_guard lock(mutex_);
    while (!files_.empty() && files_.front()->done && !files_.front()->unfinished && !files_.front()->error &&
           !files_.front()->fault) {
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

  // Stops the reading and returns once every reading thread has let go of the scanner; a file a
  // thread was in the middle of is left unfinished. The destructor stops it too.
  void stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    abandoned_.store(true, std::memory_order_relaxed);
    wake_.notify_all();
    ended_.wait(lock, [&] { return workers_ == 0; });
  }

 private:
  // Whether the scanner has stopped, when `file` is then left unfinished: no one takes it.
  bool leave_unfinished(ScannedFile& file) const {
    file.unfinished = abandoned_.load(std::memory_order_relaxed);
    return file.unfinished;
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
      if (leave_unfinished(file)) return;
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
      if (file.matching.empty() || leave_unfinished(file)) return;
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

}  // namespace trelm
