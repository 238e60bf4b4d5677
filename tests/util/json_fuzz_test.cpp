// Seeded randomized tests of the reader: random documents and mutations of valid ones must never
// crash; every accepted document must round-trip through the writer; every refusal must carry a
// position; reading and skipping must agree on what is well-formed.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace trelm::json {
namespace {

// Produces three kinds of input from one generator: valid documents, edited copies of a given
// text, and short byte strings drawn from JSON-like characters. The methods share the random
// state, so the same seed with the same order of calls repeats the run, and an extra draw anywhere
// changes what follows.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    return out;
  }

  std::string mutate(std::string doc) {
    static const std::string pieces[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud83d", "0", "-",
                                         ".", "e", "E", "+", " ", "\n", "\t", "\r", "\f", "null", "tru", "1e999",
                                         "\x01", "\x7f", "\xc3", "\xa9", "\xff", "\xed\xa0\x80", "/", "a"};
    const int edits = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < edits; ++i) {
      // The position may equal the length, which lets an insertion append. Erasing and overwriting
      // skip that position, so an edit can leave the text as it was.
      const std::size_t at = doc.empty() ? 0 : rng_() % (doc.size() + 1);
      switch (rng_() % 3) {
        case 0:
          doc.insert(at, pieces[rng_() % std::size(pieces)]);
          break;
        case 1:
          if (at < doc.size()) doc.erase(at, 1 + rng_() % 3);
          break;
        default:
          // Only the first byte of the piece is written, so the length stays the same and a
          // multi-byte character may be cut apart.
          if (at < doc.size()) doc[at] = pieces[rng_() % std::size(pieces)][0];
      }
    }
    return doc;
  }

  std::string noise() {
    static const char bytes[] = "{}[],:\"\\ 0123456789-.eE+truefalsn\n\t\r\x01\x80\xc3\xa9";
    std::string out;
    const std::size_t len = rng_() % 24;
    // The array size includes the terminating zero byte, and subtracting 1 keeps it out of the
    // draw.
    for (std::size_t i = 0; i < len; ++i) out += bytes[rng_() % (sizeof bytes - 1)];
    return out;
  }

 private:
  void whitespace(std::string& out) {
    static const char ws[] = {' ', '\t', '\n', '\r'};
    while (rng_() % 4 == 0) out += ws[rng_() % 4];
  }

  void string(std::string& out) {
    // These are pieces of JSON source, already escaped. The surrogate pair is a single piece, so
    // neither half can appear alone and the string stays valid.
    static const std::string pieces[] = {"a", "Z", "/", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
                                         "\\u0000", "\\u001f", "\\u00e9", "\\ud83d\\ude00", "\xc3\xa9",
                                         "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x7f", " "};
    out += '"';
    const std::size_t len = rng_() % 6;
    for (std::size_t i = 0; i < len; ++i) out += pieces[rng_() % std::size(pieces)];
    out += '"';
  }

  void number(std::string& out) {
    // The integers include the largest unsigned and smallest signed 64-bit values together with
    // their neighbours just outside, where a reader has to change representation.
    static const std::string forms[] = {"0", "-0", "7", "-12", "18446744073709551615", "18446744073709551616",
                                        "-9223372036854775808", "-9223372036854775809", "1.5", "-0.25", "1e3",
                                        "2E-2", "6.02e+23", "1e-400", "123456789012345678901234567890"};
    out += forms[rng_() % std::size(forms)];
  }

  void value(std::string& out, int depth) {
    whitespace(out);
    // From depth 6 on only picks 0 to 4 remain, which are scalars, so the recursion ends after at
    // most six nested containers.
    const unsigned pick = rng_() % (depth < 6 ? 8 : 5);
    switch (pick) {
      case 0: out += "null"; break;
      case 1: out += rng_() % 2 ? "true" : "false"; break;
      case 2: number(out); break;
      case 3:
      case 4: string(out); break;
      case 5:
      case 6: {
        out += '[';
        const std::size_t n = rng_() % 4;
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          value(out, depth + 1);
        }
        whitespace(out);
        out += ']';
        break;
      }
      default: {
        out += '{';
        const std::size_t n = rng_() % 4;
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          whitespace(out);
          // Keys are drawn independently, so the same key can occur twice in one object.
          string(out);
          whitespace(out);
          out += ':';
          value(out, depth + 1);
        }
        whitespace(out);
        out += '}';
      }
    }
    whitespace(out);
  }

  std::mt19937 rng_;
};

void check(const std::string& doc) {
  // "[\s\S]*" is used because "." does not match a line break in this regex dialect, and a message
  // may contain one. Line and column must start with a non-zero digit, so they count from 1.
  static const std::regex position("[\\s\\S]* at line [1-9][0-9]* column [1-9][0-9]*$");
  auto value = read_json_value(doc);
  Reader skipper(doc);
  auto skipped = skipper.skip_value();
  // finish() is called only after a successful skip, and its result counts towards the comparison
  // too.
  const bool skip_ok = skipped.has_value() && skipper.finish().has_value();
  ASSERT_EQ(value.has_value(), skip_ok) << doc;
  if (!value) {
    ASSERT_TRUE(std::regex_match(value.error().to_string(), position)) << value.error().to_string();
    return;
  }
  const std::string text = write_json_value(*value);
  auto again = read_json_value(text);
  ASSERT_TRUE(again.has_value()) << text << ": " << again.error().to_string();
  ASSERT_EQ(*again, *value) << text;
  // Writing the reread value must give the same text again, so the writer's output is stable after
  // one pass. The original document is not compared, because its whitespace may differ.
  ASSERT_EQ(write_json_value(*again), text);
}

TEST(JsonFuzz, GeneratedDocumentsAreAcceptedAndRoundTrip) {
  Generator gen(1);
  for (int i = 0; i < 3000; ++i) {
    const std::string doc = gen.document();
    // check() is content when reading and skipping both refuse a document, so acceptance has to be
    // asserted separately here.
    ASSERT_TRUE(read_json_value(doc).has_value()) << doc;
    check(doc);
  }
}

TEST(JsonFuzz, MutatedDocumentsNeverCrashAndAcceptedOnesRoundTrip) {
  Generator gen(2);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string doc = gen.mutate(gen.document());
    check(doc);
    // A failed ASSERT inside check() returns only from check(), so the loop has to look for it and
    // stop itself.
    if (HasFatalFailure()) return;
    if (read_json_value(doc)) ++accepted;
  }
  // Both outcomes must have been exercised for the test to mean anything.
  EXPECT_GT(accepted, 1000);
  EXPECT_LT(accepted, 19000);
}

TEST(JsonFuzz, RandomBytesNeverCrash) {
  Generator gen(3);
  for (int i = 0; i < 20000; ++i) {
    // No acceptance count is kept here; either outcome passes as long as check() finds it
    // consistent.
    check(gen.noise());
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace trelm::json
