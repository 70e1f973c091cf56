// Error and Result: the one way fallible operations report failure.
//
// An Error carries a text and, when it wraps another error, that cause, so
// Error::wrap("GetDRSession: decode DrRootKey", cause).text() reads
// "GetDRSession: decode DrRootKey: <cause text>". Errors are plain values and
// safe to copy between threads. No exception crosses a module boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace vesk {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A new error whose text is prefix + ": " + cause.text(); keeps cause reachable.
  static Error wrap(const std::string& prefix, const Error& cause) {
    Error e(prefix + ": " + cause.text());
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  // The full text, causes included.
  const std::string& text() const { return text_; }
  // The wrapped error, or nullptr for a leaf error.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const { return cause_ ? cause_->root() : *this; }

  bool operator==(const Error& o) const { return text_ == o.text_; }

 private:
  std::string text_;
  std::shared_ptr<Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation with no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(const std::string& prefix, const Error& cause) {
  return std::unexpected<Error>(Error::wrap(prefix, cause));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace vesk
