#include "lib/client/ratchet/statejson.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "lib/util/json.h"
#include "lib/util/secure.h"

namespace vesk::client {

namespace {

void AppendUint(std::string& out, uint64_t v) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A byte string as JSON: its Base64 text, or null when it is empty.
void AppendBytes(std::string& out, const uint8_t* data, size_t len) {
  if (len == 0) {
    out += "null";
    return;
  }
  out += '"';
  AppendBase64(out, data, len);
  out += '"';
}
void AppendBytes(std::string& out, const Bytes& b) { AppendBytes(out, b.data(), b.size()); }

std::unexpected<Error> JsonFail(const Error& cause) { return Fail("decode JSON", cause); }

// A message number as the JSON form writes it: decimal digits within 32 bits.
Result<uint32_t> ParseMessageNumber(std::string_view text) {
  uint32_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
    return Fail("json: cannot unmarshal number " + std::string(text) + " into message number of type uint32");
  return n;
}

Status CheckKeySize(std::string_view name, const Bytes& key, bool mayBeAbsent) {
  if (key.size() == kDRKeySize || (mayBeAbsent && key.empty())) return {};
  return Fail(std::string(name) + " must be 32 octets, got " + std::to_string(key.size()));
}

}  // namespace

std::string EncodeDRState(const DRState& s) {
  std::string out;
  // About 54 octets per kept key, 70 per chain, 400 for the rest.
  out.reserve(400 + s.skipped.size() * 56 + s.skipped.chains().size() * 72);
  out += "{\"dhr_pub\":";
  AppendBytes(out, s.dhr);
  out += ",\"dhs_priv\":";
  AppendBytes(out, s.dhs.priv);
  out += ",\"dhs_pub\":";
  AppendBytes(out, s.dhs.pub);
  out += ",\"root_ch_ck\":";
  AppendBytes(out, s.rootCK);
  out += ",\"send_ch_ck\":";
  AppendBytes(out, s.sendCK);
  out += ",\"send_ch_n\":";
  AppendUint(out, s.sendN);
  out += ",\"recv_ch_ck\":";
  AppendBytes(out, s.recvCK);
  out += ",\"recv_ch_n\":";
  AppendUint(out, s.recvN);
  out += ",\"pn\":";
  AppendUint(out, s.pn);
  out += ",\"mk_skipped\":{";
  const auto& entries = s.skipped.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i == 0 || e.chain != entries[i - 1].chain) {
      if (i) out += "},";
      out += '"';
      AppendHex(out, s.skipped.chains()[e.chain].data(), s.skipped.chains()[e.chain].size());
      out += "\":{";
    } else {
      out += ',';
    }
    out += '"';
    AppendUint(out, e.n);
    out += "\":";
    AppendBytes(out, e.key.data(), e.key.size());
  }
  if (!entries.empty()) out += '}';
  out += "},\"max_skip\":";
  AppendUint(out, s.maxSkip);
  out += ",\"max_keep\":";
  AppendUint(out, s.maxKeep);
  out += ",\"max_mks_per_session\":";
  out += std::to_string(s.maxMessageKeysPerSession);
  out += ",\"step\":";
  AppendUint(out, s.step);
  out += ",\"keys_count\":";
  AppendUint(out, s.keysCount);
  out += '}';
  return out;
}

