// The daemon's request worker, its interim DaemonState and the maintenance thread, in process.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_test_support.hpp"
#include "engine/daemon_state.hpp"
#include "front/daemon.hpp"

namespace trelm {
namespace {

using namespace std::chrono_literals;

Config config_with(std::int32_t level, bool auto_compact = true, std::uint64_t idle_seconds = 300) {
  Config config;
  config.compression_level = level;
  config.auto_compact = auto_compact;
  config.compact_idle_seconds = idle_seconds;
  return config;
}

TEST(DaemonRequest, RepliesForEachKindOfBody) {
  DaemonState state(config_with(7));
  struct Case {
    std::string body;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"operation":"health"})",
       R"({"result":{"compression_level":7,"recovery":{"integrity_checked":false,"state":"new"},"schema":2,"version":"0.3.1"}})"},
      {R"({"arguments":{},"operation":"health"})",
       R"({"result":{"compression_level":7,"recovery":{"integrity_checked":false,"state":"new"},"schema":2,"version":"0.3.1"}})"},
      {R"({"operation":"maintenance_status","arguments":null})", R"({"result":{"state":"ready"}})"},
      {R"({"operation":"workspace_list"})", R"({"error":"unknown operation: workspace_list"})"},
      // Imports run on a thread of their own; the answer comes back the same way.
      {R"({"operation":"repo_register","arguments":{}})", R"({"error":"unknown operation: repo_register"})"},
      {R"({"operation":"repo_fetch"})", R"({"error":"unknown operation: repo_fetch"})"},
      {R"({"operation":"Health"})", R"({"error":"unknown operation: Health"})"},
      {R"({"operation":5})", R"({"error":"missing operation"})"},
      {R"({"operation":null})", R"({"error":"missing operation"})"},
      {R"({"arguments":{}})", R"({"error":"missing operation"})"},
      {R"([])", R"({"error":"missing operation"})"},
      {R"("health")", R"({"error":"missing operation"})"},
      {R"({"operation":"health"} x)", R"({"error":"trailing characters at line 1 column 24"})"},
      {R"()", R"({"error":"EOF while parsing a value at line 1 column 1"})"},
  };
  for (const auto& c : cases) {
    std::atomic<bool> shutdown{false};
    EXPECT_EQ(handle_daemon_request(c.body, state, shutdown), c.reply) << c.body;
    EXPECT_FALSE(shutdown.load()) << c.body;
  }
}

