// How the helpers report failure: beside the cause, the text of the step that
// failed ("PackMessageForServer : LoadServer"), which the commands print. A
// StepResult<T> holds the value on success; on failure a StepError whose
// `step` names the failed step and whose `error` is the cause, unchanged.
// Plain values, safe to copy between threads.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "lib/error.h"

namespace vesk::client::helpers {

struct StepError {
  std::string step;  // never empty on a failure
  Error error;
};

template <typename T>
using StepResult = std::expected<T, StepError>;

inline std::unexpected<StepError> FailStep(std::string step, Error cause) {
  return std::unexpected<StepError>(StepError{std::move(step), std::move(cause)});
}

}  // namespace vesk::client::helpers
