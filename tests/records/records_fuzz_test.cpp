// Seeded randomized reading of mutated record texts: no crash, every refusal positioned, and
// every record that reads is written back to bytes that read to the same record.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "records/connection.hpp"
#include "records/lease.hpp"
#include "records/project.hpp"
#include "records/repository.hpp"

namespace trelm {
namespace {

// Serializes any of the record types. Repository's write_json returns a result, which is checked
// here, so a record that was read but cannot be written fails the test.
template <class Rec>
std::string write(const Rec& rec) {
  std::string out;
  if constexpr (std::is_same_v<Rec, Repository>) {
    EXPECT_TRUE(rec.write_json(out).has_value());
  } else {
    rec.write_json(out);
  }
  return out;
}

// Runs `rounds` rounds, each on a fresh copy of a random seed text, and returns how many mutated
// texts were still read as a record.
template <class Rec>
int fuzz(const std::vector<std::string>& seeds, std::uint32_t seed, int rounds) {
  // The class [\s\S] also matches newlines, which `.` does not, so a message may span lines. Line
  // and column must start with a nonzero digit because both count from 1.
  static const std::regex position("[\\s\\S]* at line [1-9][0-9]* column [1-9][0-9]*$");
  // Mixes structural tokens, values of the wrong type, a control character, a byte that is invalid
  // in UTF-8, and a whole field that can become a duplicate or unknown key.
  static const std::string pieces[] = {"{", "}", "[", "]", ",", ":", "\"", "null", "true", "0", "-1", "1.5",
                                       "\"x\"", "{}", "[]", " ", "\n", "\\", "\x01", "\xff", "\"id\":\"a\","};
  // The standard fixes the output sequence of mt19937, and plain remainders are used instead of
  // library distributions, so a given seed repeats the same texts.
  std::mt19937 rng(seed);
  int accepted = 0;
  for (int i = 0; i < rounds; ++i) {
    std::string doc = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // The extra one allows insertion at the very end and keeps the divisor above zero when the
      // text is empty.
      const std::size_t at = rng() % (doc.size() + 1);
      if (rng() % 2) {
        doc.insert(at, pieces[rng() % std::size(pieces)]);
      } else if (at < doc.size()) {
        // Removes one to four bytes, fewer near the end. When the position is the end itself, this
        // edit does nothing.
        doc.erase(at, 1 + rng() % 4);
      }
    }
    auto rec = Rec::from_json_text(doc);
    if (!rec) {
      EXPECT_TRUE(std::regex_match(rec.error().to_string(), position)) << rec.error().to_string();
      continue;
    }
    ++accepted;
    const std::string text = write(*rec);
    auto back = Rec::from_json_text(text);
    EXPECT_TRUE(back.has_value()) << text;
    // The comparisons below read *back, which needs a successful result.
    if (!back) continue;
    EXPECT_EQ(*back, *rec) << doc;
    EXPECT_EQ(write(*back), text);
  }
  return accepted;
}

TEST(RecordsFuzz, MutatedRecordsReadOrFailCleanly) {
  // Most record types have an object seed and an array seed, so both readers are exercised. The
  // `changes` map holds an array, a null and an object entry to reach each form.
  const std::vector<std::string> revisions = {
      "{\"id\":\"v\",\"repo\":\"r\",\"parent\":\"p\",\"base\":\"c\",\"changes\":{\"a\":[\"git\",\"o\",\"m\",1],"
      "\"b\":null,\"c\":{\"source\":\"blob\",\"oid\":\"o\",\"mode\":\"m\",\"size\":2}},\"message\":\"m\","
      "\"timestamp\":3}",
      "[\"v\",\"r\",null,\"c\",{},\"m\",3]"};
  const std::vector<std::string> repositories = {
      "{\"id\":\"r\",\"path\":\"/p\",\"git_dir\":\"/g\",\"stored\":true,\"refs\":{\"HEAD\":\"o\"},"
      "\"author_name\":\"a\",\"author_email\":\"e\",\"fetch_source\":null}",
      "[\"r\",\"/p\",\"/g\"]"};
  const std::vector<std::string> projects = {
      "{\"repo\":\"r\",\"name\":\"n\",\"manager\":{\"npm\":null},\"path\":\"\",\"program\":null,\"args\":[\"a\"],"
      "\"env\":{\"A\":\"1\"},\"offline\":false,\"requirements\":\"q\",\"inputs\":[],\"scripts\":[]}",
      "[\"r\",\"n\",\"pip\",\"\",null,[],{},true,null]"};
  const std::vector<std::string> tasks = {
      "{\"repo\":\"r\",\"name\":\"n\",\"program\":\"p\",\"args\":[],\"cwd\":\"\",\"timeout_seconds\":5,\"env\":{}}",
      "[\"r\",\"n\",\"p\",[],\"\",null]"};
  const std::vector<std::string> leases = {
      "{\"id\":\"l\",\"workspace\":\"w\",\"repo\":\"r\",\"revision\":\"v\",\"purpose\":\"p\",\"build\":true,"
      "\"expires_at\":1,\"state\":\"ready\",\"cleanup_error\":null}"};
  const std::vector<std::string> connections = {"{\"url\":\"u\",\"token\":\"t\",\"pid\":1}"};
  int accepted = 0;
  accepted += fuzz<Revision>(revisions, 11, 3000);
  accepted += fuzz<Repository>(repositories, 12, 3000);
  accepted += fuzz<Project>(projects, 13, 3000);
  accepted += fuzz<Task>(tasks, 14, 2000);
  accepted += fuzz<Lease>(leases, 15, 2000);
  accepted += fuzz<Connection>(connections, 16, 2000);
  // Out of 15000 rounds, enough must still read; otherwise the round-trip checks could pass by
  // hardly ever running.
  EXPECT_GT(accepted, 500);
}

}  // namespace
}  // namespace trelm
