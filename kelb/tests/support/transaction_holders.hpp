// Test infrastructure: holders of an open transaction (or of what keeps one alive), for tests that
// check an operation refuses while anything else holds the database and works once it is let go.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

#include "kelb/db.hpp"

namespace kelb::testing {

// A named way to take hold of the database; releasing the returned pointer lets it go.
struct TransactionHolder {
  const char* name;
  std::function<std::shared_ptr<void>(Database&)> take;
};

inline std::shared_ptr<void> hold_read_transaction(Database& db) {
  auto txn = db.begin_read();
  EXPECT_TRUE(txn.has_value());
  if (!txn.has_value()) return nullptr;
  return std::make_shared<ReadTransaction>(std::move(*txn));
}

inline std::shared_ptr<void> hold_write_transaction(Database& db) {
  auto txn = db.begin_write();
  EXPECT_TRUE(txn.has_value());
  if (!txn.has_value()) return nullptr;
  return std::make_shared<WriteTransaction>(std::move(*txn));
}

}  // namespace kelb::testing
