// `trelm mcp` as an MCP host runs it: a child process spoken to over pipes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front/catalogue.hpp"
#include "front/protocol.hpp"
#include "mcp_child.hpp"

namespace trelm {
namespace {

using nlohmann::json;
using testing::FakeDaemonServer;
using testing::run_trelm;
using testing::TempHome;
using testing::TrelmChild;

// The home goes before the "mcp" subcommand and the extra options after it, so {"--workspace",
// "main"} gives "--home <dir> mcp --no-auto-start --workspace main". With --no-auto-start a bridge
// that finds no healthy daemon exits instead of launching one, so these tests talk to the fake
// daemon or fail.
std::vector<std::string> mcp_args(const TempHome& home, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--home", home.str(), "mcp", "--no-auto-start"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Sends one line and returns the reply line, which must arrive while the input stays open.
std::string round_trip(TrelmChild& child, const std::string& line) {
  // The line feed is added here, so callers pass the line without one. A text with line feeds
  // inside sends several messages at once, yet only one reply line is read back; the notification
  // test relies on that.
  EXPECT_TRUE(child.send(line + "\n"));
  auto reply = child.read_line();
  EXPECT_TRUE(reply) << "no reply to " << line;
  // After a missing reply the empty string lets the caller's comparison fail normally instead of
  // reading an empty optional.
  return reply.value_or("");
}

// The id is null because no id is taken from a line that does not parse. Replies are compared byte
// for byte, which works because nlohmann::json writes object members in sorted order: error, id,
// jsonrpc.
const std::string PARSE_ERROR = R"({"error":{"code":-32700,"message":"invalid JSON"},"id":null,"jsonrpc":"2.0"})";

// One child answers all the requests in turn, so a repeated initialize is accepted within a
// session. A version from the table's first three rows comes back as asked; "1.0" and null
// parameters get 2025-06-18.
TEST(McpProcess, InitializeNegotiatesEachProtocolVersion) {
  TempHome home;
  FakeDaemonServer daemon(home.path());
  TrelmChild child(mcp_args(home));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}})", "2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"1.0"})", "2025-06-18"},
      {R"(null)", "2025-06-18"},
  };
  int id = 0;
  for (const auto& [params, version] : cases) {
    // The id is raised while the request is built, so the expected reply below uses the same
    // number: 1 for the first case, 5 for the last.
    const std::string reply =
        round_trip(child, R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":"initialize","params":)" + params + "}");
    // Building the reply as JSON and dumping it escapes the instructions the same way the bridge
    // must, and sorts the members whatever their order here.
    json expected = {{"id", id},
                     {"jsonrpc", "2.0"},
                     {"result",
                      {{"capabilities", {{"prompts", json::object()}, {"tools", {{"listChanged", false}}}}},
                       {"instructions", mcp_instructions()},
                       {"protocolVersion", version},
                       {"serverInfo", {{"name", "trelm"}, {"version", "0.3.1"}}}}}};
    EXPECT_EQ(reply, expected.dump()) << params;
  }
  // Without parameters at all, and with a string id.
  EXPECT_EQ(json::parse(round_trip(child, R"({"jsonrpc":"2.0","id":"s","method":"initialize"})"))["result"]["protocolVersion"],
            "2025-06-18");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderr_text(), "");
}

