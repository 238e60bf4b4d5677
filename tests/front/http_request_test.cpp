// Reading HTTP/1.x requests: where a head ends, what it parses into, how the body is framed, and
// chunked bodies decoded against a limit whatever way their bytes are split.
#include <gtest/gtest.h>

#include "front/http_request.hpp"

namespace trelm::http {
namespace {

TEST(HttpRequest, HeadEndsAtTheFirstEmptyLine) {
  EXPECT_EQ(find_head_end("POST / HTTP/1.1\r\nA: b\r\n\r\nbody"), 25u);
  EXPECT_EQ(find_head_end("POST / HTTP/1.1\nA: b\n\nbody"), 22u);
  EXPECT_EQ(find_head_end("POST / HTTP/1.1\r\nA: b\r\n"), std::string::npos);
  EXPECT_EQ(find_head_end("POST / HTTP/1.1\r\nA: b\r\n\r"), std::string::npos);
  // Resuming the search near the end of what was seen finds the same end.
  const std::string head = "POST / HTTP/1.1\r\nA: b\r\n\r\n";
  EXPECT_EQ(find_head_end(head, head.size() - 3), head.size());
}

TEST(HttpRequest, FieldsKeepTheirValueAsSent) {
  auto head = parse_request_head("POST /x HTTP/1.1\r\nauthorization:  Bearer t \r\nAuthorization: second\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->minor_version, 1);
  ASSERT_NE(head->find("Authorization"), nullptr);
  EXPECT_EQ(*head->find("AUTHORIZATION"), "Bearer t ");  // the first one, trailing blank kept
  EXPECT_EQ(head->find("Missing"), nullptr);
  // Two fields of one name give no single value; one field gives its own.
  EXPECT_EQ(head->find_only("Authorization"), nullptr);
  EXPECT_EQ(head->find_only("Missing"), nullptr);
  auto single = parse_request_head("POST / HTTP/1.1\r\nHost: x\r\nauthorization: Bearer t\r\n\r\n");
  ASSERT_TRUE(single);
  ASSERT_NE(single->find_only("Authorization"), nullptr);
  EXPECT_EQ(*single->find_only("Authorization"), "Bearer t");

  const std::vector<std::string> refused = {
      "",
      "POST / HTTP/2.0\r\n\r\n",
      "POST /\r\n\r\n",
      "POST  / HTTP/1.1\r\n\r\n",
      "PO(ST / HTTP/1.1\r\n\r\n",
      "POST / HTTP/1.1\r\nNo colon\r\n\r\n",
      "POST / HTTP/1.1\r\n: empty name\r\n\r\n",
      "POST / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
      "POST / HTTP/1.1\r\nA: b\x01\r\n\r\n",
      "POST / HTTP/1.1\r\nBad name: b\r\n\r\n",
      // A NUL, a carriage return that ends no line, or a DEL, in a name, a value or the target.
      std::string("POST / HTTP/1.1\r\nA\0B: c\r\n\r\n", 27),
      std::string("POST / HTTP/1.1\r\nA: b\0c\r\n\r\n", 27),
      "POST / HTTP/1.1\r\nA: b\rc\r\n\r\n",
      "POST / HTTP/1.1\r\nA: b\r\r\n\r\n",
      "POST / HTTP/1.1\r\nA\rB: c\r\n\r\n",
      "POST / HTTP/1.1\r\nA: b\x7f" "c\r\n\r\n",
      "POST / HTTP/1.1\r\nA\x7f" "B: c\r\n\r\n",
      "POST /\x7f" " HTTP/1.1\r\n\r\n",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_request_head(text)) << text;
}

// Every field in arrival order, whatever ends the lines, and nothing after the empty line.
TEST(HttpRequest, FieldsAreTheLinesUpToTheEmptyOne) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    int minor_version;
    Fields fields;
  };
  std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\n\r\n", 1, {}},
      {"GET /a HTTP/1.0\r\nHost: h\r\nA: 1\r\nA: 2\r\n\r\n", 0, {{"Host", "h"}, {"A", "1"}, {"A", "2"}}},
      {"POST / HTTP/1.1\nB:x\nC:\t y \n\n", 1, {{"B", "x"}, {"C", "y "}}},
      {"POST / HTTP/1.1\r\nB: x\nC: y\r\n\r\n", 1, {{"B", "x"}, {"C", "y"}}},
      // What follows the empty line is not read as fields.
      {"POST / HTTP/1.1\r\nB: x\r\n\r\nC: y\r\n", 1, {{"B", "x"}}},
      // A last line without its line feed is a line too.
      {"POST / HTTP/1.1\r\nB: x", 1, {{"B", "x"}}},
      {"POST / HTTP/1.1", 1, {}},
      {"POST / HTTP/1.1\r\nEmpty:\r\nLong: " + std::string(300, 'v') + "\r\n\r\n", 1,
       {{"Empty", ""}, {"Long", std::string(300, 'v')}}},
  };
  // More fields than a head is given room for at first.
  Case many{"POST / HTTP/1.1\r\n", 1, {}};
  for (int i = 0; i < 200; ++i) {
    many.text += "F" + std::to_string(i) + ": " + std::to_string(i * 7) + "\r\n";
    many.fields.emplace_back("F" + std::to_string(i), std::to_string(i * 7));
  }
  many.text += "\r\n";
  cases.push_back(many);
  for (const Case& c : cases) {
    auto head = parse_request_head(c.text);
    ASSERT_TRUE(head) << c.text;
    EXPECT_EQ(head->minor_version, c.minor_version) << c.text;
    EXPECT_EQ(head->fields, c.fields) << c.text;
  }
}

