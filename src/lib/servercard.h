// Operations on the wire ServerCard (and its uid).
// Pure functions, thread-safe.
#pragma once

#include <string>

#include "messages.pb.h"

namespace vesk {

// The server's identifier: url alone when login and password are both empty,
// else login + ":" + password + "@" + url.
std::string GetUid(const vesklib::ServerCard& card);
// True when both cards have the same identifier (name, description,
// public_key and signature do not count).
bool IsSame(const vesklib::ServerCard& a, const vesklib::ServerCard& b);
// A new card with only url set.
vesklib::ServerCard ServerFromUrl(const std::string& url);

}  // namespace vesk