// Run once without and once with a bound workspace, each time in a new home, so the daemon's
// recorded calls belong to one run. The three requests go in together and the replies are cut
// apart at the line feeds, in request order.
TEST(McpProcess, ListsToolsAndPrompts) {
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound" : "unbound");
    TempHome home;
    FakeDaemonServer daemon(home.path());
    const auto run = run_trelm(mcp_args(home, bound ? std::vector<std::string>{"--workspace", "main"}
                                                    : std::vector<std::string>{}),
                               "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n"
                               "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"prompts/list\"}\n"
                               "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"prompts/get\",\"params\":{\"name\":\"virtual-workspace\"}}\n");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto newline = run.out.find('\n');
    // Only the first line is parsed, since json::parse refuses further text after a complete value
    // and the output holds three replies.
    const json tools = json::parse(run.out.substr(0, newline))["result"]["tools"];
    // This must stop the test on failure: the checks below index up to tools[38], the last of 39,
    // and reading past the end of a const JSON array is undefined.
    ASSERT_EQ(tools.size(), 39u);
    EXPECT_EQ(tools, tool_catalogue(bound));
    EXPECT_EQ(tools[0]["name"], "trelm_storage_info");
    EXPECT_EQ(tools[38]["name"], "trelm_workspace_drop");
    const json& info = tools[9];
    ASSERT_EQ(info["name"], "trelm_workspace_info");
    // Binding takes "workspace" out of the required members but leaves it among the properties, so
    // a client may still name another workspace.
    EXPECT_EQ(info["inputSchema"]["required"], bound ? json::array() : json::array({"workspace"}));
    EXPECT_TRUE(info["inputSchema"]["properties"].contains("workspace"));
    EXPECT_EQ(info["annotations"], json::parse(R"({"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true})"));

    const std::string rest = run.out.substr(newline + 1);
    const json prompts = json::parse(rest.substr(0, rest.find('\n')));
    EXPECT_EQ(prompts.dump(),
              R"({"id":2,"jsonrpc":"2.0","result":{"prompts":[{"description":"How to work in a trelm workspace","name":"virtual-workspace"}]}})");
    // The rest after the second line feed is the third reply; its own final line feed is white
    // space to the parser.
    const json prompt = json::parse(rest.substr(rest.find('\n') + 1));
    EXPECT_EQ(prompt["result"]["messages"][0]["content"]["text"], mcp_instructions());
    EXPECT_EQ(prompt["result"]["messages"][0]["role"], "user");
    EXPECT_EQ(run.err, "");
    // The bound bridge checked its workspace once before serving; listing calls nothing.
    const auto calls = daemon.operation_calls();
    // The expected counts have no place for the health probe made at startup: an unbound run shows
    // no operation calls at all.
    ASSERT_EQ(calls.size(), bound ? 1u : 0u);
    if (bound) {
      EXPECT_EQ(calls[0].operation, "workspace_info");
      EXPECT_EQ(calls[0].arguments, json::parse(R"({"workspace":"main"})"));
    }
  }
}

// All cases go to the same child, so each reply also shows that the error before it did not end
// the bridge. The empty case sends a bare line feed, which is a line that fails to parse, not the
// end of input.
TEST(McpProcess, ProtocolErrorsAreAnsweredAndTheBridgeGoesOn) {
  TempHome home;
  FakeDaemonServer daemon(home.path());
  TrelmChild child(mcp_args(home));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"id\":1,\"method\":\"ping\"", PARSE_ERROR},
      {"", PARSE_ERROR},
      {"{\"id\":1,\"method\":\"ping\"} trailing", PARSE_ERROR},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not supported"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3})", R"({"error":{"code":-32601,"message":"method not supported"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"files_read","arguments":{}}})",
       R"({"error":{"code":-32602,"message":"unknown trelm tool"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"trelm_repo_list","arguments":null}})",
       R"({"error":{"code":-32602,"message":"arguments must be object"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"prompts/get","params":{"name":"nope"}})",
       R"({"error":{"code":-32601,"message":"method not supported"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(round_trip(child, line), reply) << line;
  // Notifications are not answered: the next reply belongs to the ping after them.
  EXPECT_EQ(round_trip(child, "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n{}\n"
                            "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"ping\"}"),
            R"({"id":6,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(child.wait(), 0);
  // Nothing may follow the last reply, not even part of a line; this would catch a late answer to
  // one of the notifications.
  EXPECT_EQ(child.unterminated_output(), "");
  EXPECT_EQ(child.stderr_text(), "");
  // The unknown tool and the null arguments are refused by the bridge itself, without asking the
  // daemon.
  EXPECT_TRUE(daemon.operation_calls().empty());
}

