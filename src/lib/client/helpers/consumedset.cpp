#include "lib/client/helpers/consumedset.h"

#include <algorithm>
#include <set>
#include <utility>

#include "lib/client/ratchet/header.h"
#include "lib/client/ratchet/statejson.h"
#include "lib/util/sha.h"

namespace vesk::client::helpers {

namespace {

// Ratchet entries: "r" <first 16 hex digits of the ratchet key> "." <n> "."
// <first 12 hex digits of the payload's digest>. Within one contact's kept
// chains 64 bits of key tell them apart; the payload digest only keeps apart
// two authentic messages under one (key, number), which a sender whose
// ratchet state was lost and made anew would send.
constexpr size_t kKeyDigits = 16;
constexpr size_t kRatchetDigestDigits = 12;
// Others: "p" <first 32 hex digits of the payload's digest>.
constexpr size_t kPayloadDigestDigits = 32;

std::string PayloadDigest(const std::string& payload, size_t digits) {
  return HexEncode(Sha256(payload)).substr(0, digits);
}

bool IsRatchetEntry(const std::string& id) { return !id.empty() && id[0] == 'r'; }

// (key digits, n) of a ratchet entry.
std::optional<std::pair<std::string, std::string>> RatchetPlace(const std::string& id) {
  size_t dot1 = id.find('.');
  if (dot1 == std::string::npos) return std::nullopt;
  size_t dot2 = id.find('.', dot1 + 1);
  if (dot2 == std::string::npos) return std::nullopt;
  return std::make_pair(id.substr(1, dot1 - 1), id.substr(dot1 + 1, dot2 - dot1 - 1));
}

}  // namespace

std::string ConsumedId(const Peer& peer, const vesklib::PackedUserMessage& packed) {
  // The same test as the opening: only then does the ratchet authenticate the header.
  if (!peer.DrRootKey.empty() && !packed.dr_header().empty()) {
    if (auto h = DRHeader::FromJson(packed.dr_header()); h && !h->dh.empty())
      return "r" + HexEncode(h->dh).substr(0, kKeyDigits) + "." + std::to_string(h->n) + "." +
             PayloadDigest(packed.payload(), kRatchetDigestDigits);
  }
  return "p" + PayloadDigest(packed.payload(), kPayloadDigestDigits);
}

bool WasConsumed(const Peer& peer, const std::string& id) {
  return std::find(peer.Consumed.begin(), peer.Consumed.end(), id) != peer.Consumed.end();
}

void NoteConsumed(Peer& peer, const std::string& id) {
  if (!WasConsumed(peer, id)) peer.Consumed.push_back(id);
}

void PruneConsumed(Peer& peer) {
  if (peer.Consumed.empty()) return;
  std::set<std::pair<std::string, std::string>> kept;  // (key digits, n) whose key the ratchet keeps
  bool haveState = false;
  if (!peer.DrStateJson.empty()) {
    if (auto state = DecodeDRState(peer.DrStateJson)) {
      haveState = true;
      const auto& chains = state->skipped.chains();
      for (const auto& e : state->skipped.entries())
        kept.emplace(HexEncode(chains[e.chain]).substr(0, kKeyDigits), std::to_string(e.n));
    }
  }
  // Without a readable state nothing can be told, so ratchet entries stay.
  std::vector<std::string> out;
  size_t unratcheted = 0;
  for (auto it = peer.Consumed.rbegin(); it != peer.Consumed.rend(); ++it) {
    if (IsRatchetEntry(*it)) {
      auto place = RatchetPlace(*it);
      if (haveState && (!place || !kept.contains(*place))) continue;
    } else if (++unratcheted > kMaxUnratcheted) {
      continue;
    }
    out.push_back(std::move(*it));
  }
  std::reverse(out.begin(), out.end());
  peer.Consumed = std::move(out);
}

}  // namespace vesk::client::helpers