// The reply text is written by a faster writer than the general one where it can be; the bytes
// must be the general writer's in every case, including those it hands back to that writer.
TEST(DaemonRequest, ResultReplyIsTheCompactDumpByteForByte) {
  using nlohmann::json;
  auto general = [](const json& result) {
    json reply = json::object();
    reply["result"] = result;
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::vector<json> cases = {
      nullptr, true, false, 0, -1, 42u, std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(), 1.5, -0.0, 1e20, 3.0, 0.1,
      "", "plain", controls, "quote \" backslash \\ slash / delete \x7f",
      "two \xc3\xa9 three \xe2\x82\xac four \xf0\x9f\x98\x80",
      // Not UTF-8: a lone continuation byte, an overlong form, a surrogate, a cut sequence and a
      // code point past the last.
      "a\x80" "b", "\xc0\xaf", "\xed\xa0\x80", "cut \xe2\x82", "\xf4\x90\x80\x80",
      json::array(), json::object(), json::array({1, "two", nullptr, json::array({3.25})}),
      json{{"b", 1}, {"a", json{{"nested", "\n"}}}, {"key \"quoted\"\t", true}, {"\xff key", 1}},
      json::binary({1, 2, 3}),
  };
  for (const json& value : cases) EXPECT_EQ(result_reply(value), general(value)) << general(value);

  // Random values: strings of any bytes (mostly text, some not UTF-8), numbers of each kind and
  // nesting, each compared with the general writer.
  std::mt19937_64 random(12345);
  std::function<json(int)> make = [&](int depth) -> json {
    switch (random() % (depth > 3 ? 4 : 6)) {
      case 0: return static_cast<std::int64_t>(random());
      case 1: return static_cast<double>(random() % 1000) / 8;
      case 2: {
        std::string text;
        const std::size_t length = random() % 40;
        const bool any_bytes = random() % 4 == 0;
        for (std::size_t i = 0; i < length; ++i) {
          text.push_back(any_bytes ? static_cast<char>(random()) : "ab\"\\\n\x01\xc3\xa9z"[random() % 10]);
        }
        return text;
      }
      case 3: return random() % 2 == 0;
      case 4: {
        json array = json::array();
        for (std::size_t n = random() % 5; n > 0; --n) array.push_back(make(depth + 1));
        return array;
      }
      default: {
        json object = json::object();
        for (std::size_t n = random() % 5; n > 0; --n) object[std::string(1, "ab\"\x80"[random() % 4])] = make(depth + 1);
        return object;
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    const json value = make(0);
    ASSERT_EQ(result_reply(value), general(value)) << general(value);
  }
}

TEST(DaemonRequest, StopSetsTheShutdownFlagWithoutCallingTheState) {
  DaemonState state(config_with(3));
  std::atomic<bool> shutdown{false};
  EXPECT_EQ(handle_daemon_request(R"({"operation":"stop","arguments":[1,2]})", state, shutdown),
            R"({"result":"stopping"})");
  EXPECT_TRUE(shutdown.load());
}

TEST(DaemonState, AutomaticMaintenanceDecisions) {
  struct Case {
    const char* name;
    bool auto_compact;
    std::optional<std::chrono::milliseconds> idle;
    std::string outcome;  // compact JSON, or "error: ..." for a failure
  };
  const std::vector<Case> cases = {
      {"disabled", false, 10h, R"({"compacted":false,"reason":"disabled"})"},
      {"idle unknown", true, std::nullopt, R"({"compacted":false,"reason":"idle_unavailable"})"},
      {"active", true, 10s, R"({"compacted":false,"reason":"user_active"})"},
      {"exactly the idle time", true, 300s, R"({"compacted":false,"reason":"user_active"})"},
      {"just past it", true, 300001ms, "error: database compaction needs an open store"},
  };
  for (const auto& c : cases) {
    DaemonState state(config_with(3, c.auto_compact, 300));
    auto outcome = state.auto_maintain(c.idle);
    const std::string text = outcome ? outcome->dump() : "error: " + outcome.error().to_string();
    EXPECT_EQ(text, c.outcome) << c.name;
  }
  // A huge idle threshold never overflows into "idle enough".
  DaemonState patient(config_with(3, true, UINT64_MAX));
  EXPECT_EQ(patient.auto_maintain(std::optional<std::chrono::milliseconds>(INT64_MAX))->dump(),
            R"({"compacted":false,"reason":"user_active"})");
}

TEST(DaemonRequest, BodyLimitAndToken) {
  EXPECT_EQ(request_body_limit(100), 1048576u);
  EXPECT_EQ(request_body_limit(524288), 1048576u);
  EXPECT_EQ(request_body_limit(1048576), 2097152u);
  EXPECT_EQ(request_body_limit(67108864), 134217728u);
  EXPECT_EQ(request_body_limit(UINT64_MAX / 2), UINT64_MAX - 1);
  EXPECT_EQ(request_body_limit(UINT64_MAX / 2 + 1), UINT64_MAX);
  EXPECT_EQ(request_body_limit(UINT64_MAX), UINT64_MAX);

  auto first = make_bearer_token();
  auto second = make_bearer_token();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  ASSERT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Both halves are version-4 UUIDs: digit 12 is the version, digit 16 the variant.
  for (std::size_t half : {0u, 32u}) {
    EXPECT_EQ((*first)[half + 12], '4');
    EXPECT_NE(std::string("89ab").find((*first)[half + 16]), std::string::npos);
  }
}

// Captures what the calling process writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 2);
  }
  std::string finish() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    std::fclose(file_);
    return text;
  }

 private:
  int saved_;
  std::FILE* file_;
};

TEST(MaintenanceThread, ReportsEveryDecisionOncePerIntervalAndStopsWithinATurn) {
  auto state = std::make_shared<DaemonState>(config_with(3, false));
  std::atomic<bool> shutdown{false};
  std::atomic<int> idle_queries{0};
  std::chrono::steady_clock::time_point first_asked, second_asked;
  StderrCapture capture;
  const auto started = std::chrono::steady_clock::now();
  // The second decision asks for the stop itself, so the count cannot depend on how fast this
  // machine is: exactly two decisions are made, one interval apart.
  auto done = std::async(std::launch::async, [&] {
    maintenance_thread_main(shutdown, state, 1s, [&] {
      if (++idle_queries == 1) {
        first_asked = std::chrono::steady_clock::now();
      } else {
        second_asked = std::chrono::steady_clock::now();
        shutdown.store(true);
      }
      return std::optional<std::chrono::milliseconds>(1h);
    });
  });
  // The thread ends within a turn of the stop; the ceiling only guards against a hang.
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  done.get();
  const std::string text = capture.finish();
  const std::string line = "Automatic database maintenance: {\"compacted\":false,\"reason\":\"disabled\"}\n";
  EXPECT_EQ(text, line + line);
  EXPECT_EQ(idle_queries.load(), 2);
  // The first decision comes one interval after the start, the next one interval later.
  EXPECT_GE(first_asked - started, 1s);
  EXPECT_GE(second_asked - first_asked, 1s);
}

}  // namespace
}  // namespace trelm
