#include "cmd/serverKey.h"

#include "lib/util/sanitize.h"

namespace vesk::cmd {

std::optional<std::string> KeyChangedText(const client::Server& srv) {
  auto st = client::CheckServerKey(srv);
  if (st || !st.error().is(ErrorKind::kKeyMismatch)) return std::nullopt;
  // The name and URL come from the record, but a server card from a peer may have filled them.
  return ForTerminal(st.error().text() + ". Nothing is sent to it or taken from it. To see its new key, and take it if "
                     "you trust the change, run: vesk server add " + srv.Name + " " + srv.Url);
}

}  // namespace vesk::cmd
