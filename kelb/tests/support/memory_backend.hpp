// Test infrastructure: a storage backend in memory, with counters of every call. It has no lock
// space (the lock calls answer Unsupported), like a file system without byte-range locks.
#pragma once

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "kelb/tree_store/page_store/file_backend.hpp"

namespace kelb::testing {

struct BackendCounters {
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> writes{0};
  std::atomic<uint64_t> syncs{0};
  std::atomic<uint64_t> set_lens{0};
  std::atomic<uint64_t> closes{0};
};

// The bytes of an in-memory file, shared between the backend and the test that inspects them.
struct MemoryFile {
  mutable std::mutex mutex;
  std::vector<uint8_t> bytes;
  BackendCounters counters;

  std::vector<uint8_t> snapshot() const {
    std::lock_guard lock(mutex);
    return bytes;
  }
};

class MemoryBackend final : public StorageBackend {
 public:
  explicit MemoryBackend(std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>()) : file_(std::move(file)) {}
  const std::shared_ptr<MemoryFile>& file() const { return file_; }

  std::string debug_string() const override { return "MemoryBackend"; }
  IoResult<uint64_t> len() const override {
    std::lock_guard lock(file_->mutex);
    return file_->bytes.size();
  }
  IoStatus read(uint64_t offset, std::span<uint8_t> out) const override {
    file_->counters.reads++;
    std::lock_guard lock(file_->mutex);
    if (offset > file_->bytes.size() || out.size() > file_->bytes.size() - offset) {
      return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    if (!out.empty()) std::memcpy(out.data(), file_->bytes.data() + offset, out.size());
    return {};
  }
  IoStatus set_len(uint64_t length) const override {
    file_->counters.set_lens++;
    std::lock_guard lock(file_->mutex);
    file_->bytes.resize(length, 0);
    return {};
  }
  IoStatus sync_data() const override {
    file_->counters.syncs++;
    return {};
  }
  IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override {
    file_->counters.writes++;
    std::lock_guard lock(file_->mutex);
    if (file_->bytes.size() < offset + data.size()) file_->bytes.resize(offset + data.size(), 0);
    if (!data.empty()) std::memcpy(file_->bytes.data() + offset, data.data(), data.size());
    return {};
  }
  IoStatus close() const override {
    file_->counters.closes++;
    return {};
  }

 private:
  std::shared_ptr<MemoryFile> file_;
};

}  // namespace kelb::testing
