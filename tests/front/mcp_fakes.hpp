// In-memory stand-ins for the MCP bridge's streams and daemon, for tests that drive the bridge
// inside the test process.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "front/protocol.hpp"

namespace trelm::testing {

// Records every call and answers with `answer` (by default: echo the call back as the result).
class FakeDaemon : public OperationForwarder {
 public:
  struct Call {
    std::string operation;
    nlohmann::json arguments;
    std::chrono::milliseconds timeout;
  };

  std::function<Result<nlohmann::json>(const Call&)> answer = [](const Call& call) -> Result<nlohmann::json> {
    return nlohmann::json{{"operation", call.operation}, {"arguments", call.arguments}};
  };
  std::vector<Call> calls;

  Result<nlohmann::json> call(std::string_view operation, const nlohmann::json& arguments,
                              std::chrono::milliseconds timeout) override {
    calls.push_back(Call{std::string(operation), arguments, timeout});
    return answer(calls.back());
  }
};

// Serves fixed bytes, at most `chunk` at a time, so that lines arrive split across reads.
class StringInput : public ByteInput {
 public:
  explicit StringInput(std::string data, std::size_t chunk = 7) : data_(std::move(data)), chunk_(chunk) {}

  Result<std::size_t> read_some(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), chunk_, data_.size() - at_});
    std::copy_n(data_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

// Collects what is written; fails every write from the `fail_from`-th on (counting from 0).
class StringOutput : public ByteOutput {
 public:
  std::string text;
  std::size_t writes = 0;
  std::size_t fail_from = static_cast<std::size_t>(-1);

  Status write_and_flush(std::string_view bytes) override {
    if (writes++ >= fail_from) return fail("Broken pipe");
    text.append(bytes);
    return {};
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t lf = text.find('\n', start);
      out.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    return out;
  }
};

}  // namespace trelm::testing
