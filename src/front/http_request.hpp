// The request side of HTTP/1.x as the daemon reads it: finding where a request's head ends,
// parsing it into its method and fields as they were sent (values keep trailing blanks, so that
// a credential can be compared exactly), deciding how the body is framed, and decoding a chunked
// body against a limit. Pure functions over bytes: the server feeds them what it has read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelm::http {

struct RequestHead {
  std::string method;
  int minor_version = 1;  // HTTP/1.0 or HTTP/1.1
  // In arrival order: the name as sent, the value without its leading blanks but with anything
  // that follows, trailing blanks included.
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field called `name` (ASCII letter case ignored), or null.
  const std::string* find(std::string_view name) const;

  // The value of the field called `name` when exactly one field has that name, else null: where
  // one value must decide, two that may disagree decide nothing.
  const std::string* find_only(std::string_view name) const;
};

// The offset just past the empty line that ends a head beginning at 0, or npos while it has not
// arrived. `from` lets a caller resume the search where the previous one stopped.
std::size_t find_head_end(std::string_view data, std::size_t from = 0);

// Parses a complete head (the request line and the fields, up to and including the empty line);
// nothing when it does not follow the syntax.
std::optional<RequestHead> parse_request_head(std::string_view head);

struct BodyFraming {
  enum class Kind { none, length, chunked, malformed };
  Kind kind = Kind::none;
  std::uint64_t length = 0;  // for `length`; a length too large for 64 bits is the largest value
};

// How the body is framed: Content-Length (every value the same run of digits), chunked (the only
// transfer coding, and no Content-Length beside it), none, or malformed (a negative, non-numeric
// or disagreeing length, another transfer coding, or both headers at once).
BodyFraming body_framing(const RequestHead& head);

// Whether the connection stays open after the reply (HTTP/1.1 unless "close", HTTP/1.0 only with
// "keep-alive").
bool wants_keep_alive(const RequestHead& head);

// Whether the client waits for "100 Continue" before it sends its body.
bool expects_continue(const RequestHead& head);

// Decodes a chunked body as its bytes arrive.
class ChunkedDecoder {
 public:
  enum class Outcome { more, done, too_large, malformed };

  // Consumes what it can of `data` from `pos` (advancing it), appending the body's bytes to
  // `body`. `too_large` as soon as a chunk would take the body past `limit`, before its bytes are
  // read; `done` after the last chunk and the trailer fields.
  Outcome feed(std::string_view data, std::size_t& pos, std::string& body, std::uint64_t limit);

 private:
  enum class State { size_line, data, data_end, trailer, done };
  State state_ = State::size_line;
  std::uint64_t remaining_ = 0;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace trelm::http
