/*
 * Chooses the password for the identity file, from the environment or built in, and words the
 * message for a file that did not open.
 */
#include "cmd/identityFile.h"

#include <cstdlib>

namespace vesk::cmd {

namespace {
constexpr const char* kDefaultPassword = "StarterKeyValue";
}  // namespace

bool DefaultPasswordInEffect() {
  const char* env = std::getenv("VESK_IDENTITY_PASSWORD");
  return !env || !*env;
}

std::string IdentityPassword() {
  // std::getenv cannot give null here, since DefaultPasswordInEffect has just found the variable
  // set; a std::string must not be built from null.
  return DefaultPasswordInEffect() ? kDefaultPassword : std::getenv("VESK_IDENTITY_PASSWORD");
}

std::string UnopenedIdentityText(const std::string& path, const Error& error) {
  const std::string source =
      DefaultPasswordInEffect() ? "the built-in default password (VESK_IDENTITY_PASSWORD is not set)"
                                : "the password in VESK_IDENTITY_PASSWORD";
  // Names where the tried password came from, not the password itself.
  if (error.is(ErrorKind::kWrongPassword))
    return "identity file " + path + " cannot be opened: wrong password (tried " + source + ")";
  if (error.is(ErrorKind::kDamaged))
    return "identity file " + path + " cannot be opened: the file is damaged (" + error.text() + ")";
  return "identity file " + path + " cannot be read: " + error.text();
}

}  // namespace vesk::cmd
