// The MCP server's own costs, with the daemon replaced by an in-memory answer: building the
// tool list, a stream of small requests, and framing and parsing one large line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "front/catalogue.hpp"
#include "front/protocol.hpp"

namespace trelm {
namespace {

class NullDaemon : public OperationForwarder {
 public:
  Result<nlohmann::json> call(std::string_view, const nlohmann::json&, std::chrono::milliseconds) override {
    return nlohmann::json::array();
  }
};

class MemoryInput : public ByteInput {
 public:
  explicit MemoryInput(const std::string& data) : data_(data) {}
  Result<std::size_t> read_some(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  const std::string& data_;
  std::size_t at_ = 0;
};

class CountingOutput : public ByteOutput {
 public:
  std::size_t bytes = 0;
  Status write_and_flush(std::string_view text) override {
    bytes += text.size();
    return {};
  }
};

void BM_ToolsListReply(benchmark::State& state) {
  NullDaemon daemon;
  const nlohmann::json request = {{"id", 1}, {"method", "tools/list"}};
  for (auto _ : state) {
    auto reply = handle_mcp_message(request, std::nullopt, daemon);
    std::string line = encode_mcp_reply(*reply);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_ToolsListReply);

// Many small requests through the whole bridge: framing, parsing, dispatch and encoding.
void BM_BridgeToolCalls(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < 1000; ++i)
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"trelm_files_read","arguments":{"path":"src/main.cpp"}}})"
             "\n";
  NullDaemon daemon;
  for (auto _ : state) {
    MemoryInput in(input);
    CountingOutput out;
    Status status = run_mcp_bridge(in, out, std::string("main"), daemon);
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BridgeToolCalls)->Unit(benchmark::kMillisecond);

// One request carrying a large string argument, as a whole-file write does.
void BM_BridgeLargeLine(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string input = R"({"id":1,"method":"tools/call","params":{"name":"trelm_files_write","arguments":{"content":")" +
                            std::string(size, 'a') + "\"}}}\n";
  NullDaemon daemon;
  for (auto _ : state) {
    MemoryInput in(input);
    CountingOutput out;
    Status status = run_mcp_bridge(in, out, std::nullopt, daemon);
    benchmark::DoNotOptimize(status);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_BridgeLargeLine)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trelm

BENCHMARK_MAIN();
