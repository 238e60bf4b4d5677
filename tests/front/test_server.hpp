// The daemon's HTTP server started in process for a test: on a free loopback port, with a given
// token, answering with a handler of the test; and the reply of the handler that echoes the body.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "front/transport.hpp"

namespace trelm::testing {

// The reply `{"result": body}` (the body as a JSON string).
inline std::string echo_reply(const std::string& body) { return R"({"result":)" + nlohmann::json(body).dump() + "}"; }

// The server, or null (with a test failure) when it does not start. `options.token` is set to
// `token`.
inline std::unique_ptr<DaemonServer> start_test_server(const std::string& token, DaemonRequestHandler handler,
                                                       DaemonServerOptions options = {}) {
  options.token = token;
  auto server = DaemonServer::start(0, std::move(options), std::move(handler));
  EXPECT_TRUE(server) << server.error().to_string();
  return server ? std::move(*server) : nullptr;
}

}  // namespace trelm::testing
