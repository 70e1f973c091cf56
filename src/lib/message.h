// Operations on the wire UserMessage. Thread-safe for distinct messages.
#pragma once

#include <cstdint>
#include <string>

#include "lib/error.h"
#include "messages.pb.h"

namespace vesk {

inline constexpr const char* kErrFileBiggerThanMessage = "cannot add file, file bigger than message size";
inline constexpr const char* kErrTooManyFiles = "cannot add file, too many files, max message size exceeded";

// Attaches the file at path whole (filename = last path element, size, data,
// chunk 0) and gives msg a new status holding only a fresh random uuid. Fails
// when the file is larger than max_size, or when it and the sizes of the files
// already attached add up to more than max_size (equal is allowed); stat and
// read errors unchanged. On failure msg is unchanged.
Status AddFile(vesklib::UserMessage& msg, const std::string& path, int64_t max_size);

}  // namespace vesk
