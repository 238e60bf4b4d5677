// The readers of operation arguments: every JSON kind as the member read, the defaults and caps
// of the optional forms, and the fixed messages of the required ones.
#include "engine/arguments.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "records/project.hpp"
#include "store_fixture.hpp"

namespace trelm {
namespace {

using nlohmann::json;
using test_support::message_of;

// Every JSON kind, as a member "m" of an arguments object.
std::vector<std::pair<std::string, json>> every_kind() {
  // The strings "10" and "true" look like a count and a flag, so a reader that converts text would
  // be caught. The kind name labels failures and selects the special expectations in the tests.
  return {{"null", nullptr},     {"true", true},      {"false", false},  {"string", "10"},
          {"string true", "true"}, {"float", 2.5},    {"negative", -1},  {"zero", 0},
          {"ten", 10},           {"max", std::numeric_limits<std::uint64_t>::max()},
          {"array", json::array({1})}, {"object", json::object({{"a", 1}})}};
}

TEST(ArgumentReaders, CountTakesOnlyNonNegativeIntegers) {
  for (const auto& [kind, value] : every_kind()) {
    // Starts at the default passed below, which every other kind must yield: 2.5 is not rounded to
    // 2 and -1 does not wrap to a huge count.
    std::uint64_t expected = 7;
    if (kind == "zero") expected = 0;
    if (kind == "ten") expected = 10;
    if (kind == "max") expected = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(optional_count_argument(json{{"m", value}}, "m", 7), expected) << kind;
    // The cap of 5 applies to the default as well as to a given value: 7, 10 and the maximum all
    // become 5, while 0 stays 0.
    EXPECT_EQ(optional_count_argument(json{{"m", value}}, "m", 7, 5), std::min<std::uint64_t>(expected, 5)) << kind;
  }
  EXPECT_EQ(optional_count_argument(json(nullptr), "m", 7), 7u);
  // An array is not searched for a usable value; without an object there is no member, so the
  // default applies.
  EXPECT_EQ(optional_count_argument(json::array({10}), "m", 7), 7u);
}

TEST(ArgumentReaders, FlagIsTrueOnlyForTrue) {
  for (const auto& [kind, value] : every_kind())
    EXPECT_EQ(optional_flag_argument(json{{"m", value}}, "m"), kind == "true") << kind;
  EXPECT_FALSE(optional_flag_argument(json(nullptr), "m"));
  // A bare true is not an object with a true member, so the flag stays off.
  EXPECT_FALSE(optional_flag_argument(json(true), "m"));
}

TEST(ArgumentReaders, StringsAndArrays) {
  for (const auto& [kind, value] : every_kind()) {
    const json arguments{{"m", value}};
    const bool is_string = value.is_string();
    EXPECT_EQ(optional_string_argument(arguments, "m", "dflt"), is_string ? value.get<std::string>() : "dflt") << kind;
    auto required = required_string_argument(arguments, "m");
    EXPECT_EQ(required ? *required : required.error().to_string(),
              is_string ? value.get<std::string>() : "missing string argument: m")
        << kind;
    // The third argument here is the error text, not a fallback value as it is for
    // optional_string_argument.
    auto own = string_argument_or(arguments, "m", "missing lease");
    EXPECT_EQ(own ? *own : own.error().to_string(), is_string ? value.get<std::string>() : "missing lease") << kind;
    EXPECT_EQ(array_argument(arguments, "m") != nullptr, value.is_array()) << kind;
  }
  // An empty string passes the required reader; the identifier reader refuses it.
  EXPECT_EQ(*required_string_argument(json{{"m", ""}}, "m"), "");
  auto empty = identifier_argument(json{{"m", ""}}, "m");
  EXPECT_EQ(empty.error().to_string(), "invalid identifier");
  // A value of the wrong kind keeps the string reader's message; "invalid identifier" is for
  // strings that are present but unacceptable.
  EXPECT_EQ(identifier_argument(json{{"m", 5}}, "m").error().to_string(), "missing string argument: m");
  EXPECT_EQ(*identifier_argument(json{{"m", "a.b-c_1"}}, "m"), "a.b-c_1");
  EXPECT_EQ(required_string_argument(json("m"), "m").error().to_string(), "missing string argument: m");
}

TEST(ArgumentReaders, RecordArgumentsUseTheRecordReader) {
  auto task = record_argument<Task>(json{{"repo", "r1"}, {"name", "t"}, {"program", "make"}});
  ASSERT_TRUE(task) << task.error().to_string();
  EXPECT_EQ(task->program, "make");
  // With only repo given, name and program are absent and the record is refused, not filled with
  // blanks.
  EXPECT_FALSE(record_argument<Task>(json{{"repo", "r1"}}));
  EXPECT_FALSE(record_argument<Task>(json(nullptr)));
}

TEST(RequiredStringArgument, OnlyAStringMemberOfAnObject) {
  struct Case {
    nlohmann::json arguments;
    std::optional<std::string> result;
  };
  // The member name is case-sensitive, so "Path" does not count. An empty string is a success, and
  // unrelated members are ignored.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},
      {nlohmann::json::array({"path"}), std::nullopt},
      {"path", std::nullopt},
      {nlohmann::json::object(), std::nullopt},
      {{{"path", nullptr}}, std::nullopt},
      {{{"path", 5}}, std::nullopt},
      {{{"path", {"a"}}}, std::nullopt},
      {{{"path", true}}, std::nullopt},
      {{{"Path", "x"}}, std::nullopt},
      {{{"path", ""}}, std::string()},
      {{{"path", "src/a.txt"}, {"other", 1}}, std::string("src/a.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto got = required_string_argument(c.arguments, "path");
    // Tests whether a result is expected, not whether it is non-empty, so the empty-string case
    // takes the success branch.
    if (c.result) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.result);
    } else {
      EXPECT_EQ(message_of(got), "missing string argument: path");
    }
  }
}

}  // namespace
}  // namespace trelm
