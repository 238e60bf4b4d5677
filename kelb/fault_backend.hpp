// A storage backend for tests, of kelb and of programs built on it: it forwards to another backend
// and fails chosen calls with EIO. Each kind of call (read, write, sync, set-length) is counted
// from 1; the plan, which the test keeps and may change while the database runs (its fields are
// atomic), names the call number that fails first and whether every later call of that kind fails
// too. Lock calls pass through.
#pragma once

#include <atomic>
#include <cerrno>
#include <memory>

#include "kelb/forwarding_backend.hpp"

namespace kelb::testing {

struct FaultPlan {
  enum class Op { Read, Write, Sync, SetLen };
  struct Trigger {
    std::atomic<uint64_t> fail_at{0};  // 0: never
    std::atomic<bool> sticky{false};   // also fail every later call
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> failures{0};
  };
  Trigger read, write, sync, set_len;

  Trigger& trigger(Op op) {
    switch (op) {
      case Op::Read: return read;
      case Op::Write: return write;
      case Op::Sync: return sync;
      case Op::SetLen: return set_len;
    }
    return read;
  }
  // Fails the nth call (1-based, counted from now on) of that kind; sticky fails all after too.
  void fail_nth(Op op, uint64_t nth, bool sticky_ = false) {
    Trigger& t = trigger(op);
    t.sticky = sticky_;
    t.fail_at = t.calls.load() + nth;
  }
  void clear() {
    for (Op op : {Op::Read, Op::Write, Op::Sync, Op::SetLen}) trigger(op).fail_at = 0;
  }
  // Counts a call; true when it must fail.
  bool hit(Op op) {
    Trigger& t = trigger(op);
    uint64_t n = ++t.calls;
    uint64_t at = t.fail_at.load();
    bool fail = at != 0 && (n == at || (t.sticky && n > at));
    if (fail) ++t.failures;
    return fail;
  }
};

class FaultBackend final : public ForwardingBackend {
 public:
  FaultBackend(std::unique_ptr<StorageBackend> inner, std::shared_ptr<FaultPlan> plan)
      : ForwardingBackend(std::move(inner)), plan_(std::move(plan)) {}

  static IoError injected() { return IoError::from_os(EIO); }

  std::string debug_string() const override { return "FaultBackend(" + inner().debug_string() + ")"; }
  IoStatus read(uint64_t offset, std::span<uint8_t> out) const override {
    if (plan_->hit(FaultPlan::Op::Read)) return std::unexpected(injected());
    return inner().read(offset, out);
  }
  IoStatus set_len(uint64_t length) const override {
    if (plan_->hit(FaultPlan::Op::SetLen)) return std::unexpected(injected());
    return inner().set_len(length);
  }
  IoStatus sync_data() const override {
    if (plan_->hit(FaultPlan::Op::Sync)) return std::unexpected(injected());
    return inner().sync_data();
  }
  IoStatus write(uint64_t offset, std::span<const uint8_t> data) const override {
    if (plan_->hit(FaultPlan::Op::Write)) return std::unexpected(injected());
    return inner().write(offset, data);
  }

 private:
  std::shared_ptr<FaultPlan> plan_;
};

}  // namespace kelb::testing
