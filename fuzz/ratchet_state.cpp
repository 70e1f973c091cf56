// Feeds arbitrary text to the two ratchet decoders that read outside input:
// the saved session state (DrStateJson, restored on every message) and the
// message header JSON (from the wire). Neither may crash, and what they accept
// must survive a write and a second read unchanged. The state reader has a
// fast path for the text it writes itself; a respelled copy of an accepted
// input, which must take the general path, has to give the same state.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/client/ratchet/statejson.h"

using namespace vesk::client;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void State(std::string_view text) {
  auto s = DecodeDRState(text);
  if (!s) return;
  const std::string written = EncodeDRState(*s);
  auto again = DecodeDRState(written);
  Check(again.has_value());
  Check(EncodeDRState(*again) == written);
  Check(again->skipped.size() == s->skipped.size());
  for (size_t i = 0; i < s->skipped.size(); ++i) Check(again->skipped.entries()[i].seq == s->skipped.entries()[i].seq);

  std::string respelled;
  try {
    respelled = nlohmann::json::parse(text).dump(1);
  } catch (const std::exception&) {
    Check(false);  // an accepted state is JSON
  }
  auto general = DecodeDRState(respelled);
  Check(general.has_value());
  Check(EncodeDRState(*general) == written);
}

void Header(std::string_view text) {
  auto h = DRHeader::FromJson(text);
  if (!h) return;
  auto again = DRHeader::FromJson(h->ToJson());
  Check(again.has_value() && *again == *h);
  Check(h->Encode().size() == 8 + h->dh.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  State(text);
  Header(text);
  return 0;
}
