// Test infrastructure: a disk that can lose power. It keeps the image as of the last sync and the
// writes and length changes made since. Reads see everything written. A simulated crash gives
// the synced image plus a random subset of the unsynced changes (applied in order), some writes
// torn at 512-byte sector boundaries; after a crash the old backend fails every call, as a dead
// process would. Reopen with a fresh disk made from the crash image.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kelb/tree_store/page_store/file_backend.hpp"

namespace kelb::testing {

class PowerLossDisk {
 public:
  static constexpr uint64_t SECTOR = 512;

  explicit PowerLossDisk(std::vector<uint8_t> image = {}) : synced_(image), current_(std::move(image)) {}

  // The image a crash leaves behind; the disk is dead afterwards. With `torn_percent` of the
  // applied writes torn (only some of their sectors land) and `keep_percent` of the changes kept.
  std::vector<uint8_t> crash(uint64_t seed, unsigned keep_percent = 50, unsigned torn_percent = 25) {
    std::lock_guard lock(mutex_);
    dead_ = true;
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> image = synced_;
    for (const Change& c : log_) {
      if (rng() % 100 >= keep_percent) continue;
      if (c.is_set_len) {
        image.resize(c.offset, 0);
        continue;
      }
      bool torn = rng() % 100 < torn_percent;
      uint64_t end = c.offset + c.data.size();
      uint64_t pos = c.offset;
      while (pos < end) {
        uint64_t sector_end = std::min(end, (pos / SECTOR + 1) * SECTOR);
        if (!torn || rng() % 2 == 0) {
          if (image.size() < sector_end) image.resize(sector_end, 0);
          std::memcpy(image.data() + pos, c.data.data() + (pos - c.offset), sector_end - pos);
        }
        pos = sector_end;
      }
    }
    return image;
  }
  // The image if power were lost with nothing since the last sync kept.
  std::vector<uint8_t> synced_image() const {
    std::lock_guard lock(mutex_);
    return synced_;
  }
  std::vector<uint8_t> current_image() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  size_t unsynced_changes() const {
    std::lock_guard lock(mutex_);
    return log_.size();
  }
  uint64_t syncs() const {
    std::lock_guard lock(mutex_);
    return syncs_;
  }

 private:
  friend class PowerLossBackend;
  struct Change {
    bool is_set_len = false;
    uint64_t offset = 0;  // new length for set_len
    std::vector<uint8_t> data;
  };

  mutable std::mutex mutex_;
  std::vector<uint8_t> synced_;
  std::vector<uint8_t> current_;
  std::vector<Change> log_;
  uint64_t syncs_ = 0;
  bool dead_ = false;
};

class PowerLossBackend final : public StorageBackend {
 public:
  explicit PowerLossBackend(std::shared_ptr<PowerLossDisk> disk) : disk_(std::move(disk)) {}

  std::string debug_string() const override { return "PowerLossBackend"; }
  IoResult<uint64_t> len() const override {
    std::lock_guard lock(disk_->mutex_);
    if (disk_->dead_) return std::unexpected(dead());
    return disk_->current_.size();
  }
  IoStatus read(uint64_t offset, std::span<uint8_t> out) const override {
    std::lock_guard lock(disk_->mutex_);
    if (disk_->dead_) return std::unexpected(dead());
    const auto& cur = disk_->current_;
    if (offset > cur.size() || out.size() > cur.size() - offset) {
      return std::unexpected(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    if (!out.empty()) std::memcpy(out.data(), cur.data() + offset, out.size());
    return {};
  }
  IoStatus set_len(uint64_t length) const override {
    std::lock_guard lock(disk_->mutex_);
    if (disk_->dead_) return std::unexpected(dead());
    disk_->current_.resize(length, 0);
    disk_->log_.push_back({true, length, {}});
    return {};
  }
  IoStatus sync_data() const override {
    std::lock_guard lock(disk_->mutex_);
    if (disk_->dead_) return std::unexpected(dead());
    disk_->synced_ = disk_->current_;
    disk_->log_.clear();
    ++disk_->syncs_;
    return {};
  }
  IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override {
    std::lock_guard lock(disk_->mutex_);
    if (disk_->dead_) return std::unexpected(dead());
    auto& cur = disk_->current_;
    if (cur.size() < offset + data.size()) cur.resize(offset + data.size(), 0);
    if (!data.empty()) std::memcpy(cur.data() + offset, data.data(), data.size());
    disk_->log_.push_back({false, offset, std::vector<uint8_t>(data.begin(), data.end())});
    return {};
  }
  IoStatus close() const override { return {}; }

 private:
  static IoError dead() { return IoError::from_os(EIO); }
  std::shared_ptr<PowerLossDisk> disk_;
};

// A disk whose power is cut at the nth write, length change or sync (counted from when it is
// armed): the image at that moment is kept, with part of the unsynced changes lost or torn, and
// every later call fails as the dead disk does.
struct PowerCutPlan {
  std::shared_ptr<PowerLossDisk> disk;
  uint64_t seed = 0;
  std::optional<uint64_t> remaining;  // the calls that still land before the cut; unarmed while empty
  uint64_t ticks = 0;
  std::optional<std::vector<uint8_t>> image;

  // Cuts the power now, unless it is cut already.
  void cut() {
    if (!image) image = disk->crash(seed);
  }
  void tick() {
    ++ticks;
    if (image || !remaining) return;
    if ((*remaining)-- == 0) cut();
  }
};

class PowerCutDiskBackend final : public StorageBackend {
 public:
  explicit PowerCutDiskBackend(std::shared_ptr<PowerCutPlan> plan) : plan_(plan), inner_(plan->disk) {}
  std::string debug_string() const override { return "PowerCutDiskBackend"; }
  IoResult<uint64_t> len() const override { return inner_.len(); }
  IoStatus read(uint64_t offset, std::span<uint8_t> out) const override { return inner_.read(offset, out); }
  IoStatus set_len(uint64_t length) const override {
    plan_->tick();
    return inner_.set_len(length);
  }
  IoStatus sync_data() const override {
    plan_->tick();
    return inner_.sync_data();
  }
  IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override {
    plan_->tick();
    return inner_.write(offset, data);
  }
  IoStatus close() const override { return inner_.close(); }

 private:
  std::shared_ptr<PowerCutPlan> plan_;
  PowerLossBackend inner_;
};

}  // namespace kelb::testing
