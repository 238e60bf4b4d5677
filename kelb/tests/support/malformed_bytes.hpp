// Test infrastructure: tables of damaged stored forms that a decoder must refuse, each with
// a word its error has to contain.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelb::testing {

struct MalformedCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* reason;  // a part of the error the decoder must report
};

// `good` with `change` applied to a copy of it.
template <class Change>
std::vector<uint8_t> altered(const std::vector<uint8_t>& good, Change change) {
  std::vector<uint8_t> bytes = good;
  change(bytes);
  return bytes;
}

// Every case is refused by `decode` (a function of bytes returning an expected whose error
// is a string) with an error naming its reason.
template <class Decode>
void expect_all_refused(std::span<const MalformedCase> cases, Decode decode) {
  for (const MalformedCase& c : cases) {
    auto r = decode(std::span<const uint8_t>(c.bytes));
    if (r.has_value()) {
      ADD_FAILURE() << c.name << ": accepted";
      continue;
    }
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.name << ": " << r.error();
  }
}

}  // namespace kelb::testing
