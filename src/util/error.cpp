/*
 * Builds error chains ordered from the outermost message to the deepest cause, and joins them into
 * one line in that order.
 */
#include "util/error.hpp"

namespace trelm {

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  // The old message goes first: "open: denied" wrapped in "load" reads "load: open: denied".
  causes.push_back(std::move(message_));
  for (auto& cause : causes_) causes.push_back(std::move(cause));
  return Error(std::move(outer), std::move(causes));
}

Error Error::caused_by(std::string cause) && {
  causes_.push_back(std::move(cause));
  return std::move(*this);
}

std::string Error::to_string() const {
  std::string out = message_;
  for (const auto& cause : causes_) {
    out += ": ";
    out += cause;
  }
  return out;
}

}  // namespace trelm
