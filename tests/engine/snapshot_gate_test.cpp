// The gate in front of the database file while its start-up snapshot is flushed: what it holds,
// what waits, in which order the file finally sees the changes, and that a failed flush leaves
// the file exactly as it was.
#include "engine/snapshot_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"

namespace trelm {
namespace {

// An in-memory file that records every call that changes it, in order.
class RecordingBackend final : public kelb::StorageBackend {
 public:
  struct State {
    std::mutex mutex;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> calls;
  };
  explicit RecordingBackend(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::string debug_string() const override { return "recording"; }
  kelb::IoResult<std::uint64_t> len() const override {
    std::lock_guard lock(state_->mutex);
    return state_->bytes.size();
  }
  kelb::IoStatus read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    std::lock_guard lock(state_->mutex);
    if (offset + out.size() > state_->bytes.size()) {
      return std::unexpected(kelb::IoError::custom(kelb::IoErrorKind::UnexpectedEof, "short"));
    }
    std::memcpy(out.data(), state_->bytes.data() + offset, out.size());
    return {};
  }
  kelb::IoStatus set_len(std::uint64_t length) const override {
    std::lock_guard lock(state_->mutex);
    state_->bytes.resize(length);
    state_->calls.push_back("set_len " + std::to_string(length));
    return {};
  }
  kelb::IoStatus sync_data() const override {
    std::lock_guard lock(state_->mutex);
    state_->calls.push_back("sync");
    return {};
  }
  kelb::IoStatus write(std::uint64_t offset, std::span<const std::uint8_t> data) const override {
    std::lock_guard lock(state_->mutex);
    if (offset + data.size() > state_->bytes.size()) state_->bytes.resize(offset + data.size());
    std::memcpy(state_->bytes.data() + offset, data.data(), data.size());
    state_->calls.push_back("write " + std::to_string(offset) + "+" + std::to_string(data.size()));
    return {};
  }
  kelb::IoStatus close() const override { return {}; }

 private:
  std::shared_ptr<State> state_;
};

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string read_text(const kelb::StorageBackend& backend, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  auto read = backend.read(offset, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), length));
  EXPECT_TRUE(read.has_value());
  return out;
}

struct GatedFile {
  std::shared_ptr<RecordingBackend::State> state = std::make_shared<RecordingBackend::State>();
  std::shared_ptr<SnapshotGate> gate = std::make_shared<SnapshotGate>();
  std::unique_ptr<kelb::StorageBackend> backend;

  GatedFile() {
    state->bytes.assign(4096, 'o');
    backend = gate->wrap(std::make_unique<RecordingBackend>(state));
  }
  // Runs `change` on a thread of its own, checks that it still waits after a pause with nothing
  // reaching the file, then settles the flush as succeeded and waits for the change to finish.
  void expect_waits_for_the_flush(const std::function<kelb::IoStatus(kelb::StorageBackend&)>& change) {
    std::atomic<bool> done{false};
    std::thread changer([&] {
      EXPECT_TRUE(change(*backend).has_value());
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(calls(), std::vector<std::string>{});
    gate->settle(Status{});
    changer.join();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(state->mutex);
    return state->calls;
  }
  std::string file(std::uint64_t offset, std::size_t length) {
    std::lock_guard lock(state->mutex);
    return std::string(state->bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                       state->bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
  }
};

TEST(SnapshotGate, HeaderWritesAndSyncsAreHeldUntilTheFlushThenReachTheFileFirst) {
  GatedFile f;
  ASSERT_TRUE(f.backend->write(9, as_bytes("F")).has_value());
  ASSERT_TRUE(f.backend->write(300, as_bytes("tail")).has_value());  // 300..304: still inside the header
  ASSERT_TRUE(f.backend->sync_data().has_value());
  f.backend->start_writeback(0, 320);
  // Nothing reached the file, but reads see the held bytes over the file's own.
  EXPECT_EQ(f.calls(), std::vector<std::string>{});
  EXPECT_EQ(f.file(8, 3), "ooo");
  EXPECT_EQ(read_text(*f.backend, 8, 3), "oFo");
  EXPECT_EQ(read_text(*f.backend, 298, 8), "ootailoo");
  EXPECT_EQ(read_text(*f.backend, 1000, 4), "oooo");

  // A write past the header waits for the flush; once it is durable, the held bytes and the
  // owed sync come first.
  f.expect_waits_for_the_flush([](kelb::StorageBackend& b) { return b.write(4096, as_bytes("page")); });
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"write 9+1", "write 300+4", "sync", "write 4096+4"}));
  EXPECT_EQ(f.file(8, 3), "oFo");
  EXPECT_EQ(f.file(4096, 4), "page");

