// Error and Result: the one way fallible operations report failure.
//
// An Error carries a text and, when it wraps another error, that cause, so
// Error::wrap("GetDRSession: decode DrRootKey", cause).text() reads
// "GetDRSession: decode DrRootKey: <cause text>". Errors are plain values and
// safe to copy between threads. No exception crosses a module boundary.
//
// A failure of one of the helpers' steps also names that step (step(), set by
// Error::atStep), which the commands print before the text; the text itself
// stays the cause's.
//
// Code that must react to a particular failure branches on kind(), never on
// the text: texts are for people and may be reworded. A wrapping error takes
// its cause's kind, so the kind survives every layer it passes through.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace vesk {

// What a caller may need to tell apart; most failures are kOther.
enum class ErrorKind {
  kOther,
  kNotFound,       // the thing asked for does not exist (record, table, file)
  kWrongPassword,  // a password did not open what it should
  kDamaged,        // stored or received data that does not parse or verify
  kUnreachable,    // network failure or a server that did not answer usefully
  kRefused,        // a server or peer answered and said no
  kKeyMismatch,    // a server's key differs from the one on record
  kConflict,       // the operation clashes with existing state
  kLimit,          // a configured limit was reached
  kNoSpace,        // the local file system is full (or the user's quota spent)
  kMalformed,      // a received file that does not read at all: set aside, never retried
  // A server's refusals (client/refusal.h); all but kTooLarge a later run can mend.
  kClock,        // our clock and the server's are too far apart
  kRateLimited,  // the server asks us to slow down
  kServerFull,   // the server has no room or is busy now
  kReplayed,     // the server saw this very request before
  kTooLarge,     // the request exceeds what the server takes
  kUnsealable,   // no request could be sealed for a server
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  // A new error whose text is prefix + ": " + cause.text(); keeps cause reachable
  // and takes its kind.
  static Error wrap(const std::string& prefix, const Error& cause) {
    Error e(cause.kind_, prefix + ": " + cause.text());
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  // cause, its text and kind unchanged, as the failure of `step`
  // ("PackMessageForServer : LoadServer").
  static Error atStep(std::string step, Error cause) {
    cause.step_ = std::move(step);
    return cause;
  }

  ErrorKind kind() const { return kind_; }
  // The same error (text and cause) under another kind.
  Error withKind(ErrorKind k) const {
    Error e = *this;
    e.kind_ = k;
    return e;
  }
  bool is(ErrorKind k) const { return kind_ == k; }

  // The step that failed, when one was named (atStep); else empty.
  const std::string& step() const { return step_; }
  // The full text, causes included.
  const std::string& text() const { return text_; }
  // The wrapped error, or nullptr for a leaf error.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const { return cause_ ? cause_->root() : *this; }

  bool operator==(const Error& o) const { return text_ == o.text_; }

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  std::string text_;
  std::string step_;
  std::shared_ptr<Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation with no value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error(kind, std::move(text)));
}
inline std::unexpected<Error> Fail(const std::string& prefix, const Error& cause) {
  return std::unexpected<Error>(Error::wrap(prefix, cause));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> FailStep(std::string step, Error cause) {
  return std::unexpected<Error>(Error::atStep(std::move(step), std::move(cause)));
}

}  // namespace vesk
