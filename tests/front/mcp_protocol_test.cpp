/*
 * Tests the MCP bridge inside the test process, with in-memory fakes in place of the pipes and the
 * daemon. The tests work in three layers: single messages go through reply_to into
 * handle_mcp_message, whole byte streams go through run_bridge into run_mcp_bridge, and the last
 * tests read from McpLineReader directly. Most replies are compared as exact text, which works
 * because nlohmann::json writes object members in sorted order. Loops over cases make new fakes
 * for each case, so recorded calls and output belong to that case alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "front/catalogue.hpp"
#include "front/protocol.hpp"
#include "mcp_fakes.hpp"

namespace trelm {
namespace {

using nlohmann::json;
using testing::FakeDaemon;
using testing::StringInput;
using testing::StringOutput;

// Parses one message and hands it to the handler, without the line reader or any stream. An empty
// result means that the handler gave no reply; text that does not parse also returns empty but
// records a failure, so a typing error in a case cannot pass as "no reply".
std::optional<std::string> reply_to(const std::string& message, FakeDaemon& daemon,
                                    std::optional<std::string> bound = std::nullopt) {
  auto parsed = parse_mcp_line(message);
  if (!parsed) {
    // ADD_FAILURE is used because GoogleTest's fatal assertions need a function that returns void.
    ADD_FAILURE() << "test message is not JSON: " << message;
    return std::nullopt;
  }
  auto reply = handle_mcp_message(*parsed, bound, daemon);
  if (!reply) return std::nullopt;
  return reply->dump();
}

struct ReplyCase {
  const char* message;
  const char* reply;  // nullptr: no reply at all
};

TEST(McpMessages, HousekeepingAndProtocolErrors) {
  // What makes a message a request is an "id" member in an object: {"id":null,"method":"ping"} is
  // answered, {"method":"ping"} is not. An array gets no reply even when it holds a complete
  // request, so batches are not served.
  const std::vector<ReplyCase> cases = {
      // Notifications and non-requests are never answered.
      {R"({})", nullptr},
      {R"([])", nullptr},
      {R"([{"id":1,"method":"ping"}])", nullptr},
      {R"("ping")", nullptr},
      {R"(null)", nullptr},
      {R"({"method":"ping"})", nullptr},
      {R"({"method":"notifications/initialized","jsonrpc":"2.0"})", nullptr},
      // Requests, with ids of every kind echoed as given.
      {R"({"id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a","method":"ping","params":[1]})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"x":[true]},"method":"ping"})", R"({"id":{"x":[true]},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-2.5,"method":"ping"})", R"({"id":-2.5,"jsonrpc":"2.0","result":{}})"},
      // Missing, non-string and unknown methods.
      {R"({"id":1})", R"({"error":{"code":-32601,"message":"method not supported"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":7})", R"({"error":{"code":-32601,"message":"method not supported"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"PING"})", R"({"error":{"code":-32601,"message":"method not supported"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"resources/list"})", R"({"error":{"code":-32601,"message":"method not supported"},"id":1,"jsonrpc":"2.0"})"},
      // The one prompt.
      {R"({"id":3,"method":"prompts/list"})",
       R"({"id":3,"jsonrpc":"2.0","result":{"prompts":[{"description":"How to work in a trelm workspace","name":"virtual-workspace"}]}})"},
      {R"({"id":4,"method":"prompts/get","params":{"name":"other"}})",
       R"({"error":{"code":-32601,"message":"method not supported"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"prompts/get"})",
       R"({"error":{"code":-32601,"message":"method not supported"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"prompts/get","params":["virtual-workspace"]})",
       R"({"error":{"code":-32601,"message":"method not supported"},"id":4,"jsonrpc":"2.0"})"},
      // Tool calls refused before any daemon is asked.
      {R"({"id":5,"method":"tools/call","params":{"name":"files_read"}})",
       R"({"error":{"code":-32602,"message":"unknown trelm tool"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"trelm_health"}})",
       R"({"error":{"code":-32602,"message":"unknown trelm tool"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"trelm_stop"}})",
       R"({"error":{"code":-32602,"message":"unknown trelm tool"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"unknown trelm tool"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":"trelm_repo_list"})",
       R"({"error":{"code":-32602,"message":"unknown trelm tool"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":{"name":["trelm_repo_list"]}})",
       R"({"error":{"code":-32602,"message":"unknown trelm tool"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"trelm_repo_list","arguments":null}})",
       R"({"error":{"code":-32602,"message":"arguments must be object"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"trelm_repo_list","arguments":[]}})",
       R"({"error":{"code":-32602,"message":"arguments must be object"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"trelm_repo_list","arguments":"{}"}})",
       R"({"error":{"code":-32602,"message":"arguments must be object"},"id":6,"jsonrpc":"2.0"})"},
  };
  for (const ReplyCase& c : cases) {
    FakeDaemon daemon;
    auto reply = reply_to(c.message, daemon);
    // The null case needs its own branch, because a std::string must not be built from a null
    // pointer.
    if (c.reply == nullptr) {
      EXPECT_EQ(reply, std::nullopt) << c.message;
    } else {
      EXPECT_EQ(reply, std::optional<std::string>(c.reply)) << c.message;
    }
    // Holds for all rows: neither housekeeping requests nor refused tool calls may reach the
    // daemon.
    EXPECT_TRUE(daemon.calls.empty()) << c.message;
  }
}

TEST(McpMessages, InitializeChoosesTheProtocolVersion) {
  // The near misses check that the match is exact: a trailing blank, a number, or a version inside
  // an array all lead to 2025-06-18, just as an unknown version does. The nullptr row leaves out
  // "params" altogether.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":"2024-11-05 "})", "2025-06-18"},
      {R"({"protocolVersion":20241105})", "2025-06-18"},
      {R"({})", "2025-06-18"},
      {R"(["2024-11-05"])", "2025-06-18"},
      {nullptr, "2025-06-18"},
  };
  for (const auto& [params, version] : cases) {
    FakeDaemon daemon;
    // The object is left open here and closed after the optional parameters, so the nullptr row
    // gives {"id":1,"method":"initialize"}.
    std::string message = R"({"id":1,"method":"initialize")";
    if (params != nullptr) message += std::string(R"(,"params":)") + params;
    message += "}";
    auto reply = reply_to(message, daemon);
    // Stops the test when there is no reply, since the comparison below reads through the
    // optional.
    ASSERT_TRUE(reply) << message;
    json expected = {{"id", 1},
                     {"jsonrpc", "2.0"},
                     {"result",
                      {{"capabilities", {{"prompts", json::object()}, {"tools", {{"listChanged", false}}}}},
                       {"instructions", mcp_instructions()},
                       {"protocolVersion", version},
                       {"serverInfo", {{"name", "trelm"}, {"version", "0.3.1"}}}}}};
    EXPECT_EQ(*reply, expected.dump()) << message;
  }
}

TEST(McpMessages, PromptCarriesTheInstructions) {
  FakeDaemon daemon;
  auto reply = reply_to(R"({"id":"p","method":"prompts/get","params":{"name":"virtual-workspace"}})", daemon);
  ASSERT_TRUE(reply);
  // The expected value is built from mcp_instructions() so that its text needs no copy here, and
  // json::array makes plain that "messages" is a list holding one object.
  json expected = {{"id", "p"},
                   {"jsonrpc", "2.0"},
                   {"result",
                    {{"messages",
                      json::array({{{"content", {{"text", mcp_instructions()}, {"type", "text"}}},
                                    {"role", "user"}}})}}}};
  EXPECT_EQ(*reply, expected.dump());
}

// The list must equal tool_catalogue for the same binding, so the bridge neither filters nor
// alters it. The cursor in the request is ignored.
TEST(McpMessages, ToolsListFollowsTheBinding) {
  for (bool bound : {false, true}) {
    FakeDaemon daemon;
    auto reply = reply_to(R"({"id":2,"method":"tools/list","params":{"cursor":"x"}})", daemon,
                          bound ? std::optional<std::string>("ws") : std::nullopt);
    ASSERT_TRUE(reply);
    const json parsed = json::parse(*reply);
    // "tools" has to be the only member of the result; a next-page cursor would make it two.
    EXPECT_EQ(parsed["result"].size(), 1u) << "no paging cursor";
    EXPECT_EQ(parsed["result"]["tools"], tool_catalogue(bound));
  }
}

TEST(McpToolCalls, ForwardsTheOperationWithoutItsPrefix) {
  FakeDaemon daemon;
  // Members are out of order and one string holds a line feed, so that the reply shows both
  // sorting and escaping.
  daemon.answer = [](const FakeDaemon::Call&) -> Result<json> {
    return json::parse(R"({"zeta":1,"alpha":{"b":"x\ny","a":null},"list":[3,1]})");
  };
  auto reply = reply_to(
      R"({"id":9,"method":"tools/call","params":{"name":"trelm_files_read","arguments":{"workspace":"w","path":"a.txt","start_line":2}}})",
      daemon);
  // Must stop the test on failure, because the next lines read calls[0].
  ASSERT_EQ(daemon.calls.size(), 1u);
  EXPECT_EQ(daemon.calls[0].operation, "files_read");
  EXPECT_EQ(daemon.calls[0].arguments, json::parse(R"({"workspace":"w","path":"a.txt","start_line":2})"));
  // 86400 seconds is one day. The recorded value is in milliseconds; std::chrono converts before
  // comparing.
  EXPECT_EQ(daemon.calls[0].timeout, std::chrono::seconds(86400));
  // The result travels as compact JSON text with its members sorted.
  EXPECT_EQ(reply, std::optional<std::string>(
                       R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"{\"alpha\":{\"a\":null,\"b\":\"x\\ny\"},\"list\":[3,1],\"zeta\":1}","type":"text"}],"isError":false}})"));
}

TEST(McpToolCalls, OperationFailureIsAToolResultWithTheWholeChain) {
  FakeDaemon daemon;
  daemon.answer = [](const FakeDaemon::Call&) -> Result<json> {
    // The error has a message and two causes. The reply joins them, outermost first, with ": "
    // between, so the client sees the whole chain in one text.
    return fail(Error("daemon unavailable; run trelm start or inspect daemon.log", {"connection refused", "os error 111"}));
  };
  auto reply = reply_to(R"({"id":"c","method":"tools/call","params":{"name":"trelm_repo_list"}})", daemon);
  EXPECT_EQ(reply, std::optional<std::string>(
                       R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":"daemon unavailable; run trelm start or inspect daemon.log: connection refused: os error 111","type":"text"}],"isError":true}})"));
  // A result of null is still a success.
  daemon.answer = [](const FakeDaemon::Call&) -> Result<json> { return json(nullptr); };
  // Success is decided by the Result, not by its content: a null value becomes the text "null"
  // with isError false.
  reply = reply_to(R"({"id":"d","method":"tools/call","params":{"name":"trelm_repo_list"}})", daemon);
  EXPECT_EQ(reply, std::optional<std::string>(
                       R"({"id":"d","jsonrpc":"2.0","result":{"content":[{"text":"null","type":"text"}],"isError":false}})"));
}

TEST(McpToolCalls, BoundWorkspaceFillsOnlyWhatIsMissing) {
  // One call and the arguments the daemon must receive for it. The bound workspace varies by row,
  // as filling it in depends on the binding, the tool and the arguments together.
  struct Case {
    const char* tool;
    const char* arguments;  // nullptr: no "arguments" member
    std::optional<std::string> bound;
    const char* forwarded;
  };
  // In the first row nothing is bound and no arguments are given: the bridge forwards an empty
  // object and leaves the missing workspace for the daemon to judge. The null row shows that the
  // presence of the member counts, not its value.
  const std::vector<Case> cases = {
      {"trelm_workspace_info", nullptr, std::nullopt, R"({})"},
      {"trelm_workspace_info", nullptr, "main", R"({"workspace":"main"})"},
      {"trelm_workspace_info", R"({})", "main", R"({"workspace":"main"})"},
      {"trelm_files_list", R"({"path":"src"})", "main", R"({"path":"src","workspace":"main"})"},
      // An explicit workspace wins, even null or another kind.
      {"trelm_files_list", R"({"workspace":"other"})", "main", R"({"workspace":"other"})"},
      {"trelm_files_list", R"({"workspace":null})", "main", R"({"workspace":null})"},
      // Tools that take no workspace are left alone.
      {"trelm_repo_list", nullptr, "main", R"({})"},
      {"trelm_temporary_renew", R"({"lease":"l1"})", "main", R"({"lease":"l1"})"},
      {"trelm_package_list", R"({"repo":"r"})", "main", R"({"repo":"r"})"},
      // Unknown members are passed on untouched; the daemon judges them.
      {"trelm_storage_info", R"({"extra":[1,2]})", std::nullopt, R"({"extra":[1,2]})"},
  };
  for (const Case& c : cases) {
    FakeDaemon daemon;
    // The raw text ends inside the quotes of the name, so the tool and a closing quote complete
    // it. Optional arguments follow, and the final }} closes the parameters and the request.
    std::string message = std::string(R"({"id":1,"method":"tools/call","params":{"name":")") + c.tool + "\"";
    if (c.arguments != nullptr) message += std::string(R"(,"arguments":)") + c.arguments;
    message += "}}";
    auto reply = reply_to(message, daemon, c.bound);
    ASSERT_TRUE(reply) << message;
    ASSERT_EQ(daemon.calls.size(), 1u) << message;
    // The prefix "trelm_" has six characters, so trelm_files_list must arrive as files_list.
    EXPECT_EQ(daemon.calls[0].operation, std::string(c.tool).substr(6)) << message;
    // Compared as JSON values, so the order of members in the table does not matter.
    EXPECT_EQ(daemon.calls[0].arguments, json::parse(c.forwarded)) << message;
  }
}

// Guards against a tool that is listed but refused when called. The specs hold names without the
// prefix, so it is added for the request, and the daemon must get the bare name back.
TEST(McpToolCalls, EveryCatalogueToolIsForwarded) {
  for (const ToolSpec& spec : tool_specs()) {
    FakeDaemon daemon;
    const std::string name = "trelm_" + std::string(spec.name);
    // No arguments are sent, even for tools that require some: the bridge does not check required
    // members, and the fake daemon's default answer is a success.
    auto reply = reply_to(json{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}}}}.dump(), daemon);
    ASSERT_EQ(daemon.calls.size(), 1u) << name;
    EXPECT_EQ(daemon.calls[0].operation, spec.name);
    EXPECT_EQ(json::parse(*reply)["result"]["isError"], false) << name;
  }
}

// ---- the bridge over byte streams ----

struct BridgeRun {
  // Owned by the test rather than returned by run_bridge, so that a test can set daemon.answer or
  // output.fail_from before the run and examine everything after it. The status holds the bridge's
  // result only once run_bridge has returned.
  Status status;
  StringOutput output;
  FakeDaemon daemon;
};

void run_bridge(BridgeRun& run, std::string input, std::optional<std::string> bound = std::nullopt,
                std::size_t chunk = 7) {
  // With the default of 7 bytes per read even a short ping arrives in several pieces, so these
  // tests also cover the joining of reads.
  StringInput in(std::move(input), chunk);
  run.status = run_mcp_bridge(in, run.output, bound, run.daemon);
}

// The id is null even where the bad line shows one, because nothing is taken from a line that
// fails to parse.
const char* const PARSE_ERROR = R"({"error":{"code":-32700,"message":"invalid JSON"},"id":null,"jsonrpc":"2.0"})";

// Six lines go in and five replies come out: the notification gets none, while the empty line gets
// a parse error. The blanks, tab and carriage return around the second ping are JSON white space
// and do no harm.
TEST(McpBridge, AnswersLineByLineAndSkipsNotifications) {
  BridgeRun run;
  run_bridge(run,
             "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
             "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
             "\n"
             "  {\"id\":2,\"method\":\"ping\"}\t\r\n"
             "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"trelm_repo_list\"}}\n"
             "{\"id\":4,\"method\":\"ping\"}");  // the last line may end without a line feed
  ASSERT_TRUE(run.status) << run.status.error().to_string();
  // Each reply and its line feed must go out in a single write_and_flush, so no reply is left half
  // written between two calls.
  EXPECT_EQ(run.output.writes, 5u) << "one write per reply";
  const auto lines = run.output.lines();
  ASSERT_EQ(lines.size(), 5u) << run.output.text;
  EXPECT_EQ(lines[0], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(lines[1], PARSE_ERROR);
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(json::parse(lines[3])["id"], 3);
  // The reply ends with a line feed although its request did not.
  EXPECT_TRUE(run.output.text.ends_with(R"({"id":4,"jsonrpc":"2.0","result":{}})"
                                        "\n"));
  // Only the tools/call line reaches the daemon; pings are answered by the bridge.
  EXPECT_EQ(run.daemon.calls.size(), 1u);
}

TEST(McpBridge, InvalidJsonLinesGetTheParseErrorAndTheBridgeGoesOn) {
  // Some of these come close to valid JSON: a form feed is not JSON white space, 01 has a leading
  // zero, a raw control character may not stand in a string, and two values on one line are
  // refused even though each is valid.
  const std::vector<std::string> bad = {
      "",   " \t ",           "{",       "{\"id\":1,\"method\":\"ping\"} {}", "{\"id\":1}x",
      "nul", "{'id':1}",      "[1,]",    "\f{\"id\":1,\"method\":\"ping\"}",  "{\"id\":1,}",
      "01", "\"unterminated", "{\"a\":\"\x01\"}",
  };
  for (const std::string& line : bad) {
    BridgeRun run;
    // The ping after the bad line shows that the bridge picks up again at the next line feed, even
    // after an unterminated string.
    run_bridge(run, line + "\n{\"id\":7,\"method\":\"ping\"}\n");
    ASSERT_TRUE(run.status) << line;
    EXPECT_EQ(run.output.lines(),
              (std::vector<std::string>{PARSE_ERROR, R"({"id":7,"jsonrpc":"2.0","result":{}})"}))
        << "line: " << line;
  }
}

TEST(McpBridge, NestingIsLimitedTo127Levels) {
  // Builds a ping whose parameters are nested arrays with an empty one innermost: request(2) has
  // "params":[[]].
  auto request = [](int arrays) {
    return "{\"id\":1,\"method\":\"ping\",\"params\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}\n";
  };
  BridgeRun deepest;
  run_bridge(deepest, request(126));  // the request object and 126 arrays: 127 levels
  ASSERT_TRUE(deepest.status);
  EXPECT_EQ(deepest.output.text, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  BridgeRun too_deep;
  // One level more, 1 + 127 = 128, is refused as a parse error. The status stays good, so deep
  // nesting costs the sender one reply and not the session.
  run_bridge(too_deep, request(127));
  ASSERT_TRUE(too_deep.status);
  EXPECT_EQ(too_deep.output.text, std::string(PARSE_ERROR) + "\n");
}

// No bytes at all is a normal end, unlike a lone line feed, which is an empty line and gets a
// parse error.
TEST(McpBridge, EmptyInputEndsQuietly) {
  BridgeRun run;
  run_bridge(run, "");
  EXPECT_TRUE(run.status);
  EXPECT_EQ(run.output.text, "");
}

TEST(McpBridge, InvalidUtf8EndsTheBridgeAfterEarlierReplies) {
  // Each entry breaks a different rule of UTF-8: a byte that never occurs, two overlong forms of
  // "/", a surrogate, a value beyond U+10FFFF, a two-byte sequence cut short by the closing quote,
  // a continuation byte with no start, and a three-byte sequence cut short.
  const std::vector<std::string> bad = {
      "\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\x80", "\xe2\x82",
  };
  for (const std::string& bytes : bad) {
    BridgeRun run;
    run_bridge(run, "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\",\"params\":\"" + bytes +
                        "\"}\n{\"id\":3,\"method\":\"ping\"}\n");
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().to_string(), "stream did not contain valid UTF-8");
    // Line one was answered before line two was examined, so its reply stands; line three is not
    // served.
    EXPECT_EQ(run.output.lines(), (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})"}));
  }
  // Well-formed multi-byte text passes, up to the largest scalar value.
  BridgeRun good;
  run_bridge(good, "{\"id\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\",\"method\":\"ping\"}\n");
  ASSERT_TRUE(good.status);
  EXPECT_EQ(good.output.text, "{\"id\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(McpBridge, BoundWorkspaceIsCheckedBeforeReading) {
  BridgeRun ok;
  run_bridge(ok, "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"trelm_files_list\"}}\n", "main");
  ASSERT_TRUE(ok.status);
  // The startup check and then the tool call, in that order.
  ASSERT_EQ(ok.daemon.calls.size(), 2u);
  EXPECT_EQ(ok.daemon.calls[0].operation, "workspace_info");
  EXPECT_EQ(ok.daemon.calls[0].arguments, json::parse(R"({"workspace":"main"})"));
  // The check has a short limit of five seconds, against a day for tool calls, so an unresponsive
  // daemon cannot hold up the start for long.
  EXPECT_EQ(ok.daemon.calls[0].timeout, std::chrono::seconds(5));
  EXPECT_EQ(ok.daemon.calls[1].arguments, json::parse(R"({"workspace":"main"})"));

  BridgeRun missing;
  missing.daemon.answer = [](const FakeDaemon::Call& call) -> Result<json> {
    // Only the check fails here; other operations would succeed, so a bridge that carried on after
    // it would be noticed.
    if (call.operation == "workspace_info") return fail(Error("not found: w/main", {"deeper"}));
    return json::object();
  };
  run_bridge(missing, "{\"id\":1,\"method\":\"ping\"}\n", "main");
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error(), Error("not found: w/main", {"deeper"})) << "the error is kept unchanged";
  EXPECT_EQ(missing.output.text, "");
  // The single call is the failed check, and the empty output shows that the ping was not served.
  EXPECT_EQ(missing.daemon.calls.size(), 1u);
}

TEST(McpBridge, FailedWriteEndsTheBridge) {
  BridgeRun run;
  // Write 0 succeeds and write 1 fails, so the reply to the second ping is the one that breaks.
  run.output.fail_from = 1;
  run_bridge(run, "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}\n{\"id\":3,\"method\":\"ping\"}\n");
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().to_string(), "Broken pipe");
  // StringOutput counts failed attempts too: one success and one failure make 2. A third write
  // would mean that the bridge went on.
  EXPECT_EQ(run.output.writes, 2u) << "nothing is read or written after the failure";
}

TEST(McpBridge, ReadFailureEndsTheBridge) {
  // Fails on the first read. The error must come back as the bridge's status and not be taken for
  // the end of input.
  class BrokenInput : public ByteInput {
   public:
    Result<std::size_t> read_some(std::span<char>) override { return fail("Input/output error"); }
  } input;
  StringOutput output;
  FakeDaemon daemon;
  Status status = run_mcp_bridge(input, output, std::nullopt, daemon);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(), "Input/output error");
}

// Produces a line of `length` bytes (line feed included, when `newline`) without holding it
// all in memory: `head`, then blanks, then the line feed, then `tail`.
class PaddedLineInput : public ByteInput {
 public:
  // The head must be shorter than `length`, because the last byte of the line is reserved for the
  // line feed or a blank; with a longer head that byte would come from the head instead. `length`
  // must be at least 1, since length_ - 1 would otherwise wrap around.
  PaddedLineInput(std::string head, std::size_t length, bool newline, std::string tail)
      : head_(std::move(head)), length_(length), newline_(newline), tail_(std::move(tail)) {}

  // Treats the line and the tail as one stream of length_ + tail_.size() bytes, with at_ as the
  // position in it. Each read fills the buffer as far as the stream allows, and returns 0 once
  // everything is served, which means end of input.
  Result<std::size_t> read_some(std::span<char> buffer) override {
    const std::size_t total = length_ + tail_.size();
    std::size_t n = 0;
    while (n < buffer.size() && at_ < total) {
      // The blanks cover the positions from the end of the head up to, but not including, length_
      // - 1. With a head of 24 bytes and a length of 100 they are positions 24 to 98, and the line
      // feed is at 99.
      if (at_ >= head_.size() && at_ < length_ - 1) {
        // The blank run is served in bulk.
        const std::size_t run = std::min(buffer.size() - n, length_ - 1 - at_);
        std::memset(buffer.data() + n, ' ', run);
        n += run;
        at_ += run;
        continue;
      }
      char c;
      if (at_ < head_.size()) c = head_[at_];
      else if (at_ == length_ - 1) c = newline_ ? '\n' : ' ';
      else c = tail_[at_ - length_];
      buffer[n++] = c;
      ++at_;
    }
    return n;
  }

 private:
  std::string head_;
  std::size_t length_;
  bool newline_;
  std::string tail_;
  // Counts bytes served over all reads, so a blank run that is cut off by a full buffer resumes in
  // the next one.
  std::size_t at_ = 0;
};

TEST(McpLineReader, AcceptsALineOfExactlyTheLimitAndRefusesOneByteMore) {
  {
    PaddedLineInput input("{\"id\":1,\"method\":\"ping\"}", MCP_MAX_LINE_BYTES, true, "{\"id\":2}\n");
    McpLineReader reader(input);
    auto line = reader.next_line();
    ASSERT_TRUE(line) << line.error().to_string();
    // Two separate checks: the one above is for a read error or an oversized line, this one for
    // the end of input, which is a success holding an empty optional.
    ASSERT_TRUE(*line);
    // The size includes the line feed, so the limit applies to the line with its ending.
    EXPECT_EQ((*line)->size(), MCP_MAX_LINE_BYTES);
    EXPECT_TRUE((*line)->ends_with(" \n"));
    // The next line must come out whole, even if its first bytes were read together with the end
    // of the long one.
    auto next = reader.next_line();
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(**next, "{\"id\":2}\n");
  }
  {
    PaddedLineInput input("{\"id\":1,\"method\":\"ping\"}", MCP_MAX_LINE_BYTES + 1, true, "");
    McpLineReader reader(input);
    auto line = reader.next_line();
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().to_string(), "MCP message too large");
  }
  {
    // A line without any line feed that runs past the limit is refused just the same.
    PaddedLineInput input("\xc3\xa9", MCP_MAX_LINE_BYTES + 5, false, "");
    McpLineReader reader(input);
    auto line = reader.next_line();
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().to_string(), "MCP message too large");
  }
}

TEST(McpLineReader, SplitsLinesAcrossAnyReadSize) {
  // Five lines: a short one, an empty one, one ending in a carriage return and line feed, one of
  // 70000 characters, and a last one without a line feed.
  const std::string data = "a\n\nbc\r\n" + std::string(70000, 'x') + "\nlast";
  // From single bytes up to more than the whole input of 70012 bytes, where only the reader's own
  // buffer limits a read and one read may hold several lines.
  for (std::size_t chunk : {1u, 2u, 3u, 64u, 100000u}) {
    StringInput input(data, chunk);
    McpLineReader reader(input);
    std::vector<std::string> lines;
    for (;;) {
      auto line = reader.next_line();
      ASSERT_TRUE(line);
      // An empty optional marks the end of input. An empty line does not end the loop, because it
      // arrives as "\n".
      if (!*line) break;
      lines.push_back(std::string(**line));
    }
    // Line endings are kept as they came, including the carriage return, and the unfinished "last"
    // is returned as a line of its own.
    EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "\n", "bc\r\n", std::string(70000, 'x') + "\n", "last"}))
        << "chunk " << chunk;
  }
}

}  // namespace
}  // namespace trelm