// The reply's id is the request's: integers of any size come back with the digits they were sent
// with; a number with a fraction or an exponent comes back as the reader gives it.
TEST(McpProcess, IdsComeBackAsTheyWereSent) {
  TempHome home;
  FakeDaemonServer daemon(home.path());
  TrelmChild child(mcp_args(home));
  // The wide values sit at the edges of the number types: 18446744073709551616 is 2^64, one more
  // than an unsigned 64-bit integer holds, and -9223372036854775809 is one below the signed
  // minimum. Read as doubles they would lose digits, as would 9007199254740993, which is 2^53 + 1.
  // By contrast, 1e3 is read as a double and so is written as 1000.0.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"9007199254740993", "9007199254740993"},
      {"340282366920938463463374607431768211456", "340282366920938463463374607431768211456"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"0", "0"},
      {"1.5", "1.5"},
      {"1e3", "1000.0"},
      {"-2.5E-1", "-0.25"},
      {"\"18446744073709551616\"", "\"18446744073709551616\""},
      // A repeated "id": the later one is the request's, as it is for every other member.
      {"1,\"id\":18446744073709551616", "18446744073709551616"},
      {"\"abc\",\"id\":18446744073709551616", "18446744073709551616"},
      {"18446744073709551616,\"id\":2.5", "2.5"},
      {"18446744073709551616,\"id\":1", "1"},
  };
  // The sent text is pasted in raw after "id":, which is how one table entry can carry a second
  // member: 1,"id":18446744073709551616 becomes two "id" members in the request.
  for (const auto& [sent, echoed] : ids) {
    // An "id" inside the parameters is not the request's.
    EXPECT_EQ(round_trip(child, R"({"jsonrpc":"2.0","params":{"id":7},"id":)" + sent + R"(,"method":"ping"})"),
              R"({"id":)" + echoed + R"(,"jsonrpc":"2.0","result":{}})")
        << sent;
    // The same ids on the error path, in another layout: blanks around the colon and the value,
    // the id first, and a decoy id in parameters that come after it rather than before.
    EXPECT_EQ(round_trip(child, R"({"id" : )" + sent + R"( ,"method":"nope","params":{"id":1}})"),
              R"({"error":{"code":-32601,"message":"method not supported"},"id":)" + echoed + R"(,"jsonrpc":"2.0"})")
        << sent;
  }
  // A tool call's reply keeps the wide id beside the operation's result.
  const std::string call = round_trip(
      child, R"({"jsonrpc":"2.0","id":340282366920938463463374607431768211456,"method":"tools/call",)"
             R"("params":{"name":"trelm_repo_list","arguments":{}}})");
  // The fake daemon's answer repeats the call, so the text shows the operation with its "trelm_"
  // prefix removed. That result is itself JSON carried inside a string, hence the escaped quotes.
  EXPECT_EQ(call, R"({"id":340282366920938463463374607431768211456,"jsonrpc":"2.0","result":{"content":)"
                  R"([{"text":"{\"arguments\":{},\"operation\":\"repo_list\"}","type":"text"}],"isError":false}})");
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderr_text(), "");
}

// Bad UTF-8 is handled unlike bad JSON: it gets no parse error reply but ends the process with
// code 1. The byte c3 opens a two-byte sequence and 28 cannot continue it. The reply to the first
// ping is already out and stays; the third ping is never answered.
TEST(McpProcess, InvalidUtf8EndsTheBridge) {
  TempHome home;
  FakeDaemonServer daemon(home.path());
  const auto run = run_trelm(mcp_args(home), "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\",\"x\":\"\xc3\x28\"}\n"
                                             "{\"id\":3,\"method\":\"ping\"}\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(run.err, "trelm: stream did not contain valid UTF-8\n");
}

TEST(McpProcess, LineOfExactlyTheLimitIsServedAndOneByteMoreEndsTheBridge) {
  TempHome home;
  FakeDaemonServer daemon(home.path());
  TrelmChild child(mcp_args(home));
  const std::string first = R"({"id":1,"method":"ping"})";
  const std::string second = R"({"id":2,"method":"ping"})";
  // The lines are written in the background because a pipe holds little: sending everything before
  // reading could leave parent and child waiting for each other. The chain of && stops at the
  // first failed send, and the results are not asserted, since the child exits over line two and
  // later writes may fail.
  child.feed_in_background([&](TrelmChild& c) {
    // Line one: exactly MCP_MAX_LINE_BYTES with its line feed. Line two: one byte more.
    c.send(first) && c.send_blanks(MCP_MAX_LINE_BYTES - first.size() - 1) && c.send("\n") &&
        c.send(second) && c.send_blanks(MCP_MAX_LINE_BYTES - second.size()) && c.send("\n") &&
        c.send("{\"id\":3,\"method\":\"ping\"}\n");
  });
  // Reading to the end of the output shows that neither the oversized line nor the ping after it
  // gets a reply.
  EXPECT_EQ(child.read_all_lines(), std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})"});
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.stderr_text(), "trelm: MCP message too large\n");
}

