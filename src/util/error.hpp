// The program's error value: a message and the chain of causes beneath it, rendered as
// "message: cause: cause". Fallible functions return Result<T>; callers add context on the
// way up instead of replacing the error, so the user sees both what failed and why.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace trelm {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // A new error whose message is `outer` and whose causes are this error's message and causes.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // This error with `cause` appended beneath its existing causes.
  Error caused_by(std::string cause) &&;

  // The message followed by each cause, separated by ": ".
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Wraps a failed result's error in `outer`; a success passes through unchanged.
template <class T>
Result<T> with_context(Result<T> result, std::string_view outer) {
  if (!result) return std::unexpected<Error>(std::move(result).error().context(std::string(outer)));
  return result;
}

}  // namespace trelm

// Evaluates a Result expression; on failure returns its error from the enclosing function,
// otherwise yields the value. TRELM_TRY_VOID is the form for Status.
#define TRELM_TRY(expr)                                                                   \
  ({                                                                                      \
    auto trelm_try_result_ = (expr);                                                      \
    if (!trelm_try_result_) return std::unexpected(std::move(trelm_try_result_).error()); \
    std::move(*trelm_try_result_);                                                        \
  })

#define TRELM_TRY_VOID(expr)                                                              \
  do {                                                                                    \
    auto trelm_try_result_ = (expr);                                                      \
    if (!trelm_try_result_) return std::unexpected(std::move(trelm_try_result_).error()); \
  } while (0)

// As TRELM_TRY, adding `outer` as context to a failure.
#define TRELM_TRY_CTX(expr, outer)                                                                 \
  ({                                                                                               \
    auto trelm_try_result_ = (expr);                                                               \
    if (!trelm_try_result_) return std::unexpected(std::move(trelm_try_result_).error().context(outer)); \
    std::move(*trelm_try_result_);                                                                 \
  })
