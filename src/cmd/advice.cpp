/*
 * Picks one sentence a person can act on from an error's kind; the error's own text is not read.
 * MessageAdvice answers with fixed sentences, except for the size limit, which quotes the loaded
 * Chunksize. DiskFullAdvice stands apart and takes a folder, not an error.
 */
#include "cmd/advice.h"

#include <fmt/format.h>

#include "lib/client/config.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

std::string MessageAdvice(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::kLimit:
      return fmt::format(
          "One message carries at most {} octets of files (the chunksize setting in ~/.vesk/cli-config, "
          "at most 10485760): send a smaller file, or raise chunksize.",
          client::GetConfig().Chunksize);
    case ErrorKind::kNotFound:
      return "Check the name of the file or contact (a relative path starts from the current folder).";
    case ErrorKind::kUnreachable:
      return "The server did not answer: check that it runs and that its URL is right (vesk server list owned).";
    case ErrorKind::kKeyMismatch:
      return "The server's key changed: vesk server add <name> <url> shows the new key.";
    case ErrorKind::kWrongPassword:
      return "The stored data does not open with this password: check VESK_IDENTITY_PASSWORD.";
    // Kinds without a case above land here, kNoSpace included, whose own line is DiskFullAdvice.
    default:
      return "Nothing was sent. Run again with VESK_LOG=debug to see each step.";
  }
}

// ForTerminal runs over the finished line, so the folder's path is covered too.
std::string DiskFullAdvice(const client::Folders& folders, bool keepsTrying) {
  return ForTerminal(fmt::format("disk full at {}: free some space{}", folders.root,
                                 keepsTrying ? "; vesk keeps trying" : ", then run vesk again"));
}

}  // namespace vesk::cmd
