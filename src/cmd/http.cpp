/*
 * Fetches a server's identity document through HttpGetId and rewords its failures for the
 * terminal, keeping the kinds kUnreachable and kDamaged so that callers can still tell them apart.
 */
#include "cmd/http.h"

#include "lib/http.h"

namespace vesk::cmd {

Result<std::map<std::string, std::string>> GetId(const std::string& url) {
  auto doc = HttpGetId(url);
  if (doc) return doc;
  const Error& e = doc.error();
  if (e.is(ErrorKind::kUnreachable)) return Fail(ErrorKind::kUnreachable, "\033[31mServer is unreacheable !\033[0m");
  if (e.is(ErrorKind::kDamaged))
    return Fail(ErrorKind::kDamaged, "\033[31mInvalid response from HTTP server, is it a Vesk server ?\033[0m");
  return Fail("GetId: read body", e);
}

}  // namespace vesk::cmd
