// The MCP server: JSON-RPC 2.0 over a byte stream, one message per line. It answers the
// protocol's housekeeping itself (initialize, ping, the tool list, the one prompt) and forwards
// every tool call to the daemon as an operation call. Messages are handled strictly in order;
// the output carries protocol replies only.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace trelm {

inline constexpr std::string_view MCP_SERVER_NAME = "trelm";
inline constexpr std::string_view MCP_SERVER_VERSION = "0.3.1";
inline constexpr std::string_view MCP_DEFAULT_PROTOCOL_VERSION = "2025-06-18";

// The longest input line accepted, its line feed included.
inline constexpr std::size_t MCP_MAX_LINE_BYTES = 134217728;

inline constexpr std::chrono::seconds MCP_TOOL_CALL_TIMEOUT{86400};
inline constexpr std::chrono::seconds MCP_WORKSPACE_CHECK_TIMEOUT{5};

// JSON-RPC error codes the server answers with.
inline constexpr int MCP_PARSE_ERROR = -32700;
inline constexpr int MCP_METHOD_NOT_FOUND = -32601;
inline constexpr int MCP_INVALID_PARAMS = -32602;

// Where tool calls go: one operation call on the daemon, answered by its result or its error.
// The real bridge talks to the daemon of a home; tests substitute their own.
class OperationForwarder {
 public:
  virtual ~OperationForwarder() = default;
  virtual Result<nlohmann::json> call(std::string_view operation, const nlohmann::json& arguments,
                                      std::chrono::milliseconds timeout) = 0;
};

// The byte streams the bridge reads from and writes to.
class ByteInput {
 public:
  virtual ~ByteInput() = default;
  // Reads at least one byte, blocking until some arrive; 0 means end of input.
  virtual Result<std::size_t> read_some(std::span<char> buffer) = 0;
};

class ByteOutput {
 public:
  virtual ~ByteOutput() = default;
  // Writes all of `bytes` and pushes them out to the reader.
  virtual Status write_and_flush(std::string_view bytes) = 0;
};

// Splits a byte stream into lines of at most MCP_MAX_LINE_BYTES, each checked to be UTF-8.
class McpLineReader {
 public:
  explicit McpLineReader(ByteInput& input) : input_(input) {}

  // The next line with its line feed (the last line of the input may lack one), or nothing at
  // the end of input; the view is valid until the next call. Fails with "stream did not contain
  // valid UTF-8" or "MCP message too large"; after a failure the stream is not to be read further.
  Result<std::optional<std::string_view>> next_line();

 private:
  ByteInput& input_;
  std::string pending_;
  std::size_t start_ = 0;  // where the unread part of pending_ begins
  bool at_end_ = false;
};

// Parses one line as exactly one JSON value, with only blanks, tabs, carriage returns and line
// feeds around it; nothing when it is not.
std::optional<nlohmann::json> parse_mcp_line(std::string_view line);

// The reply to one parsed message, or nothing when the message is a notification (or no
// request at all).
std::optional<nlohmann::json> handle_mcp_message(const nlohmann::json& message,
                                                 const std::optional<std::string>& bound_workspace,
                                                 OperationForwarder& daemon);

// The text of a request's "id" when it is an integer too wide for 64 bits, which the JSON reader
// keeps only as a floating-point number; nothing for every other id. `line` is the text that
// `message` was parsed from.
std::optional<std::string_view> wide_integer_id(std::string_view line, const nlohmann::json& message);

// A reply as it goes on the wire: compact JSON and one line feed. With `id_text`, the reply's id
// is written as that text, so that an id that no JSON number here holds exactly is echoed with
// the digits it was sent with.
std::string encode_mcp_reply(const nlohmann::json& reply, std::optional<std::string_view> id_text = std::nullopt);

// Serves `input` until it ends. With a bound workspace, the workspace is checked on the daemon
// first and a failure ends the bridge before anything is read. Ends with an error on input that
// cannot be framed (an over-long or non-UTF-8 line) or a failed write.
Status run_mcp_bridge(ByteInput& input, ByteOutput& output,
                      const std::optional<std::string>& bound_workspace, OperationForwarder& daemon);

// The same over the process's standard input and output, which nothing else may then use.
Status run_mcp_bridge_on_stdio(const std::optional<std::string>& bound_workspace,
                               OperationForwarder& daemon);

// The bridge of `trelm mcp`: standard input and output, tool calls sent to the daemon of `home`.
Status run_mcp_bridge(const std::filesystem::path& home,
                      const std::optional<std::string>& bound_workspace);

}  // namespace trelm