TEST(HttpRequest, BodyFraming) {
  using K = BodyFraming::Kind;
  struct Case {
    std::string fields;
    K kind;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {"", K::none, 0},
      {"Content-Length: 12\r\n", K::length, 12},
      {"Content-Length: 0012\r\nContent-Length: 12\r\n", K::length, 12},
      {"Content-Length: 12, 12\r\n", K::length, 12},
      {"Content-Length: 99999999999999999999999\r\n", K::length, UINT64_MAX},
      {"Transfer-Encoding: chunked\r\n", K::chunked, 0},
      {"Transfer-Encoding: Chunked \r\n", K::chunked, 0},
      {"Content-Length: -5\r\n", K::malformed, 0},
      {"Content-Length: \r\n", K::malformed, 0},
      {"Content-Length: 1e3\r\n", K::malformed, 0},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", K::malformed, 0},
      {"Content-Length: 5,\r\n", K::malformed, 0},
      {"Transfer-Encoding: gzip, chunked\r\n", K::malformed, 0},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", K::malformed, 0},
  };
  for (const auto& c : cases) {
    auto head = parse_request_head("POST / HTTP/1.1\r\n" + c.fields + "\r\n");
    ASSERT_TRUE(head) << c.fields;
    const BodyFraming framing = body_framing(*head);
    EXPECT_EQ(framing.kind, c.kind) << c.fields;
    EXPECT_EQ(framing.length, c.length) << c.fields;
  }
}

TEST(HttpRequest, KeepAliveAndContinue) {
  auto head = [](const std::string& text) { return *parse_request_head(text + "\r\n"); };
  EXPECT_TRUE(wants_keep_alive(head("POST / HTTP/1.1\r\n")));
  EXPECT_FALSE(wants_keep_alive(head("POST / HTTP/1.1\r\nConnection: Close\r\n")));
  EXPECT_FALSE(wants_keep_alive(head("POST / HTTP/1.0\r\n")));
  EXPECT_TRUE(wants_keep_alive(head("POST / HTTP/1.0\r\nConnection: keep-alive\r\n")));
  EXPECT_TRUE(expects_continue(head("POST / HTTP/1.1\r\nExpect: 100-Continue\r\n")));
  EXPECT_FALSE(expects_continue(head("POST / HTTP/1.0\r\nExpect: 100-continue\r\n")));
}

// Feeds `data` in pieces of `step` bytes, as reads would deliver it.
ChunkedDecoder::Outcome decode(const std::string& data, std::size_t step, std::string& body, std::uint64_t limit) {
  ChunkedDecoder decoder;
  std::string buffer;
  for (std::size_t at = 0; at < data.size(); at += step) {
    buffer += data.substr(at, step);
    std::size_t pos = 0;
    auto outcome = decoder.feed(buffer, pos, body, limit);
    buffer.erase(0, pos);
    if (outcome != ChunkedDecoder::Outcome::more) return outcome;
  }
  return ChunkedDecoder::Outcome::more;
}

TEST(HttpRequest, ChunkedBodiesInAnySplit) {
  using O = ChunkedDecoder::Outcome;
  struct Case {
    std::string data;
    std::uint64_t limit;
    O outcome;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n", 100, O::done, "hello world"},
      {"5\r\nhello\r\n0\r\nTrailer: x\r\n\r\n", 100, O::done, "hello"},
      {"5\r\nhello\r\n0\r\n\r\n", 5, O::done, "hello"},
      {"5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n", 5, O::too_large, "hello"},
      {"ffffffffffffffff\r\n", 100, O::too_large, ""},
      {"zz\r\n", 100, O::malformed, ""},
      {"10000000000000000\r\n", 100, O::malformed, ""},
      {"5\r\nhelloXX0\r\n\r\n", 100, O::malformed, "hello"},
      {"5\r\nhel", 100, O::more, "hel"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {1u, 3u, 1000u}) {
      std::string body;
      EXPECT_EQ(decode(c.data, step, body, c.limit), c.outcome) << c.data << " step " << step;
      EXPECT_EQ(body, c.body) << c.data << " step " << step;
    }
  }
}

}  // namespace
}  // namespace trelm::http
