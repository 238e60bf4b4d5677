// The keys the tree benchmarks insert and remove: the same random 16-digit hex keys in every
// run, so that runs and benchmarks compare.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

inline std::vector<std::string> random_keys(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i) keys.push_back(fmt::format("{:016x}", rng()));
  return keys;
}
