/*
 * Checks how the record types are turned into JSON and back, and the exact wording of the errors
 * for input they refuse. The helper templates reduce a read to one string, either the record
 * written again or the error text, so a test can compare both results in the same way. One path
 * reads straight from text, where errors carry a line and column; the other parses to a JSON value
 * first, where errors carry no position. The two long tests are tables of input and expected
 * string run through these helpers, and the rest cover defaults, map order, escapes, value forms
 * and paths that are not Unicode. No state is shared between tests apart from constants.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "records/connection.hpp"
#include "records/entry.hpp"
#include "records/lease.hpp"
#include "records/project.hpp"
#include "records/repository.hpp"
#include "util/json_writer.hpp"

namespace trelm {
namespace {

// Returns the JSON text of a record. Repository needs its own branch because its writer returns a
// status that can hold an error, as a path may not be valid UTF-8. That error text is then
// returned in place of the JSON, so a comparison with expected JSON fails and shows the reason.
template <class Rec>
std::string written(const Rec& rec) {
  std::string out;
  // The choice is made at compile time, so the status handling is never instantiated for the other
  // record types.
  if constexpr (std::is_same_v<Rec, Repository>) {
    auto status = rec.write_json(out);
    if (!status) return status.error().to_string();
  } else {
    rec.write_json(out);
  }
  return out;
}

// Reads `text`; gives the record written back, or the error.
template <class Rec>
std::string outcome(std::string_view text) {
  auto rec = Rec::from_json_text(text);
  if (!rec) return rec.error().to_string();
  return written(*rec);
}

// Same contract as outcome, but the text is first parsed to a JSON value and the record is read
// from that. Errors of the record reader therefore have no line and column. Text that is not JSON
// at all gives a string starting with "bad fixture: ", which keeps a mistake in the test's input
// apart from a refusal by the record.
template <class Rec>
std::string value_outcome(std::string_view text) {
  auto value = json::read_json_value(text);
  if (!value) return "bad fixture: " + value.error().to_string();
  auto rec = Rec::from_json_value(*value);
  if (!rec) return rec.error().to_string();
  return written(*rec);
}

// Write, read, write gives the same bytes, and the record read equals the original.
template <class Rec>
void expect_round_trip(const Rec& rec) {
  // If a Repository could not be written, this holds the error text; the read below then fails and
  // prints it.
  std::string first = written(rec);
  auto back = Rec::from_json_text(first);
  // ASSERT leaves only this helper, not the calling test, so the remaining records of the test are
  // still checked. It has to come before the dereferences below, which need a value.
  ASSERT_TRUE(back.has_value()) << back.error().to_string() << " for " << first;
  EXPECT_EQ(*back, rec) << first;
  // Equal records alone would not show that the bytes are stable, so the record read back is
  // written a second time and compared with the first text.
  EXPECT_EQ(written(*back), first);
}

// Mixes what JSON must escape (tab, quote, backslash, the control byte 0x1f) with what may stay as
// it is (slash, a two-byte and a four-byte UTF-8 character). The space after \x1f matters: a hex
// escape takes in all hex digits that follow, so the "a" would otherwise become part of it.
const std::string TRICKY = "tab\t \"quoted\" back\\slash \x1f a/b caf\xc3\xa9 \xf0\x9f\x98\x80";

// A typical entry for tests that need one but do not care about its contents. Passing another oid
// gives an entry that compares unequal to the default one.
Entry sample_entry(std::string oid = std::string(40, 'a')) { return Entry{"git", std::move(oid), "100644", 12}; }

// Pairs a well-filled form of a record with a sparse one for several types, so that optional
// members pass through both as a value and as null.
TEST(Records, EveryRecordRoundTripsByteForByte) {
  expect_round_trip(sample_entry());
  // UINT64_MAX is the largest size the member can hold; it would lose digits if it went through a
  // double on the way. Empty oid and mode are accepted as they are.
  expect_round_trip(Entry{TRICKY, "", "", UINT64_MAX});
  expect_round_trip(Repository{"r1", "/src/r1", "/src/r1/.git", true,
                               {{"refs/heads/main", std::string(40, 'b')}, {"HEAD", "x"}}, TRICKY, "e@x",
                               std::string("https://example.invalid/r1.git")});
  expect_round_trip(Repository{"r2", "C:\\repos\\r2", "C:\\repos\\r2\\.git", false, {}, "", "", std::nullopt});
  expect_round_trip(Workspace{"w", "r1", "v9"});
  // The changes are listed out of byte order on purpose, and a path without an entry has to come
  // back as null rather than disappear.
  expect_round_trip(Revision{"v2", "r1", std::string("v1"), std::string(40, 'c'),
                             {{"b.txt", sample_entry()}, {"a.txt", std::nullopt}, {TRICKY, sample_entry("x")}},
                             TRICKY, 1700000000});
  expect_round_trip(Revision{"v1", "r1", std::nullopt, "c", {}, "", 0});
  // One lease has no cleanup error and the other has one, so both forms of that last member are
  // covered.
  expect_round_trip(Lease{"l1", "w", "r1", "v2", "build it", true, 1800000000, "ready", std::nullopt});
  expect_round_trip(Lease{"l2", "w", "r1", "v2", TRICKY, false, 0, "deleting", std::string("busy")});
  expect_round_trip(Connection{"http://127.0.0.1:1", std::string(64, 'f'), UINT32_MAX});
  // The timeout is set here and absent in the next record; program and cwd are empty there, which
  // must survive as empty strings.
  expect_round_trip(Task{"r1", "build", "make", {"-j", "4", TRICKY}, "sub/dir", 60, {{"B", "2"}, {"A", "1"}}});
  expect_round_trip(Task{"r1", "t", "", {}, "", std::nullopt, {}});
  // The last member, scripts, is empty here. It must stay empty after reading and not be replaced
  // by the default scripts, which the next project carries explicitly.
  expect_round_trip(Project{"r1", "web", Manager::Cdk, "web", std::string("npx"), {"--x"}, {{"K", "v"}}, true,
                            std::string("req.txt"), {"a", "b"}, {}});
  expect_round_trip(Project{"r1", "p", Manager::Uv, "", std::nullopt, {}, {}, false, std::nullopt, {},
                            default_scripts()});
}

// Reading accepts short input, but writing leaves nothing out: members that were absent appear
// with their defaults, in declaration order whatever the order of the input.
TEST(Records, AbsentOptionalMembersTakeTheirDefaultsAndAreWrittenInFull) {
  EXPECT_EQ(outcome<Repository>("{\"git_dir\":\"/g\",\"id\":\"r\",\"path\":\"/p\"}"),
            "{\"id\":\"r\",\"path\":\"/p\",\"git_dir\":\"/g\",\"stored\":false,\"refs\":{},\"author_name\":\"\","
            "\"author_email\":\"\",\"fetch_source\":null}");
  // The array form gives members by position. Three elements fill id, path and git_dir, and
  // everything after them takes its default.
  EXPECT_EQ(outcome<Repository>("[\"r\",\"/p\",\"/g\"]"),
            "{\"id\":\"r\",\"path\":\"/p\",\"git_dir\":\"/g\",\"stored\":false,\"refs\":{},\"author_name\":\"\","
            "\"author_email\":\"\",\"fetch_source\":null}");
  // Only parent is left out here, and it is written as null between repo and base.
  EXPECT_EQ(outcome<Revision>("{\"id\":\"v\",\"repo\":\"r\",\"base\":\"c\",\"changes\":{},\"message\":\"m\","
                              "\"timestamp\":5}"),
            "{\"id\":\"v\",\"repo\":\"r\",\"parent\":null,\"base\":\"c\",\"changes\":{},\"message\":\"m\","
            "\"timestamp\":5}");
  // The state is free text to the reader: "whatever" is accepted and written back unchanged. These
  // members are already in declaration order, so the same string serves as input and as the start
  // of the expected output.
  const std::string lease_members =
      "\"id\":\"l\",\"workspace\":\"w\",\"repo\":\"r\",\"revision\":\"v\",\"purpose\":\"p\",\"build\":false,"
      "\"expires_at\":9,\"state\":\"whatever\"";
  EXPECT_EQ(outcome<Lease>("{" + lease_members + "}"), "{" + lease_members + ",\"cleanup_error\":null}");
  // An empty program still counts as given; leaving the member out would be an error.
  EXPECT_EQ(outcome<Task>("{\"repo\":\"r\",\"name\":\"n\",\"program\":\"\"}"),
            "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"\",\"args\":[],\"cwd\":\"\",\"timeout_seconds\":null,"
            "\"env\":{}}");
  // Expected text shared by the checks below, which reach the same project by different routes:
  // object, reordered object, array and parsed value.
  const std::string project_defaults =
      "{\"repo\":\"r\",\"name\":\"n\",\"manager\":\"npm\",\"path\":\"\",\"program\":null,\"args\":[],\"env\":{},"
      "\"offline\":false,\"requirements\":null,\"inputs\":[],\"scripts\":[\"build\",\"test\",\"lint\"]}";
  EXPECT_EQ(outcome<Project>("{\"manager\":\"npm\",\"name\":\"n\",\"repo\":\"r\"}"), project_defaults);
  // Given the default scripts explicitly, or in another member order: the same bytes.
  EXPECT_EQ(outcome<Project>("{\"scripts\":[\"build\",\"test\",\"lint\"],\"repo\":\"r\",\"manager\":\"npm\","
                             "\"name\":\"n\"}"),
            project_defaults);
  // Nine elements are the fewest that work for a project array. They reach up to requirements, and
  // the two members after it, inputs and scripts, take their defaults.
  EXPECT_EQ(outcome<Project>("[\"r\",\"n\",\"npm\",\"\",null,[],{},false,null]"), project_defaults);
  EXPECT_EQ(value_outcome<Project>("{\"manager\":\"npm\",\"name\":\"n\",\"repo\":\"r\"}"), project_defaults);
  // A given empty list is not the same as an absent one: scripts stays empty instead of becoming
  // build, test and lint.
  EXPECT_EQ(outcome<Project>("{\"repo\":\"r\",\"name\":\"n\",\"manager\":\"npm\",\"scripts\":[]}"),
            "{\"repo\":\"r\",\"name\":\"n\",\"manager\":\"npm\",\"path\":\"\",\"program\":null,\"args\":[],"
            "\"env\":{},\"offline\":false,\"requirements\":null,\"inputs\":[],\"scripts\":[]}");
}

// One row of a table test. The reader is a std::function so that rows for different record types
// fit in one array, and the expected outcome is either the record's JSON or the complete error
// text.
struct ReadCase {
  std::function<std::string(std::string_view)> read;
  std::string input;
  std::string outcome;
};

// Fixes the error text of the direct text reader, including its position. A wrong type or an
// unknown or repeated name is reported where that value or name starts, and a missing member at
// the closing brace: {"program":"p"} has 15 characters and fails at column 15.
TEST(Records, ReadingErrorsFromText) {
  // These short names stand for instantiations of the outcome template, one for each record type
  // used in the table.
  const auto repository = outcome<Repository>;
  const auto workspace = outcome<Workspace>;
  const auto revision = outcome<Revision>;
  const auto entry = outcome<Entry>;
  const auto lease = outcome<Lease>;
  const auto task = outcome<Task>;
  const auto project = outcome<Project>;
  // A thousand nested arrays, used as the value of an unknown member. Skipping must cope with that
  // depth even though the value is thrown away.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // The number in a length error is a position, not always the count of elements. A task
  // ["r","n","p"] reports 5: args and cwd at positions 3 and 4 have defaults, but timeout_seconds
  // at 5 must be present in an array, if only as null. A project with three elements reports 4 for
  // program, since path has a default; with five it reports 8 for requirements, since args, env
  // and offline have theirs. In object form these same members may simply be left out.
  const ReadCase cases[] = {
      // Shapes.
      {workspace, "[\"w\",\"r\",\"v\"]", "{\"id\":\"w\",\"repo\":\"r\",\"head\":\"v\"}"},
      {workspace, "[\"w\",\"r\"]", "invalid length 2, expected struct Workspace with 3 elements at line 1 column 9"},
      {workspace, "[\"w\",\"r\",\"v\",\"x\"]", "trailing characters at line 1 column 14"},
      {workspace, "\"w\"", "invalid type: string \"w\", expected struct Workspace at line 1 column 1"},
      {repository, " true", "invalid type: boolean `true`, expected struct Repository at line 1 column 2"},
      {revision, "1.5", "invalid type: floating point `1.5`, expected struct Revision at line 1 column 1"},
      {entry, "null", "invalid type: null, expected struct Entry at line 1 column 1"},
      {lease, "-3", "invalid type: integer `-3`, expected struct Lease at line 1 column 1"},
      {task, "[]", "invalid length 0, expected struct Task with 7 elements at line 1 column 2"},
      {project, "7", "invalid type: integer `7`, expected struct Project at line 1 column 1"},
      {entry, "   ", "EOF while parsing a value at line 1 column 4"},
      // Unknown members: skipped by these records whatever their value, refused by Task and Project.
      {workspace, "{\"id\":\"w\",\"x\":[{\"a\":1},{\"b\":[null]}],\"repo\":\"r\",\"head\":\"v\"}",
       "{\"id\":\"w\",\"repo\":\"r\",\"head\":\"v\"}"},
      {workspace, "{\"id\":\"w\",\"x\":" + deep + ",\"repo\":\"r\",\"head\":\"v\"}",
       "{\"id\":\"w\",\"repo\":\"r\",\"head\":\"v\"}"},
      {workspace, "{\"id\":\"w\",\"x\":[1,],\"repo\":\"r\",\"head\":\"v\"}", "trailing comma at line 1 column 18"},
      {workspace, "{\"ID\":\"w\",\"repo\":\"r\",\"head\":\"v\"}", "missing field `id` at line 1 column 32"},
      {task, "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\",\"workspace\":\"w\"}",
       "unknown field `workspace`, expected one of `repo`, `name`, `program`, `args`, `cwd`, `timeout_seconds`, "
       "`env` at line 1 column 38"},
      {project, "{\"repo\":\"r\",\"x\":1}",
       "unknown field `x`, expected one of `repo`, `name`, `manager`, `path`, `program`, `args`, `env`, "
       "`offline`, `requirements`, `inputs`, `scripts` at line 1 column 13"},
      // Duplicates, even with equal values; missing members in declaration order.
      {workspace, "{\"id\":\"w\",\"id\":\"w\",\"repo\":\"r\",\"head\":\"v\"}", "duplicate field `id` at line 1 column 11"},
      {revision, "{\"changes\":{},\"repo\":\"r\"}", "missing field `id` at line 1 column 25"},
      {task, "{\"program\":\"p\"}", "missing field `repo` at line 1 column 15"},
      {project, "{\"repo\":\"r\",\"name\":\"n\"}", "missing field `manager` at line 1 column 23"},
      // Array lengths: the position of the first required member that is missing.
      {revision, "[\"v\",\"r\",null,\"c\",{},\"m\"]",
       "invalid length 6, expected struct Revision with 7 elements at line 1 column 25"},
      {revision, "[\"v\",\"r\"]", "invalid length 2, expected struct Revision with 7 elements at line 1 column 9"},
      {lease, "[\"l\",\"w\",\"r\",\"v\",\"p\",true,1,\"ready\"]",
       "invalid length 8, expected struct Lease with 9 elements at line 1 column 36"},
      {repository, "[\"r\",\"/p\"]", "invalid length 2, expected struct Repository with 8 elements at line 1 column 10"},
      {entry, "[\"git\",\"o\",\"100644\"]", "invalid length 3, expected struct Entry with 4 elements at line 1 column 20"},
      {task, "[\"r\",\"n\",\"p\"]", "invalid length 5, expected struct Task with 7 elements at line 1 column 13"},
      {task, "[\"r\",\"n\",\"p\",[]]", "invalid length 5, expected struct Task with 7 elements at line 1 column 16"},
      {task, "[\"r\",\"n\",\"p\",[],\"\",null]",
       "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\",\"args\":[],\"cwd\":\"\",\"timeout_seconds\":null,\"env\":{}}"},
      {task, "[\"r\",\"n\",\"p\",[],\"\",null,{},1]", "trailing characters at line 1 column 28"},
      {project, "[\"r\",\"n\",\"npm\"]", "invalid length 4, expected struct Project with 11 elements at line 1 column 15"},
      {project, "[\"r\",\"n\",\"npm\",\"\",null,[],{},false]",
       "invalid length 8, expected struct Project with 11 elements at line 1 column 35"},
      {project, "[\"r\",\"n\",\"npm\",\"\",null]",
       "invalid length 8, expected struct Project with 11 elements at line 1 column 23"},
      // Member kinds.
      {entry, "{\"source\":\"git\",\"oid\":\"o\",\"mode\":\"100644\",\"size\":18446744073709551615}",
       "{\"source\":\"git\",\"oid\":\"o\",\"mode\":\"100644\",\"size\":18446744073709551615}"},
      {entry, "{\"source\":\"svn\",\"oid\":\"o\",\"mode\":\"777\",\"size\":0}",
       "{\"source\":\"svn\",\"oid\":\"o\",\"mode\":\"777\",\"size\":0}"},
      {entry, "[\"git\",\"o\",\"100644\",1.0]", "invalid type: floating point `1.0`, expected u64 at line 1 column 21"},
      {entry, "[\"git\",\"o\",\"100644\",1e3]", "invalid type: floating point `1000.0`, expected u64 at line 1 column 21"},
      {entry, "[\"git\",\"o\",\"100644\",-1]", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {entry, "[\"git\",\"o\",\"100644\",\"1\"]", "invalid type: string \"1\", expected u64 at line 1 column 21"},
      {entry, "[\"git\",\"o\",\"100644\",18446744073709551616]",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 21"},
      {repository, "[\"r\",5,\"/g\"]", "invalid type: integer `5`, expected path string at line 1 column 6"},
      {repository, "[\"r\",\"/p\",\"/g\",\"yes\"]", "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {repository, "[\"r\",\"/p\",\"/g\",false,[]]", "invalid type: sequence, expected a map at line 1 column 22"},
      {repository, "[\"r\",\"/p\",\"/g\",false,{\"a\":1}]", "invalid type: integer `1`, expected a string at line 1 column 27"},
      {repository, "[\"r\",\"/p\",\"/g\",false,{},\"\",\"\",7]", "invalid type: integer `7`, expected a string at line 1 column 31"},
      {revision, "[\"v\",\"r\",null,\"c\",{\"a\":5},\"m\",1]", "invalid type: integer `5`, expected struct Entry at line 1 column 24"},
      {revision, "[\"v\",\"r\",null,\"c\",{\"a\":[\"git\"]},\"m\",1]",
       "invalid length 1, expected struct Entry with 4 elements at line 1 column 30"},
      {revision, "[\"v\",\"r\",null,\"c\",[],\"m\",1]", "invalid type: sequence, expected a map at line 1 column 19"},
      {task, "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\",\"timeout_seconds\":-1}",
       "invalid value: integer `-1`, expected u64 at line 1 column 56"},
      {task, "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\",\"timeout_seconds\":1.5}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 56"},
      {task, "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\",\"timeout_seconds\":\"5\"}",
       "invalid type: string \"5\", expected u64 at line 1 column 56"},
      {task, "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\",\"timeout_seconds\":0}",
       "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\",\"args\":[],\"cwd\":\"\",\"timeout_seconds\":0,\"env\":{}}"},
      {task, "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\",\"args\":[\"a\",2]}",
       "invalid type: integer `2`, expected a string at line 1 column 50"},
      {task, "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\",\"env\":{\"A\":3}}",
       "invalid type: integer `3`, expected a string at line 1 column 49"},
      {task, "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\",\"args\":\"a\"}",
       "invalid type: string \"a\", expected a sequence at line 1 column 45"},
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":\"npm\",\"scripts\":null}",
       "invalid type: null, expected a sequence at line 1 column 50"},
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":\"npm\",\"offline\":\"yes\"}",
       "invalid type: string \"yes\", expected a boolean at line 1 column 50"},
      // Manager from text.
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":\"NPM\"}",
       "unknown variant `NPM`, expected one of `npm`, `cargo`, `pip`, `uv`, `cdk` at line 1 column 34"},
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":{\"pip\":null}}",
       "{\"repo\":\"r\",\"name\":\"n\",\"manager\":\"pip\",\"path\":\"\",\"program\":null,\"args\":[],\"env\":{},"
       "\"offline\":false,\"requirements\":null,\"inputs\":[],\"scripts\":[\"build\",\"test\",\"lint\"]}"},
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":{\"npm\":{}}}",
       "invalid type: map, expected unit at line 1 column 41"},
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":{\"npm\":null,\"pip\":null}}",
       "expected value at line 1 column 45"},
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":{\"nope\":null}}",
       "unknown variant `nope`, expected one of `npm`, `cargo`, `pip`, `uv`, `cdk` at line 1 column 35"},
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":3}", "expected value at line 1 column 34"},
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":", "EOF while parsing a value at line 1 column 34"},
      // Malformed text and trailing text.
      {entry, "{\"source\":\"git\" \"oid\":1}", "expected `,` or `}` at line 1 column 17"},
      {entry, "{\"source\":\"git\",}", "trailing comma at line 1 column 17"},
      {entry, "{source:1}", "key must be a string at line 1 column 2"},
      {entry, "[\"git\",\"o\",\"100644\",1] x", "trailing characters at line 1 column 24"},
      {entry, "[\"git\",\"o\",\"100644\",1]\r\n\t ", "{\"source\":\"git\",\"oid\":\"o\",\"mode\":\"100644\",\"size\":1}"},
      {entry, "{\"source\":\"g\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
  };
  // EXPECT lets the later rows run after a mismatch. Every row fails at this one source line, so
  // the input is printed to tell which row it was.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.outcome) << "input: " << c.input;
}

// Fixes the errors of the reader that starts from a parsed value. Besides lacking a position, some
// differ in kind from the text reader's: a manager of 3 is "expected value" from text but an
// invalid type here, and too many elements give a length error here where text gives "trailing
// characters".
TEST(Records, ReadingErrorsFromValues) {
  const auto task = value_outcome<Task>;
  const auto project = value_outcome<Project>;
  const auto entry = value_outcome<Entry>;
  // What a task writes after program when the remaining members were absent.
  const std::string task_tail = ",\"args\":[],\"cwd\":\"\",\"timeout_seconds\":null,\"env\":{}}";
  // The length errors come in two forms. Too few elements give the position of the first required
  // one missing, so the project with three elements reports 4; too many give the full count, 12
  // for a project of 11 members and 8 for a task of 7.
  const ReadCase cases[] = {
      {task, "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\"}", "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\"" + task_tail},
      {task, "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\",\"workspace\":\"w\"}",
       "unknown field `workspace`, expected one of `repo`, `name`, `program`, `args`, `cwd`, `timeout_seconds`, `env`"},
      // An unrecognised name is reported before an absent required member.
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"extra\":1}",
       "unknown field `extra`, expected one of `repo`, `name`, `manager`, `path`, `program`, `args`, `env`, "
       "`offline`, `requirements`, `inputs`, `scripts`"},
      // Members are visited in name order: `args` is reported before `scripts`.
      {project, "{\"scripts\":[1],\"args\":[2],\"repo\":\"r\",\"name\":\"n\",\"manager\":\"npm\"}",
       "invalid type: integer `2`, expected a string"},
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":\"npm\",\"offline\":\"true\"}",
       "invalid type: string \"true\", expected a boolean"},
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":\"NPM\"}",
       "unknown variant `NPM`, expected one of `npm`, `cargo`, `pip`, `uv`, `cdk`"},
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":{}}", "invalid value: map, expected map with a single key"},
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":{\"npm\":null,\"pip\":null}}",
       "invalid value: map, expected map with a single key"},
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":{\"npm\":{}}}", "invalid type: map, expected unit"},
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":3}", "invalid type: integer `3`, expected string or map"},
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":null}", "invalid type: null, expected string or map"},
      {project, "{\"repo\":\"r\",\"name\":\"n\",\"manager\":[\"npm\"]}", "invalid type: sequence, expected string or map"},
      {project, "[\"r\",\"n\",\"npm\",\"\",null,[],{},false,null,[],[],\"x\"]",
       "invalid length 12, expected fewer elements in array"},
      {project, "[\"r\",\"n\",\"npm\"]", "invalid length 4, expected struct Project with 11 elements"},
      {task, "[\"r\",\"n\",\"p\",[],\"\",null,{},1]", "invalid length 8, expected fewer elements in array"},
      {task, "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\",\"timeout_seconds\":-1}",
       "invalid value: integer `-1`, expected u64"},
      {task, "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\",\"timeout_seconds\":2.5}",
       "invalid type: floating point `2.5`, expected u64"},
      {task, "\"x\"", "invalid type: string \"x\", expected struct Task"},
      {task, "{\"program\":\"p\"}", "missing field `repo`"},
      {entry, "[\"git\",\"o\",\"100644\",5]", "{\"source\":\"git\",\"oid\":\"o\",\"mode\":\"100644\",\"size\":5}"},
      {entry, "{\"source\":\"git\",\"oid\":\"o\",\"mode\":\"m\",\"size\":5,\"other\":[[]]}",
       "{\"source\":\"git\",\"oid\":\"o\",\"mode\":\"m\",\"size\":5}"},
      {entry, "{\"source\":\"git\",\"oid\":\"o\",\"mode\":\"m\"}", "missing field `size`"},
      {entry, "true", "invalid type: boolean `true`, expected struct Entry"},
  };
  // A row whose input were not valid JSON would fail here, as its "bad fixture: " text matches
  // none of the expected outcomes.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.outcome) << "input: " << c.input;
}

// Names inside a map are data, so a repeated one replaces the earlier entry. A repeated member
// name of the record itself is refused instead, as the table of text errors shows.
TEST(Records, MapsAreWrittenInByteOrderAndKeepTheLaterOfRepeatedNames) {
  // Upper case sorts first because the order is by byte: "B" is 0x42, "a" 0x61 and "b" 0x62. The
  // entries are given as null, as an array and as an object with its members reversed, and the two
  // real ones are written in the same object form.
  EXPECT_EQ(outcome<Revision>("{\"id\":\"v\",\"repo\":\"r\",\"base\":\"c\",\"message\":\"\",\"timestamp\":1,"
                              "\"changes\":{\"b.txt\":null,\"a.txt\":[\"git\",\"o\",\"100644\",1],"
                              "\"B\":{\"size\":2,\"mode\":\"m\",\"oid\":\"p\",\"source\":\"blob\"}}}"),
            "{\"id\":\"v\",\"repo\":\"r\",\"parent\":null,\"base\":\"c\",\"changes\":{"
            "\"B\":{\"source\":\"blob\",\"oid\":\"p\",\"mode\":\"m\",\"size\":2},"
            "\"a.txt\":{\"source\":\"git\",\"oid\":\"o\",\"mode\":\"100644\",\"size\":1},"
            "\"b.txt\":null},\"message\":\"\",\"timestamp\":1}");
  // The first "a" is null and the second an entry. The later one wins, so no trace of the null is
  // left.
  EXPECT_EQ(outcome<Revision>("[\"v\",\"r\",\"p\",\"c\",{\"a\":null,\"a\":[\"git\",\"o\",\"m\",1]},\"\",1]"),
            "{\"id\":\"v\",\"repo\":\"r\",\"parent\":\"p\",\"base\":\"c\",\"changes\":{"
            "\"a\":{\"source\":\"git\",\"oid\":\"o\",\"mode\":\"m\",\"size\":1}},\"message\":\"\",\"timestamp\":1}");
  // B is set to 1 and then to 3, with A between them. The result has B once, with 3, and A ahead
  // of it.
  EXPECT_EQ(outcome<Task>("{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\",\"env\":{\"B\":\"1\",\"A\":\"2\",\"B\":\"3\"}}"),
            "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\",\"args\":[],\"cwd\":\"\",\"timeout_seconds\":null,"
            "\"env\":{\"A\":\"2\",\"B\":\"3\"}}");
}

TEST(Records, StringsAreWrittenWithMinimalEscapes) {
  Workspace w{"\t\"\\\x1f/\xc3\xa9", "r", "h"};
  EXPECT_EQ(written(w), "{\"id\":\"\\t\\\"\\\\\\u001f/\xc3\xa9\",\"repo\":\"r\",\"head\":\"h\"}");
}

// The value form is an nlohmann::json object, which keeps its keys sorted, so its text lists
// members by name. Writing a record directly keeps declaration order instead. The two texts of one
// record therefore differ in bytes, and must not be compared or hashed as if they were equal.
TEST(Records, ValueFormsListMembersByName) {
  Workspace w{"w", "r", "h"};
  EXPECT_EQ(json::write_json_value(w.to_json_value()), "{\"head\":\"h\",\"id\":\"w\",\"repo\":\"r\"}");
  // The conversion is called on a temporary copy, so w keeps its contents for the check that
  // follows.
  EXPECT_EQ(json::write_json_value(Workspace(w).into_json_value()), "{\"head\":\"h\",\"id\":\"w\",\"repo\":\"r\"}");
  EXPECT_EQ(written(w), "{\"id\":\"w\",\"repo\":\"r\",\"head\":\"h\"}");

  // The absent cleanup error must show up in the value as null, not as a missing key.
  Lease l{"l", "w", "r", "v", "p", true, 5, "ready", std::nullopt};
  EXPECT_EQ(json::write_json_value(l.to_json_value()),
            "{\"build\":true,\"cleanup_error\":null,\"expires_at\":5,\"id\":\"l\",\"purpose\":\"p\",\"repo\":\"r\","
            "\"revision\":\"v\",\"state\":\"ready\",\"workspace\":\"w\"}");

  // The manager appears in the value as its lower-case name, a plain string.
  Project p{"r", "n", Manager::Cargo, "", std::nullopt, {}, {{"K", "v"}}, false, std::nullopt, {}, default_scripts()};
  EXPECT_EQ(json::write_json_value(p.to_json_value()),
            "{\"args\":[],\"env\":{\"K\":\"v\"},\"inputs\":[],\"manager\":\"cargo\",\"name\":\"n\",\"offline\":false,"
            "\"path\":\"\",\"program\":null,\"repo\":\"r\",\"requirements\":null,\"scripts\":[\"build\",\"test\","
            "\"lint\"]}");
  // Nine characters are just enough to show that repo comes first when the project is written
  // directly, whereas args came first in its value form.
  EXPECT_EQ(written(p).substr(0, 9), "{\"repo\":\"");

  Repository repo{"r", "/p", "/g", true, {{"refs/heads/main", "o"}}, "a", "e", std::nullopt};
  // Unlike the other records here, Repository can fail to convert, so the result has to be tested
  // before it is dereferenced.
  auto value = repo.to_json_value();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(json::write_json_value(*value),
            "{\"author_email\":\"e\",\"author_name\":\"a\",\"fetch_source\":null,\"git_dir\":\"/g\",\"id\":\"r\","
            "\"path\":\"/p\",\"refs\":{\"refs/heads/main\":\"o\"},\"stored\":true}");
  // Entry is converted through a free function rather than a member.
  EXPECT_EQ(json::write_json_value(entry_to_value(sample_entry("o"))),
            "{\"mode\":\"100644\",\"oid\":\"o\",\"size\":12,\"source\":\"git\"}");
  // The name comes back comparable to a JSON string, without quotes of its own.
  EXPECT_EQ(package_manager_name(Manager::Pip), nlohmann::json("pip"));
}

// JSON text has to be Unicode, while a file path may hold other bytes. Both writing and converting
// must report that instead of producing broken text.
TEST(Records, RepositoryWithAPathThatIsNotUnicodeCannotBeWritten) {
  // The byte 0xff cannot occur anywhere in UTF-8.
  Repository repo{"r", "/p/\xff", "/g", false, {}, "", "", std::nullopt};
  // Text already in the output shows that a failed write leaves no half-written record behind: the
  // string must still be exactly this afterwards.
  std::string out = "prefix";
  auto status = repo.write_json(out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().to_string(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(out, "prefix");
  // The path is made valid again so that git_dir alone causes the next failure. Its last byte,
  // 0xc3, opens a two-byte character that never ends.
  repo.path = "/p";
  repo.git_dir = "/g/\xc3";
  EXPECT_FALSE(repo.write_json(out).has_value());
  // The repository is given up to the conversion here and is not used again.
  auto value = std::move(repo).to_json_value();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().to_string(), "path contains invalid UTF-8 characters");
}

TEST(Records, HelpersOfTaskAndProject) {
  // Indexes count from zero in declaration order: repo 0, name 1, program 2, args 3, cwd 4,
  // timeout_seconds 5. Adding or moving a member changes these numbers, and also the array form,
  // which goes by position.
  EXPECT_EQ(*task_field_index("timeout_seconds"), 5u);
  EXPECT_EQ(*project_field_index("scripts"), 10u);
  // The message has no position, and is the same text that reading a task from a value gives for
  // an unknown name.
  EXPECT_EQ(task_field_index("nope").error().to_string(),
            "unknown field `nope`, expected one of `repo`, `name`, `program`, `args`, `cwd`, `timeout_seconds`, `env`");
  EXPECT_EQ(*collect_json_strings(nlohmann::json::array({"a", "b"})), (std::vector<std::string>{"a", "b"}));
  // A single element that is not a string fails the whole list; the strings before it are not
  // returned.
  EXPECT_EQ(collect_json_strings(nlohmann::json::array({"a", 1})).error().to_string(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(default_scripts(), (std::vector<std::string>{"build", "test", "lint"}));
  std::string out;
  Manager(Manager::Uv).write_json(out);
  EXPECT_EQ(out, "\"uv\"");
  // Here the manager is read through a Reader owned by the caller. The spaces around the braces,
  // the colon and the whole value must all be accepted.
  json::Reader reader(" {\"cdk\" : null } ");
  auto m = Manager::from_json_text(reader);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(*m, Manager::Cdk);
  // The object form opens a brace, so a depth of zero shows that its closing brace was consumed
  // too. Finishing then succeeds because at most white space is left.
  EXPECT_EQ(reader.depth(), 0u);
  EXPECT_TRUE(reader.finish().has_value());
}

}  // namespace
}  // namespace trelm
