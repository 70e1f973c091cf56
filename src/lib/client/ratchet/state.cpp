#include "lib/client/ratchet/state.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>

#include "lib/util/json.h"

namespace vesk::client {

namespace {

std::string_view DecimalText(uint32_t v, char (&buf)[10]) {
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return {buf, static_cast<size_t>(r.ptr - buf)};
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendBytes(std::string& out, const Bytes& b) {
  if (b.empty()) {
    out += "null";
    return;
  }
  out += '"';
  out += Base64Encode(b);
  out += '"';
}

std::unexpected<Error> JsonFail(const Error& cause) { return Fail("decode JSON", cause); }

Status ReadUint32(const Json& obj, std::string_view key, uint32_t& out) {
  uint64_t v = out;
  if (auto st = ReadUint(obj, key, v); !st) return st;
  if (v > std::numeric_limits<uint32_t>::max())
    return Fail("json: cannot unmarshal number " + std::to_string(v) + " into field " + std::string(key) +
                " of type uint32");
  out = static_cast<uint32_t>(v);
  return {};
}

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

// --- header ---

Bytes DRHeader::Encode() const {
  Bytes out(8);
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(n >> (8 * i));
    out[4 + i] = static_cast<uint8_t>(pn >> (8 * i));
  }
  out.insert(out.end(), dh.begin(), dh.end());
  return out;
}

std::string DRHeader::ToJson() const {
  std::string out = "{\"dh\":";
  AppendBytes(out, dh);
  out += ",\"n\":";
  AppendUint(out, n);
  out += ",\"pn\":";
  AppendUint(out, pn);
  out += '}';
  return out;
}

Result<DRHeader> DRHeader::FromJson(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("json: cannot unmarshal " + std::string(doc->type_name()) + " into a ratchet header");
  DRHeader h;
  if (auto st = ReadBytes(*doc, "dh", h.dh); !st) return Fail(st.error());
  if (auto st = ReadUint32(*doc, "n", h.n); !st) return Fail(st.error());
  if (auto st = ReadUint32(*doc, "pn", h.pn); !st) return Fail(st.error());
  return h;
}

// --- kept keys ---

bool DRSkippedKeys::DecimalTextLess::operator()(uint32_t a, uint32_t b) const {
  char ba[10], bb[10];
  return DecimalText(a, ba) < DecimalText(b, bb);
}

const Bytes* DRSkippedKeys::Find(const Bytes& dh, uint32_t n) const {
  auto c = chains_.find(dh);
  if (c == chains_.end()) return nullptr;
  auto e = c->second.find(n);
  return e == c->second.end() ? nullptr : &e->second.key;
}

void DRSkippedKeys::Put(const Bytes& dh, uint32_t n, Bytes key, uint64_t seq) {
  auto [it, added] = chains_[dh].try_emplace(n);
  if (added) ++count_;
  WipeBytes(it->second.key);
  it->second.key = std::move(key);
  it->second.seq = seq;
}

void DRSkippedKeys::TruncateTo(size_t max) {
  if (count_ <= max) return;
  std::vector<std::tuple<uint64_t, const Bytes*, uint32_t>> all;
  all.reserve(count_);
  for (const auto& [dh, chain] : chains_)
    for (const auto& [n, e] : chain) all.emplace_back(e.seq, &dh, n);
  size_t drop = count_ - max;
  std::nth_element(all.begin(), all.begin() + (drop - 1), all.end());
  // Copy the public keys: erasing a chain would invalidate the pointers.
  std::vector<std::pair<Bytes, uint32_t>> doomed;
  doomed.reserve(drop);
  for (size_t i = 0; i < drop; ++i) doomed.emplace_back(*std::get<1>(all[i]), std::get<2>(all[i]));
  for (const auto& [dh, n] : doomed) {
    auto c = chains_.find(dh);
    auto e = c->second.find(n);
    WipeBytes(e->second.key);
    c->second.erase(e);
    --count_;
    if (c->second.empty()) chains_.erase(c);
  }
}

void DRSkippedKeys::DeleteUpTo(uint64_t seq) {
  for (auto c = chains_.begin(); c != chains_.end();) {
    for (auto e = c->second.begin(); e != c->second.end();) {
      if (e->second.seq <= seq) {
        WipeBytes(e->second.key);
        e = c->second.erase(e);
        --count_;
      } else {
        ++e;
      }
    }
    c = c->second.empty() ? chains_.erase(c) : std::next(c);
  }
}

void DRSkippedKeys::Clear() {
  for (auto& [dh, chain] : chains_)
    for (auto& [n, e] : chain) WipeBytes(e.key);
  chains_.clear();
  count_ = 0;
}

// --- serializedDRState ---

std::string EncodeDRState(const DRState& s) {
  std::string out;
  // About 56 octets per kept key, 400 for the rest.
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
  bool firstChain = true;
  for (const auto& [dh, chain] : s.skipped.chains()) {
    if (!firstChain) out += ',';
    firstChain = false;
    out += '"';
    out += HexEncode(dh);
    out += "\":{";
    bool first = true;
    for (const auto& [n, e] : chain) {
      if (!first) out += ',';
      first = false;
      out += '"';
      AppendUint(out, n);
      out += "\":";
      AppendBytes(out, e.key);
    }
    out += '}';
  }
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

Result<DRState> DecodeDRState(std::string_view text) {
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
  // Without 32-octet ratchet keys the session could neither send nor step.
  if (!(st = CheckKeySize("dhr_pub", s.dhr, true)) || !(st = CheckKeySize("dhs_priv", s.dhs.priv, false)) ||
      !(st = CheckKeySize("dhs_pub", s.dhs.pub, false)))
    return Fail("decode ratchet keys", st.error());

  const Json* skipped = FindKey(j, "mk_skipped");
  if (skipped && !skipped->is_null()) {
    if (!skipped->is_object())
      return JsonFail(Error("json: cannot unmarshal " + std::string(skipped->type_name()) + " into field mk_skipped"));
    // Read first, number afterwards: the numbering depends on how many keys there are.
    std::vector<std::tuple<Bytes, uint32_t, Bytes>> keys;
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
        Bytes mk;
        if (!m.value().is_null()) {
          if (!m.value().is_string())
            return JsonFail(Error("json: cannot unmarshal " + std::string(m.value().type_name()) + " into a message key"));
          auto b = Base64Decode(m.value().get_ref<const std::string&>());
          if (!b) return JsonFail(b.error());
          mk = std::move(*b);
        }
        keys.emplace_back(*dh, *n, std::move(mk));
      }
    }
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    uint64_t seq = s.keysCount >= keys.size() ? s.keysCount - keys.size() : 0;
    for (auto& [dh, n, mk] : keys) s.skipped.Put(dh, n, std::move(mk), seq++);
  }
  return s;
}

}  // namespace vesk::client