namespace {

// The least text one kept key takes: "0":"<44 Base64>", plus a separator.
constexpr size_t kKeyTextSize = 4 + 46 + 1;

// Reads the exact text EncodeDRState writes (which is also what other clients
// write) without building a JSON tree: a busy contact's state is about 100 KB
// and is read on every message. Gives up on anything else, whitespace and
// other key orders included, and DecodeDRState then takes the general path,
// which also produces the error texts.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<DRState> Read() {
    DRState s;
    bool ok = lit("{\"dhr_pub\":") && bytes(s.dhr) && lit(",\"dhs_priv\":") && bytes(s.dhs.priv) &&
              lit(",\"dhs_pub\":") && bytes(s.dhs.pub) && lit(",\"root_ch_ck\":") && bytes(s.rootCK) &&
              lit(",\"send_ch_ck\":") && bytes(s.sendCK) && lit(",\"send_ch_n\":") && u32(s.sendN) &&
              lit(",\"recv_ch_ck\":") && bytes(s.recvCK) && lit(",\"recv_ch_n\":") && u32(s.recvN) &&
              lit(",\"pn\":") && u32(s.pn) && lit(",\"mk_skipped\":{") && skipped(s.skipped) &&
              lit(",\"max_skip\":") && u64(s.maxSkip) && lit(",\"max_keep\":") && u64(s.maxKeep) &&
              lit(",\"max_mks_per_session\":") && i64(s.maxMessageKeysPerSession) && lit(",\"step\":") &&
              u64(s.step) && lit(",\"keys_count\":") && u64(s.keysCount) && lit("}") && p_ == end_;
    if (!ok) return std::nullopt;
    return s;
  }

 private:
  bool ch(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool lit(std::string_view s) {
    if (static_cast<size_t>(end_ - p_) < s.size() || std::string_view(p_, s.size()) != s) return false;
    p_ += s.size();
    return true;
  }

  // A canonical JSON integer: no sign, no leading zero, no fraction or exponent.
  bool u64(uint64_t& v) {
    if (p_ == end_ || *p_ < '0' || *p_ > '9' || (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9'))
      return false;
    auto r = std::from_chars(p_, end_, v);
    if (r.ec != std::errc() || (r.ptr < end_ && (*r.ptr == '.' || *r.ptr == 'e' || *r.ptr == 'E'))) return false;
    p_ = r.ptr;
    return true;
  }
  bool u32(uint32_t& v) {
    uint64_t w;
    if (!u64(w) || w > std::numeric_limits<uint32_t>::max()) return false;
    v = static_cast<uint32_t>(w);
    return true;
  }
  bool i64(int64_t& v) {
    bool neg = p_ < end_ && *p_ == '-';
    if (neg) ++p_;
    uint64_t w;
    if (!u64(w)) return false;
    if (neg ? (w == 0 || w > uint64_t(INT64_MAX) + 1) : w > uint64_t(INT64_MAX)) return false;
    v = neg ? static_cast<int64_t>(0 - w) : static_cast<int64_t>(w);
    return true;
  }

  // The characters of a string without escapes, after its opening quote.
  bool plainString(std::string_view& out) {
    const char* q = p_;
    while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
    if (q == end_ || *q != '"') return false;
    out = std::string_view(p_, q - p_);
    p_ = q + 1;
    return true;
  }

  bool bytes(Bytes& out) {
    if (lit("null")) return true;
    std::string_view text;
    if (!lit("\"") || !plainString(text) || text.empty()) return false;
    auto b = Base64Decode(text);
    if (!b) return false;
    out = std::move(*b);
    return true;
  }

  // The quoted Base64 text of a 32-octet key.
  bool key(DRSkippedKeys::Key& out) {
    constexpr size_t kTextSize = (kDRKeySize + 2) / 3 * 4;
    if (static_cast<size_t>(end_ - p_) < kTextSize + 2 || p_[0] != '"' || p_[kTextSize + 1] != '"') return false;
    if (!Base64DecodeTo(std::string_view(p_ + 1, kTextSize), out.data(), out.size())) return false;
    p_ += kTextSize + 2;
    return true;
  }

  // The groups after "mk_skipped":{ up to and including the closing brace,
  // strictly ascending at both levels as written (so no duplicate keys).
  bool skipped(DRSkippedKeys& out) {
    if (lit("}")) return true;
    out.Reserve(static_cast<size_t>(end_ - p_) / kKeyTextSize);
    std::string_view prevHex;
    bool firstChain = true;
    do {
      std::string_view hex;
      if (!ch('"') || !plainString(hex) || hex.size() % 2 || (!firstChain && hex <= prevHex)) return false;
      // Lower-case only, so that text order is the octet order the container keeps.
      if (std::any_of(hex.begin(), hex.end(), [](char c) { return c >= 'A' && c <= 'F'; })) return false;
      auto dh = HexDecode(hex);
      if (!dh) return false;
      if (!lit(":{")) return false;
      bool firstKey = true;
      std::string_view prevText;
      do {
        uint32_t n;
        DRSkippedKeys::Key k;
        if (!ch('"')) return false;
        // Canonical numbers (no leading zero), so their texts order as DRNumberTextLess does.
        const std::string_view numText(p_, 0);
        if (!u32(n)) return false;
        const std::string_view text(numText.data(), static_cast<size_t>(p_ - numText.data()));
        if (!ch('"') || !ch(':') || !key(k) || (!firstKey && !(prevText < text))) return false;
        out.Append(*dh, n, k, 0);  // the order was checked above
        Wipe(k.data(), k.size());
        prevText = text;
        firstKey = false;
      } while (ch(','));
      if (!ch('}')) return false;
      prevHex = hex;
      firstChain = false;
    } while (ch(','));
    return ch('}');
  }

  const char* p_;
  const char* end_;
};

// Any JSON of the form, through a parsed tree: other spacing, key order,
// letter case of keys, absent keys, nulls.
Result<DRState> DecodeGeneral(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return JsonFail(doc.error());
  const Json& j = *doc;
  if (!j.is_object()) return JsonFail(Error("json: cannot unmarshal " + std::string(j.type_name()) + " into serializedDRState"));

  DRState s;
  Status st;
  if (!(st = ReadBytes(j, "dhr_pub", s.dhr)) || !(st = ReadBytes(j, "dhs_priv", s.dhs.priv)) ||
      !(st = ReadBytes(j, "dhs_pub", s.dhs.pub)) || !(st = ReadBytes(j, "root_ch_ck", s.rootCK)) ||
      !(st = ReadBytes(j, "send_ch_ck", s.sendCK)) || !(st = ReadUint32(j, "send_ch_n", s.sendN)) ||
      !(st = ReadBytes(j, "recv_ch_ck", s.recvCK)) || !(st = ReadUint32(j, "recv_ch_n", s.recvN)) ||
      !(st = ReadUint32(j, "pn", s.pn)) || !(st = ReadUint(j, "max_skip", s.maxSkip)) ||
      !(st = ReadUint(j, "max_keep", s.maxKeep)) || !(st = ReadInt(j, "max_mks_per_session", s.maxMessageKeysPerSession)) ||
      !(st = ReadUint(j, "step", s.step)) || !(st = ReadUint(j, "keys_count", s.keysCount)))
    return JsonFail(st.error());

  const Json* skipped = FindKey(j, "mk_skipped");
  if (!skipped || skipped->is_null()) return s;
  if (!skipped->is_object())
    return JsonFail(Error("json: cannot unmarshal " + std::string(skipped->type_name()) + " into field mk_skipped"));
  for (auto g = skipped->begin(); g != skipped->end(); ++g) {
    auto dh = HexDecode(g.key());
    if (!dh) return Fail("decode skipped key hex", dh.error());
    const Json& chain = g.value();
    if (chain.is_null()) continue;
    if (!chain.is_object())
      return JsonFail(Error("json: cannot unmarshal " + std::string(chain.type_name()) + " into a skipped-key chain"));
    for (auto m = chain.begin(); m != chain.end(); ++m) {
      auto n = ParseMessageNumber(m.key());
      if (!n) return JsonFail(n.error());
      if (!m.value().is_string())
        return JsonFail(Error("json: cannot unmarshal " + std::string(m.value().type_name()) + " into a message key"));
      auto mk = Base64Decode(m.value().get_ref<const std::string&>());
      if (!mk) return JsonFail(mk.error());
      if (mk->size() != kDRKeySize) {
        WipeBytes(*mk);
        return Fail("decode skipped keys", Error("message key " + m.key() + " of " + g.key() + " must be 32 octets, got " +
                                                 std::to_string(mk->size())));
      }
      DRSkippedKeys::Key k;
      std::copy(mk->begin(), mk->end(), k.begin());
      WipeBytes(*mk);
      s.skipped.Put(*dh, *n, k, 0);
      Wipe(k.data(), k.size());
    }
  }
  return s;
}

}  // namespace

Result<DRState> DecodeDRState(std::string_view text) {
  std::optional<DRState> fast = CanonicalReader(text).Read();
  Result<DRState> s = fast ? Result<DRState>(std::move(*fast)) : DecodeGeneral(text);
  if (!s) return s;
  Status st;
  // Without 32-octet ratchet keys the session could neither send nor step.
  if (!(st = CheckKeySize("dhr_pub", s->dhr, true)) || !(st = CheckKeySize("dhs_priv", s->dhs.priv, false)) ||
      !(st = CheckKeySize("dhs_pub", s->dhs.pub, false)))
    return Fail("decode ratchet keys", st.error());
  size_t kept = s->skipped.size();
  s->skipped.Renumber(s->keysCount >= kept ? s->keysCount - kept : 0);
  return s;
}

}  // namespace vesk::client
