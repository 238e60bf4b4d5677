#include "front/http_request.hpp"

#include <algorithm>

namespace trelm::http {
namespace {

// A line of a chunked body's framing (size line or trailer field) may not grow past this.
constexpr std::size_t MAX_FRAMING_LINE = 4096;
constexpr std::size_t MAX_TRAILER_BYTES = 65536;
// Field slots a head is given before its fields are read; a head with more grows as it goes.
constexpr std::size_t MAX_RESERVED_FIELDS = 64;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Splits a field value at commas into trimmed, non-empty-or-empty elements.
std::vector<std::string_view> list_elements(std::string_view value) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = value.find(',');
    out.push_back(trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

bool list_contains(const RequestHead& head, std::string_view name, std::string_view token) {
  for (const auto& [field, value] : head.fields) {
    if (!equal_ignoring_case(field, name)) continue;
    for (std::string_view element : list_elements(value)) {
      if (equal_ignoring_case(element, token)) return true;
    }
  }
  return false;
}

// Takes the next line of `rest` (without its line feed and a carriage return before it), or
// nothing when `rest` is empty; a last line without a line feed is taken too.
std::optional<std::string_view> next_line(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  const auto newline = rest.find('\n');
  std::string_view line = rest.substr(0, newline);
  if (line.ends_with('\r')) line.remove_suffix(1);
  rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  return line;
}

// Takes one line ending in a line feed from `data` at `pos`; nothing while it is incomplete.
std::optional<std::string_view> take_line(std::string_view data, std::size_t& pos) {
  const auto newline = data.find('\n', pos);
  if (newline == std::string_view::npos) return std::nullopt;
  std::string_view line = data.substr(pos, newline - pos);
  if (line.ends_with('\r')) line.remove_suffix(1);
  pos = newline + 1;
  return line;
}

}  // namespace

const std::string* RequestHead::find(std::string_view name) const {
  for (const auto& [field, value] : fields) {
    if (equal_ignoring_case(field, name)) return &value;
  }
  return nullptr;
}

const std::string* RequestHead::find_only(std::string_view name) const {
  const std::string* found = nullptr;
  for (const auto& [field, value] : fields) {
    if (!equal_ignoring_case(field, name)) continue;
    if (found != nullptr) return nullptr;
    found = &value;
  }
  return found;
}

std::size_t find_head_end(std::string_view data, std::size_t from) {
  for (std::size_t i = data.find('\n', from); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
  // The lines are taken one by one.
  std::string_view rest = head;
  const std::optional<std::string_view> request_line = next_line(rest);
  if (!request_line) return std::nullopt;
  RequestHead out;

  // Request line: method SP target SP HTTP/1.x
  std::string_view line = *request_line;
  const auto first_space = line.find(' ');
  if (first_space == std::string_view::npos || first_space == 0) return std::nullopt;
  const std::string_view method = line.substr(0, first_space);
  if (!std::all_of(method.begin(), method.end(), is_token_char)) return std::nullopt;
  const auto second_space = line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos || second_space == first_space + 1) return std::nullopt;
  const std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  const std::string_view version = line.substr(second_space + 1);
  if (version == "HTTP/1.1") {
    out.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    out.minor_version = 0;
  } else {
    return std::nullopt;
  }
  out.method = std::string(method);
  // The fields get their room at once, once the request line is sound; no more than an ordinary
  // head needs, so that a refused head of many short lines costs no more than its own size.
  const auto lines = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n'));
  out.fields.reserve(std::min<std::size_t>(lines, MAX_RESERVED_FIELDS));

  for (std::optional<std::string_view> next = next_line(rest); next; next = next_line(rest)) {
    line = *next;
    if (line.empty()) break;  // the empty line that ends the head
    // A line that continues the previous field (obsolete folding) is refused, as a proxy might
    // read it otherwise.
    if (is_blank(line.front())) return std::nullopt;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F) return std::nullopt;
    }
    out.fields.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

BodyFraming body_framing(const RequestHead& head) {
  const BodyFraming malformed{BodyFraming::Kind::malformed, 0};
  bool has_length = false;
  std::optional<std::string_view> length_text;
  bool has_coding = false;
  std::vector<std::string_view> codings;
  for (const auto& [field, value] : head.fields) {
    if (equal_ignoring_case(field, "Content-Length")) {
      has_length = true;
      for (std::string_view element : list_elements(value)) {
        if (element.empty() || !std::all_of(element.begin(), element.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return malformed;
        }
        // Values that disagree leave the body's end in doubt.
        std::string_view digits = element;
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        if (length_text && *length_text != digits) return malformed;
        length_text = digits;
      }
    } else if (equal_ignoring_case(field, "Transfer-Encoding")) {
      has_coding = true;
      for (std::string_view element : list_elements(value)) codings.push_back(element);
    }
  }
  if (has_coding) {
    // Both framings at once is how requests are smuggled past a proxy; refuse it.
    if (has_length) return malformed;
    if (codings.size() != 1 || !equal_ignoring_case(codings[0], "chunked")) return malformed;
    return {BodyFraming::Kind::chunked, 0};
  }
  if (!has_length) return {BodyFraming::Kind::none, 0};
  std::uint64_t length = 0;
  for (char c : *length_text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (length > (UINT64_MAX - digit) / 10) {
      length = UINT64_MAX;
      break;
    }
    length = length * 10 + digit;
  }
  return {BodyFraming::Kind::length, length};
}

bool wants_keep_alive(const RequestHead& head) {
  if (head.minor_version == 0) return list_contains(head, "Connection", "keep-alive");
  return !list_contains(head, "Connection", "close");
}

bool expects_continue(const RequestHead& head) {
  const std::string* expect = head.find("Expect");
  return head.minor_version == 1 && expect != nullptr && equal_ignoring_case(trim(*expect), "100-continue");
}

ChunkedDecoder::Outcome ChunkedDecoder::feed(std::string_view data, std::size_t& pos, std::string& body,
                                             std::uint64_t limit) {
  for (;;) {
    switch (state_) {
      case State::size_line: {
        std::size_t at = pos;
        auto line = take_line(data, at);
        if (!line) return data.size() - pos > MAX_FRAMING_LINE ? Outcome::malformed : Outcome::more;
        pos = at;
        std::string_view size_text = line->substr(0, line->find(';'));  // extensions are ignored
        size_text = trim(size_text);
        if (size_text.empty() || size_text.size() > 16) return Outcome::malformed;
        std::uint64_t size = 0;
        for (char c : size_text) {
          int digit;
          if (c >= '0' && c <= '9') {
            digit = c - '0';
          } else if (lower(c) >= 'a' && lower(c) <= 'f') {
            digit = lower(c) - 'a' + 10;
          } else {
            return Outcome::malformed;
          }
          size = size * 16 + static_cast<std::uint64_t>(digit);
        }
        if (size == 0) {
          state_ = State::trailer;
          break;
        }
        if (size > limit || body.size() > limit - size) return Outcome::too_large;
        remaining_ = size;
        state_ = State::data;
        break;
      }
      case State::data: {
        const std::size_t available = data.size() - pos;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, available));
        body.append(data.substr(pos, take));
        pos += take;
        remaining_ -= take;
        if (remaining_ > 0) return Outcome::more;
        state_ = State::data_end;
        break;
      }
      case State::data_end: {
        std::size_t at = pos;
        auto line = take_line(data, at);
        if (!line) return data.size() - pos > 2 ? Outcome::malformed : Outcome::more;
        if (!line->empty()) return Outcome::malformed;
        pos = at;
        state_ = State::size_line;
        break;
      }
      case State::trailer: {
        std::size_t at = pos;
        auto line = take_line(data, at);
        if (!line) return data.size() - pos > MAX_FRAMING_LINE ? Outcome::malformed : Outcome::more;
        trailer_bytes_ += at - pos;
        if (trailer_bytes_ > MAX_TRAILER_BYTES) return Outcome::malformed;
        pos = at;
        if (line->empty()) {
          state_ = State::done;
          return Outcome::done;
        }
        break;
      }
      case State::done: return Outcome::done;
    }
  }
}

}  // namespace trelm::http