  // From now on every call goes straight through.
  ASSERT_TRUE(f.backend->write(0, as_bytes("h")).has_value());
  ASSERT_TRUE(f.backend->sync_data().has_value());
  EXPECT_EQ(f.calls().back(), "sync");
  EXPECT_EQ(f.file(0, 1), "h");
}

TEST(SnapshotGate, WhatMustWaitWaitsAndPassesInOrder) {
  struct Case {
    std::string name;
    std::function<kelb::IoStatus(kelb::StorageBackend&)> change;
    std::vector<std::string> expected;  // the file's calls after the flush, the held header write first
  };
  std::vector<Case> cases = {
      {"a write past the header", [](kelb::StorageBackend& b) { return b.write(320, as_bytes("x")); },
       {"write 0+1", "sync", "write 320+1"}},
      {"a write that starts in the header and ends past it",
       [](kelb::StorageBackend& b) { return b.write(318, as_bytes("xyz")); }, {"write 0+1", "sync", "write 318+3"}},
      {"a length change", [](kelb::StorageBackend& b) { return b.set_len(8192); },
       {"write 0+1", "sync", "set_len 8192"}},
      {"a vectored write", [](kelb::StorageBackend& b) {
         std::string a = "ab", c = "cd";
         std::vector<std::span<const std::uint8_t>> pieces{as_bytes(a), as_bytes(c)};
         return b.write_vectored(4000, pieces);
       },
       {"write 0+1", "sync", "write 4000+2", "write 4002+2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedFile f;
    ASSERT_TRUE(f.backend->write(0, as_bytes("H")).has_value());
    f.expect_waits_for_the_flush(c.change);
    EXPECT_EQ(f.calls(), c.expected);
  }
}

TEST(SnapshotGate, AFailedFlushRefusesEveryChangeAndDropsWhatWasHeld) {
  GatedFile f;
  ASSERT_TRUE(f.backend->write(9, as_bytes("F")).has_value());
  ASSERT_TRUE(f.backend->sync_data().has_value());
  std::thread writer([&] {
    auto written = f.backend->write(8192, as_bytes("page"));
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().to_string().find("Input/output error"), std::string::npos)
        << written.error().to_string();
  });
  f.gate->settle(std::unexpected(platform::os_error(EIO)));
  writer.join();
  EXPECT_FALSE(f.backend->write(9, as_bytes("G")).has_value());
  EXPECT_FALSE(f.backend->set_len(1).has_value());
  EXPECT_FALSE(f.backend->sync_data().has_value());
  EXPECT_FALSE(f.gate->open().has_value());
  EXPECT_EQ(f.calls(), std::vector<std::string>{});
  EXPECT_EQ(f.file(0, 4096), std::string(4096, 'o'));
  EXPECT_FALSE(f.gate->wait_settled().has_value());
}

TEST(SnapshotGate, ABackendThatGoesAwayTakesItsHeldBytesWithIt) {
  GatedFile f;
  ASSERT_TRUE(f.backend->write(9, as_bytes("F")).has_value());
  f.backend.reset();
  f.gate->settle(Status{});
  ASSERT_TRUE(f.gate->open().has_value());
  EXPECT_EQ(f.calls(), std::vector<std::string>{});
  // A later backend of the same gate passes at once.
  auto again = f.gate->wrap(std::make_unique<RecordingBackend>(f.state));
  ASSERT_TRUE(again->write(5000, as_bytes("z")).has_value());
  EXPECT_EQ(f.calls(), std::vector<std::string>{"write 5000+1"});
}

}  // namespace
}  // namespace trelm