// Follows three tool calls through a bridge bound to "main": one where the workspace is filled in,
// one that names its own, and one whose tool takes none.
TEST(McpProcess, ToolCallsAreForwardedToTheDaemon) {
  TempHome home;
  FakeDaemonServer daemon(home.path());
  // The answers are set before the child starts, because a bound bridge asks for health and
  // workspace_info before it reads any input.
  daemon.answer = [](const FakeDaemonServer::Request& request) -> json {
    if (request.operation == "health") return {{"result", {{"schema", 2}, {"version", "0.3.1"}}}};
    if (request.operation == "workspace_info") return {{"result", {{"id", "main"}}}};
    // The members are given as z, a, m and come back as a, m, z: the result passes through a
    // sorted JSON object before it becomes text.
    if (request.operation == "files_read") return json::parse(R"({"result":{"z":[1,2],"a":"x\"y","m":null}})");
    // Both remaining operations fail with this text. It must arrive as a tool result with isError
    // true, not as a JSON-RPC error.
    return {{"error", "not found: w/other: missing"}};
  };
  TrelmChild child(mcp_args(home, {"--workspace", "main"}));
  EXPECT_EQ(round_trip(child, R"({"id":1,"method":"tools/call","params":{"name":"trelm_files_read","arguments":{"path":"a.txt"}}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"a\":\"x\\\"y\",\"m\":null,\"z\":[1,2]}","type":"text"}],"isError":false}})");
  EXPECT_EQ(round_trip(child, R"({"id":2,"method":"tools/call","params":{"name":"trelm_workspace_diff","arguments":{"workspace":"other"}}})"),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"not found: w/other: missing","type":"text"}],"isError":true}})");
  EXPECT_EQ(round_trip(child, R"({"id":3,"method":"tools/call","params":{"name":"trelm_repo_list"}})"),
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"not found: w/other: missing","type":"text"}],"isError":true}})");
  EXPECT_EQ(child.wait(), 0);

  const auto calls = daemon.operation_calls();
  // One workspace check at startup plus the three forwarded calls.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].operation, "workspace_info");
  EXPECT_EQ(calls[1].operation, "files_read");
  EXPECT_EQ(calls[1].arguments, json::parse(R"({"path":"a.txt","workspace":"main"})"));
  EXPECT_EQ(calls[2].operation, "workspace_diff");
  EXPECT_EQ(calls[2].arguments, json::parse(R"({"workspace":"other"})"));
  EXPECT_EQ(calls[3].operation, "repo_list");
  EXPECT_EQ(calls[3].arguments, json::object());
  // Each recorded request must carry the token that the fake daemon reports as its own.
  for (const auto& call : daemon.requests()) EXPECT_EQ(call.authorization, "Bearer " + daemon.token());
}

