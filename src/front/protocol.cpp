#include "front/protocol.hpp"

#include <cstring>
#include <utility>

#include "front/catalogue.hpp"
#include "front/transport.hpp"
#include "platform/std_streams.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/utf8.hpp"

namespace trelm {
namespace {

using Json = nlohmann::json;

constexpr std::size_t READ_CHUNK_BYTES = 64 * 1024;

// Length of the UTF-8 sequence that starts with `lead`, or 0 when `lead` cannot start one.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Checks the front of an over-long line as UTF-8. An incomplete sequence at the very end passes:
// the line was cut there at an arbitrary byte.
bool is_valid_utf8_front(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(lead);
    if (len == 0) return false;
    // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return true;
      const unsigned char c = p[i + k];
      if (k == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

Json error_reply(Json id, int code, std::string_view message) {
  return Json{{"error", {{"code", code}, {"message", message}}},
              {"id", std::move(id)},
              {"jsonrpc", "2.0"}};
}

Json success_reply(Json id, Json result) {
  return Json{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// The outcome of one method: its result, or a JSON-RPC error.
struct MethodOutcome {
  Json result;
  int error_code = 0;
  std::string_view error_message;
};

MethodOutcome method_result(Json result) { return MethodOutcome{std::move(result), 0, {}}; }

MethodOutcome method_error(int code, std::string_view message) {
  return MethodOutcome{Json(), code, message};
}

Json initialize_result(const Json& params) {
  std::string_view version = MCP_DEFAULT_PROTOCOL_VERSION;
  if (params.is_object()) {
    auto requested = params.find("protocolVersion");
    if (requested != params.end() && requested->is_string()) {
      const auto& text = requested->get_ref<const std::string&>();
      if (text == "2024-11-05" || text == "2025-03-26") version = text;
    }
  }
  return Json{{"capabilities", {{"prompts", Json::object()}, {"tools", {{"listChanged", false}}}}},
              {"instructions", mcp_instructions()},
              {"protocolVersion", version},
              {"serverInfo", {{"name", MCP_SERVER_NAME}, {"version", MCP_SERVER_VERSION}}}};
}

Json prompts_list_result() {
  Json prompt = {{"description", PROMPT_DESCRIPTION}, {"name", PROMPT_NAME}};
  return Json{{"prompts", Json::array({std::move(prompt)})}};
}

MethodOutcome prompts_get(const Json& params) {
  if (params.is_object()) {
    auto name = params.find("name");
    if (name != params.end() && name->is_string() && name->get_ref<const std::string&>() == PROMPT_NAME) {
      Json message = {{"content", {{"text", mcp_instructions()}, {"type", "text"}}}, {"role", "user"}};
      return method_result(Json{{"messages", Json::array({std::move(message)})}});
    }
  }
  return method_error(MCP_METHOD_NOT_FOUND, "method not supported");
}

Json tool_result(std::string text, bool is_error) {
  Json item = {{"text", std::move(text)}, {"type", "text"}};
  return Json{{"content", Json::array({std::move(item)})}, {"isError", is_error}};
}

// The catalogue never changes, so each binding's descriptors are built once.
const Json& catalogue_for(bool workspace_bound) {
  static const Json unbound = tool_catalogue(false);
  static const Json bound = tool_catalogue(true);
  return workspace_bound ? bound : unbound;
}

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

MethodOutcome tools_call(const Json& params, const std::optional<std::string>& bound_workspace,
                         OperationForwarder& daemon) {
  std::string_view name;
  if (params.is_object()) {
    auto member = params.find("name");
    if (member != params.end() && member->is_string()) name = member->get_ref<const std::string&>();
  }

  const Json* descriptor = find_tool(catalogue_for(bound_workspace.has_value()), name);
  // Every catalogue name carries the prefix, so a found name always starts with it.
  if (descriptor == nullptr || !name.starts_with(TOOL_PREFIX))
    return method_error(MCP_INVALID_PARAMS, "unknown trelm tool");
  const std::string_view operation = name.substr(TOOL_PREFIX.size());

  const Json* arguments = &empty_object();
  if (params.is_object()) {
    auto member = params.find("arguments");
    if (member != params.end()) arguments = &*member;
  }
  if (!arguments->is_object()) return method_error(MCP_INVALID_PARAMS, "arguments must be object");

  // A call that leaves out the workspace gets the bound one; an explicit one is kept as given.
  // Only then are the arguments copied: they may hold a whole file's content.
  std::optional<Json> filled;
  if (bound_workspace && (*descriptor)["inputSchema"]["properties"].contains("workspace") &&
      !arguments->contains("workspace")) {
    filled = *arguments;
    (*filled)["workspace"] = *bound_workspace;
    arguments = &*filled;
  }

  Result<Json> outcome = daemon.call(operation, *arguments, MCP_TOOL_CALL_TIMEOUT);
  if (!outcome) return method_result(tool_result(outcome.error().to_string(), true));
  return method_result(tool_result(json::dump_compact(*outcome), false));
}

// Each call reaches the daemon afresh through its connection file, so a restarted daemon is
// found without restarting the bridge.
class HomeDaemon : public OperationForwarder {
 public:
  explicit HomeDaemon(std::filesystem::path home) : home_(std::move(home)) {}
  Result<Json> call(std::string_view operation, const Json& arguments,
                    std::chrono::milliseconds timeout) override {
    return call_daemon(home_, operation, arguments, timeout);
  }

 private:
  std::filesystem::path home_;
};

class StandardInput : public ByteInput {
 public:
  Result<std::size_t> read_some(std::span<char> buffer) override {
    return platform::read_standard_input(buffer);
  }
};

class StandardOutput : public ByteOutput {
 public:
  // Each reply is written whole in one go, so it leaves the process as soon as it is complete.
  Status write_and_flush(std::string_view bytes) override { return platform::write_standard_output(bytes); }
};

}  // namespace

Result<std::optional<std::string_view>> McpLineReader::next_line() {
  // Lines are handed out as views into pending_; the bytes before start_ are spent and are only
  // dropped when more input has to be read.
  std::size_t scanned = start_;
  for (;;) {
    const std::string_view rest = std::string_view(pending_).substr(start_);
    const void* lf = std::memchr(pending_.data() + scanned, '\n', pending_.size() - scanned);
    if (lf != nullptr) {
      const std::size_t length = static_cast<const char*>(lf) - rest.data() + 1;
      if (length <= MCP_MAX_LINE_BYTES) {
        const std::string_view line = rest.substr(0, length);
        if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
        start_ += length;
        return std::optional<std::string_view>(line);
      }
    }
    if (rest.size() > MCP_MAX_LINE_BYTES) {
      // Only the front of the line was read, so a sequence cut at its end is no fault of its own.
      if (!is_valid_utf8_front(rest.substr(0, MCP_MAX_LINE_BYTES + 1)))
        return fail("stream did not contain valid UTF-8");
      return fail("MCP message too large");
    }
    if (at_end_) {
      if (rest.empty()) return std::optional<std::string_view>();
      if (!is_valid_utf8(rest)) return fail("stream did not contain valid UTF-8");
      start_ = pending_.size();
      return std::optional<std::string_view>(rest);
    }
    pending_.erase(0, start_);
    start_ = 0;
    scanned = pending_.size();
    Status read_status;
    pending_.resize_and_overwrite(scanned + READ_CHUNK_BYTES, [&](char* data, std::size_t) {
      Result<std::size_t> got = input_.read_some(std::span<char>(data + scanned, READ_CHUNK_BYTES));
      if (!got) {
        read_status = std::unexpected(std::move(got).error());
        return scanned;
      }
      if (*got == 0) at_end_ = true;
      return scanned + *got;
    });
    TRELM_TRY_VOID(std::move(read_status));
  }
}

std::optional<nlohmann::json> parse_mcp_line(std::string_view line) {
  Result<Json> value = trelm::json::read_json_value(line);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<nlohmann::json> handle_mcp_message(const nlohmann::json& message,
                                                 const std::optional<std::string>& bound_workspace,
                                                 OperationForwarder& daemon) {
  // Notifications carry no id and get no answer; so do values that are no request at all.
  if (!message.is_object()) return std::nullopt;
  auto id_member = message.find("id");
  if (id_member == message.end()) return std::nullopt;
  Json id = *id_member;

  std::string method;
  if (auto m = message.find("method"); m != message.end() && m->is_string()) method = m->get<std::string>();
  const Json* params = &empty_object();
  if (auto p = message.find("params"); p != message.end()) params = &*p;

  MethodOutcome outcome;
  if (method == "ping") {
    outcome.result = Json::object();
  } else if (method == "initialize") {
    outcome.result = initialize_result(*params);
  } else if (method == "tools/list") {
    outcome.result = Json{{"tools", catalogue_for(bound_workspace.has_value())}};
  } else if (method == "tools/call") {
    outcome = tools_call(*params, bound_workspace, daemon);
  } else if (method == "prompts/list") {
    outcome.result = prompts_list_result();
  } else if (method == "prompts/get") {
    outcome = prompts_get(*params);
  } else {
    outcome = method_error(MCP_METHOD_NOT_FOUND, "method not supported");
  }

  if (outcome.error_code != 0) return error_reply(std::move(id), outcome.error_code, outcome.error_message);
  return success_reply(std::move(id), std::move(outcome.result));
}

std::optional<std::string_view> wide_integer_id(std::string_view line, const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_float()) return std::nullopt;
  // A repeated name keeps the later value when the message is read, so the id's text is the
  // last top-level "id" too.
  json::Reader reader(line);
  if (!reader.begin_object()) return std::nullopt;
  std::string_view text;
  for (bool first = true;; first = false) {
    auto more = reader.next_member(first);
    if (!more) return std::nullopt;
    if (!*more) break;
    auto name = reader.read_key();
    if (!name) return std::nullopt;
    const std::size_t start = reader.skip_whitespace();
    if (!reader.skip_value()) return std::nullopt;
    if (*name == "id") text = line.substr(start, reader.offset() - start);
  }
  // A fraction or an exponent makes a real floating-point id: it goes back as read.
  if (text.empty() || text.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  return text;
}

std::string encode_mcp_reply(const nlohmann::json& reply, std::optional<std::string_view> id_text) {
  // Texts that reach a reply are normally UTF-8 already; a stray invalid byte (say, from a
  // host path in an error) is replaced rather than losing the whole reply.
  std::string line;
  if (id_text && reply.is_object()) {
    // The members as the compact dump writes them, the id spelt as the request spelt it.
    line.push_back('{');
    bool first = true;
    for (const auto& [name, value] : reply.items()) {
      json::write_member_name(line, name, first);
      first = false;
      if (name == "id") {
        line += *id_text;
      } else {
        line += json::dump_compact(value);
      }
    }
    line.push_back('}');
  } else {
    line = json::dump_compact(reply);
  }
  line.push_back('\n');
  return line;
}

Status run_mcp_bridge(ByteInput& input, ByteOutput& output,
                      const std::optional<std::string>& bound_workspace, OperationForwarder& daemon) {
  if (bound_workspace) {
    // Fail before serving anything when the bound workspace cannot be used.
    Result<Json> info =
        daemon.call("workspace_info", Json{{"workspace", *bound_workspace}}, MCP_WORKSPACE_CHECK_TIMEOUT);
    if (!info) return std::unexpected(std::move(info).error());
  }

  McpLineReader reader(input);
  for (;;) {
    auto line = reader.next_line();
    if (!line) return std::unexpected(std::move(line).error());
    if (!*line) return {};

    std::optional<Json> reply;
    std::optional<std::string_view> id_text;
    if (std::optional<Json> message = parse_mcp_line(**line)) {
      reply = handle_mcp_message(*message, bound_workspace, daemon);
      id_text = wide_integer_id(**line, *message);
    } else {
      reply = error_reply(nullptr, MCP_PARSE_ERROR, "invalid JSON");
    }
    if (!reply) continue;
    TRELM_TRY_VOID(output.write_and_flush(encode_mcp_reply(*reply, id_text)));
  }
}

Status run_mcp_bridge_on_stdio(const std::optional<std::string>& bound_workspace,
                               OperationForwarder& daemon) {
  StandardInput input;
  StandardOutput output;
  return run_mcp_bridge(input, output, bound_workspace, daemon);
}

Status run_mcp_bridge(const std::filesystem::path& home,
                      const std::optional<std::string>& bound_workspace) {
  HomeDaemon daemon(home);
  return run_mcp_bridge_on_stdio(bound_workspace, daemon);
}

}  // namespace trelm
