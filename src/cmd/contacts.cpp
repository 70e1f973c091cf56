#include "cmd/contacts.h"

#include <algorithm>
#include <cctype>

#include "cmd/log.h"
#include "lib/util/sanitize.h"

namespace vesk::cmd {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edits (insert, delete, replace, swap of neighbours) from a to b.
size_t Edits(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> ClosestContactName(const client::Identity& me, std::string_view typed) {
  // Names this long are compared only when short enough to be worth it.
  constexpr size_t kLongest = 256;
  if (typed.empty() || typed.size() > kLongest) return std::nullopt;
  const std::string want = Lower(typed);
  // A slip of a letter or two in a short name, more in a long one.
  const size_t allowed = std::max<size_t>(1, std::min<size_t>(3, want.size() / 3));
  std::optional<std::string> best;
  size_t bestEdits = allowed + 1;
  for (const auto& p : me.Peers.GetPeers()) {
    if (p->Name.size() > kLongest || !me.Peers.GetActiveFromName(p->Name)) continue;
    size_t e = Edits(want, Lower(p->Name));
    if (e < bestEdits) {
      bestEdits = e;
      best = p->Name;
    }
  }
  return best;
}

void ContactNotFound(const client::Identity& me, std::string_view typed) {
  const std::string text = "contact not found: " + ForTerminal(typed);
  if (auto near = ClosestContactName(me, typed))
    FatalWithHint(text, "did you mean " + ForTerminal(*near) + "? (vesk contact list shows every contact)");
  FatalWithHint(text, "vesk contact list shows every contact");
}

}  // namespace vesk::cmd
