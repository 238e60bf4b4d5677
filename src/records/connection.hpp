// Connection: how to reach the running daemon of one home directory, as the daemon publishes it
// in connection.json (base address, bearer token, process id). Plain data: reading checks the
// JSON shape and the member kinds only; the client checks the values it uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace trelm {

struct Connection {
  std::string url;
  std::string token;
  std::uint32_t pid = 0;

  // Appends the compact text form: url, token, pid in that order.
  void write_json(std::string& out) const;
  // Reads one JSON text (object or array form; unknown members are skipped).
  static Result<Connection> from_json_text(std::string_view text);

  bool operator==(const Connection&) const = default;
};

}  // namespace trelm