TEST(McpProcess, MissingBoundWorkspaceEndsTheBridgeBeforeReading) {
  TempHome home;
  FakeDaemonServer daemon(home.path());
  daemon.answer = [](const FakeDaemonServer::Request& request) -> json {
    // Health has to succeed here; otherwise the bridge would stop earlier with the auto-start
    // message and the workspace check would not be reached.
    if (request.operation == "health") return {{"result", {{"schema", 2}, {"version", "0.3.1"}}}};
    return {{"error", "not found: w/ghost"}};
  };
  const auto run = run_trelm(mcp_args(home, {"--workspace", "ghost"}), "{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(run.exit_code, 1);
  // The waiting ping gets no reply, so the check comes before serving; the reason goes to stderr
  // only, leaving stdout to the protocol.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "trelm: not found: w/ghost\n");
}

TEST(McpProcess, NoAutoStartNeedsAHealthyDaemon) {
  {
    // First case: the home is empty and no daemon listens. Only the start of the message is
    // compared, so a more detailed cause may follow it.
    TempHome home;
    const auto run = run_trelm(mcp_args(home), "{\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("trelm: MCP auto-start is disabled; run trelm start first: daemon not running; run trelm start"))
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(home.path() / "daemon.log")) << "nothing was launched";
  }
  {
    TempHome home;
    FakeDaemonServer daemon(home.path());
    // Second case: a daemon answers, but with schema 1 where the other tests give 2. The version
    // is the same, so the schema alone makes the health response unacceptable.
    daemon.answer = [](const FakeDaemonServer::Request&) -> json { return {{"result", {{"schema", 1}, {"version", "0.3.1"}}}}; };
    const auto run = run_trelm(mcp_args(home), "{\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "trelm: MCP auto-start is disabled; run trelm start first: unexpected daemon health response\n");
  }
}

// Stops the daemon of a home that a test let the bridge start, whatever the test's outcome.
class DaemonStopper {
 public:
  explicit DaemonStopper(const TempHome& home) : home_(home) {}
  ~DaemonStopper() {
    // Without connection.json there is no daemon to stop, as when the test failed before the
    // bridge started one.
    if (!std::filesystem::exists(home_.path() / "connection.json")) return;
    run_trelm({"--home", home_.str(), "stop"});
    // Waits up to 100 times 50 ms, five seconds in all, for connection.json to disappear, so that
    // the daemon has time to finish before the home is destroyed.
    for (int i = 0; i < 100 && std::filesystem::exists(home_.path() / "connection.json"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

 private:
  // Only a reference is held, so the stopper must be declared after its TempHome; locals are
  // destroyed in reverse order, which keeps the home alive while the daemon is stopped.
  const TempHome& home_;
};

TEST(McpProcess, StartsTheDaemonAndForwardsCallsToIt) {
  TempHome home;
  DaemonStopper stopper(home);
  // The one bridge here run without --no-auto-start. It is declared after the stopper and so is
  // destroyed first, before the daemon is stopped.
  TrelmChild child({"--home", home.str(), "mcp"});
  const json reply = json::parse(round_trip(child, R"({"id":1,"method":"tools/call","params":{"name":"trelm_repo_list","arguments":{}}})"));
  ASSERT_TRUE(std::filesystem::exists(home.path() / "connection.json")) << "the bridge started a daemon";
  const json& content = reply["result"]["content"];
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0]["type"], "text");
  // The daemon answers, whether or not it serves repositories yet.
  if (reply["result"]["isError"].get<bool>()) {
    EXPECT_EQ(content[0]["text"], "unknown operation: repo_list");
  } else {
    EXPECT_TRUE(json::parse(content[0]["text"].get<std::string>()).is_array()) << reply.dump();
  }
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.stderr_text(), "");

  // Once a daemon runs, a bridge without auto-start serves too.
  const auto run = run_trelm({"--home", home.str(), "mcp", "--no-auto-start"}, "{\"id\":1,\"method\":\"ping\"}\n");
  // The first child has already exited, so the daemon it started must outlive it for this startup
  // check to pass.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(McpProcess, CallsFailAsToolErrorsWhenTheDaemonIsGone) {
  TempHome home;
  // Held in an optional, and built in place, so that the test can destroy the daemon while the
  // child is still running.
  std::optional<FakeDaemonServer> daemon(std::in_place, home.path());
  TrelmChild child(mcp_args(home));
  // This reply proves that the startup check is over. Without it the daemon could vanish during
  // that check, and the bridge would exit instead of reaching the tool call.
  EXPECT_EQ(round_trip(child, R"({"id":1,"method":"ping"})"), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  daemon.reset();  // the daemon goes away; connection.json stays behind
  const json reply = json::parse(round_trip(child, R"({"id":2,"method":"tools/call","params":{"name":"trelm_repo_list"}})"));
  EXPECT_EQ(reply["result"]["isError"], true);
  // Only the fixed beginning is compared; the underlying connection error that may follow depends
  // on the system.
  EXPECT_TRUE(reply["result"]["content"][0]["text"].get<std::string>().starts_with(
      "daemon unavailable; run trelm start or inspect daemon.log"))
      << reply.dump();
  // A lost daemon fails the single call, not the bridge, which still exits with 0.
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace trelm
