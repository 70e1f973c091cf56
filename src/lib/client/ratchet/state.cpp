/*
 * Converts a ratchet session's state to and from its saved JSON text, and holds the header and
 * kept-key operations this rests on. EncodeDRState writes one fixed layout; DecodeDRState first
 * tries CanonicalReader, which accepts just that layout, and falls back to DecodeGeneral for
 * anything else. Sequence numbers of kept keys are not saved, so both readers file keys with
 * number 0 and DecodeDRState must then call Renumber to give them an order of age. The kept keys'
 * sort order is also the order of the text, which lets the writer stream them and the fast reader
 * append them.
 */
#include "lib/client/ratchet/state.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "lib/util/json.h"

namespace vesk::client {

namespace {

constexpr char kBase64Chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexChars[] = "0123456789abcdef";

// The longest value, 4294967295, fills the ten characters exactly. The returned view refers to
// buf, so it is valid only as long as the caller's buffer.
std::string_view DecimalText(uint32_t v, char (&buf)[10]) {
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return {buf, static_cast<size_t>(r.ptr - buf)};
}

// Orders message numbers as their decimal texts ("10" < "9"), the order of the JSON form.
bool TextLess(uint32_t a, uint32_t b) {
  char ba[10], bb[10];
  return DecimalText(a, ba) < DecimalText(b, bb);
}

// Zero counts as one digit, matching its text "0".
int DigitCount(uint32_t v) {
  int d = 1;
  while (v >= 10) v /= 10, ++d;
  return d;
}

void AppendUint(std::string& out, uint64_t v) {
  // Twenty characters hold the largest 64-bit value, 18446744073709551615.
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Standard Base64 with padding, written straight into out.
void AppendBase64(std::string& out, const uint8_t* data, size_t len) {
  size_t at = out.size();
  // Each started group of three octets takes four characters, so a 32-octet key gives (32 + 2) / 3
  // * 4 = 44. The string is sized once and then filled through p, which is valid because nothing
  // resizes out in the meantime.
  out.resize(at + (len + 2) / 3 * 4);
  char* p = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    *p++ = kBase64Chars[v >> 18];
    *p++ = kBase64Chars[(v >> 12) & 63];
    *p++ = kBase64Chars[(v >> 6) & 63];
    *p++ = kBase64Chars[v & 63];
  }
  // One octet left over gives two characters and two '='; two octets give three characters and one
  // '='. The missing low bits are zero.
  if (len - i == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    *p++ = kBase64Chars[v >> 18];
    *p++ = kBase64Chars[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (len - i == 2) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    *p++ = kBase64Chars[v >> 18];
    *p++ = kBase64Chars[(v >> 12) & 63];
    *p++ = kBase64Chars[(v >> 6) & 63];
    *p++ = '=';
  }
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

// Lowercase digits matter twice: HexValue accepts no others, and since '0' to '9' sort before 'a'
// to 'f', the text order equals the octet order of the public keys.
void AppendHex(std::string& out, const Bytes& b) {
  for (uint8_t c : b) {
    out += kHexChars[c >> 4];
    out += kHexChars[c & 15];
  }
}

std::unexpected<Error> JsonFail(const Error& cause) { return Fail("decode JSON", cause); }

Status ReadUint32(const Json& obj, std::string_view key, uint32_t& out) {
  // Starting from the current value of out means that a key which ReadUint leaves untouched keeps
  // its default.
  uint64_t v = out;
  if (auto st = ReadUint(obj, key, v); !st) return st;
  // The check comes before the cast, which would otherwise turn 4294967296 into 0 without notice.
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
  // Both checks are needed: "12x" stops early and is caught by the pointer, while "4294967296" is
  // consumed to its end and is caught by the error code alone. A sign is refused because the
  // target is unsigned.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size())
    return Fail("json: cannot unmarshal number " + std::string(text) + " into message number of type uint32");
  return n;
}

Status CheckKeySize(std::string_view name, const Bytes& key, bool mayBeAbsent) {
  // An empty key passes only where the caller allows it to be absent; other lengths fail in either
  // case.
  if (key.size() == kDRKeySize || (mayBeAbsent && key.empty())) return {};
  return Fail(std::string(name) + " must be 32 octets, got " + std::to_string(key.size()));
}

}  // namespace

// --- header ---

Bytes DRHeader::Encode() const {
  // The first eight octets are filled by position, n in 0 to 3 and pn in 4 to 7, and the key is
  // appended after them.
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

namespace {
// Compares an entry with a (chain, message number) pair, so that lower_bound can search without
// building an Entry. It must agree with the storage order, numbers by decimal text, or the
// searches in Find and Put would miss keys that are there.
struct EntryLess {
  bool operator()(const DRSkippedKeys::Entry& e, std::pair<uint32_t, uint32_t> k) const {
    return e.chain != k.first ? e.chain < k.first : TextLess(e.n, k.second);
  }
};
}  // namespace

const DRSkippedKeys::Key* DRSkippedKeys::Find(const Bytes& dh, uint32_t n) const {
  auto c = std::lower_bound(chains_.begin(), chains_.end(), dh);
  if (c == chains_.end() || *c != dh) return nullptr;
  uint32_t chain = static_cast<uint32_t>(c - chains_.begin());
  auto e = std::lower_bound(entries_.begin(), entries_.end(), std::pair(chain, n), EntryLess());
  // lower_bound gives the first entry not below the wanted one, which may be a different key or
  // the end, so the match is confirmed before its address is returned.
  return e != entries_.end() && e->chain == chain && e->n == n ? &e->key : nullptr;
}

void DRSkippedKeys::Put(const Bytes& dh, uint32_t n, const Key& key, uint64_t seq) {
  auto c = std::lower_bound(chains_.begin(), chains_.end(), dh);
  uint32_t chain = static_cast<uint32_t>(c - chains_.begin());
  if (c == chains_.end() || *c != dh) {
    // A new public key moves the later ones up by one, and their entries must follow. With A at 0
    // and C at 1, inserting B gives it index 1, and the entries of C change from 1 to 2.
    chains_.insert(c, dh);
    for (auto& e : entries_)
      if (e.chain >= chain) ++e.chain;
  }
  auto e = std::lower_bound(entries_.begin(), entries_.end(), std::pair(chain, n), EntryLess());
  if (e != entries_.end() && e->chain == chain && e->n == n) {
    e->key = key;
    e->seq = seq;
  } else {
    entries_.insert(e, Entry{chain, n, seq, key});
  }
}

void DRSkippedKeys::Append(const Bytes& dh, uint32_t n, const Key& key, uint64_t seq) {
  // Only the last public key is compared, and the order is not checked; a caller that appends out
  // of order would break the binary searches.
  if (chains_.empty() || chains_.back() != dh) chains_.push_back(dh);
  entries_.push_back(Entry{static_cast<uint32_t>(chains_.size() - 1), n, seq, key});
}

void DRSkippedKeys::TruncateTo(size_t max) {
  if (entries_.size() <= max) return;
  size_t drop = entries_.size() - max;
  std::vector<uint64_t> seqs;
  seqs.reserve(entries_.size());
  for (const auto& e : entries_) seqs.push_back(e.seq);
  // Since drop is at least 1 here, the index cannot underflow. Afterwards the first drop elements
  // are the lowest numbers, so every number below last is among them and the count that follows
  // needs to look no further.
  std::nth_element(seqs.begin(), seqs.begin() + (drop - 1), seqs.end());
  const uint64_t last = seqs[drop - 1];
  // Everything below `last` goes; of the keys at `last`, only as many as needed.
  size_t atLast = drop - static_cast<size_t>(std::count_if(seqs.begin(), seqs.begin() + drop,
                                                           [&](uint64_t s) { return s < last; }));
  auto out = entries_.begin();
  for (auto in = entries_.begin(); in != entries_.end(); ++in) {
    // The counter goes down only for entries numbered exactly last, so among equal ages those
    // first in storage order go and the rest stay.
    bool doomed = in->seq < last || (in->seq == last && atLast > 0 && atLast--);
    if (!doomed) *out++ = *in;
  }
  // Compaction moved the kept entries forward and left old copies behind them; they are wiped
  // while still inside the vector. At least one entry has been dropped, so out is not the end.
  Wipe(&*out, static_cast<size_t>(entries_.end() - out) * sizeof(Entry));
  entries_.erase(out, entries_.end());
  dropUnusedChains();
}

void DRSkippedKeys::DeleteUpTo(uint64_t seq) {
  auto out = std::remove_if(entries_.begin(), entries_.end(), [seq](const Entry& e) { return e.seq <= seq; });
  // Returning here keeps the code below from dereferencing the end iterator when no key is old
  // enough.
  if (out == entries_.end()) return;
  Wipe(&*out, static_cast<size_t>(entries_.end() - out) * sizeof(Entry));
  entries_.erase(out, entries_.end());
  dropUnusedChains();
}

void DRSkippedKeys::Clear() {
  // Wiping has to come before clear, which sets the size to zero but keeps the memory.
  if (!entries_.empty()) Wipe(entries_.data(), entries_.size() * sizeof(Entry));
  entries_.clear();
  chains_.clear();
}

void DRSkippedKeys::Renumber(uint64_t first) {
  // Entries of a chain are in text order; numeric order is text order within
  // each digit count.
  for (size_t begin = 0; begin < entries_.size();) {
    size_t end = begin;
    while (end < entries_.size() && entries_[end].chain == entries_[begin].chain) ++end;
    // One pass per digit count, up to the ten digits of a 32-bit number. Message numbers 1, 10, 2
    // in storage order with first = 5 get 5 for 1 and 6 for 2 in the first pass, then 7 for 10 in
    // the second. The counter runs on into the next chain, so chains later in key order count as
    // newer.
    for (int digits = 1; digits <= 10; ++digits)
      for (size_t i = begin; i < end; ++i)
        if (DigitCount(entries_[i].n) == digits) entries_[i].seq = first++;
    begin = end;
  }
}

void DRSkippedKeys::dropUnusedChains() {
  // Used first as a mark for public keys that still have entries, then as the table from old index
  // to new. If the middle one of three has none, indexes 0 and 2 become 0 and 1.
  std::vector<uint32_t> remap(chains_.size(), 0);
  for (const auto& e : entries_) remap[e.chain] = 1;
  uint32_t next = 0;
  for (size_t i = 0; i < chains_.size(); ++i) {
    if (!remap[i]) continue;
    // The test avoids moving a vector onto itself while nothing has been dropped yet.
    if (next != i) chains_[next] = std::move(chains_[i]);
    remap[i] = next++;
  }
  if (next == chains_.size()) return;
  chains_.resize(next);
  for (auto& e : entries_) e.chain = remap[e.chain];
}

// --- serializedDRState ---

std::string EncodeDRState(const DRState& s) {
  std::string out;
  // About 54 octets per kept key, 70 per chain, 400 for the rest.
  out.reserve(400 + s.skipped.size() * 56 + s.skipped.chains().size() * 72);
  // The names, their order and the lack of spaces must match CanonicalReader::Read literally. A
  // change on one side alone would still be read, but through the slower general path each time.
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
    // Entries of one public key are adjacent, so a change of chain index marks a new group. The
    // previous group is closed first, except before the very first entry.
    if (i == 0 || e.chain != entries[i - 1].chain) {
      if (i) out += "},";
      out += '"';
      AppendHex(out, s.skipped.chains()[e.chain]);
      out += "\":{";
    } else {
      out += ',';
    }
    out += '"';
    AppendUint(out, e.n);
    out += "\":";
    AppendBytes(out, e.key.data(), e.key.size());
  }
  // Closes the last group, which the loop leaves open; with no entries no group was opened, and
  // the result is an empty object.
  if (!entries.empty()) out += '}';
  out += "},\"max_skip\":";
  AppendUint(out, s.maxSkip);
  out += ",\"max_keep\":";
  AppendUint(out, s.maxKeep);
  out += ",\"max_mks_per_session\":";
  // This field is signed, so it does not go through the unsigned AppendUint.
  out += std::to_string(s.maxMessageKeysPerSession);
  out += ",\"step\":";
  AppendUint(out, s.step);
  out += ",\"keys_count\":";
  AppendUint(out, s.keysCount);
  out += '}';
  return out;
}

namespace {

// Value of each Base64 character, -1 for every other octet.
struct Base64Table {
  int8_t v[256];
  constexpr Base64Table() : v() {
    // Zero is a real value, that of 'A', so other octets need -1 to be told apart.
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64Chars[i])] = static_cast<int8_t>(i);
  }
};
constexpr Base64Table kBase64Values;

// The cast keeps characters above 127 from becoming negative indexes where char is signed.
int Base64Value(char c) { return kBase64Values.v[static_cast<unsigned char>(c)]; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the exact text EncodeDRState writes (which is also what other clients
// write) without building a JSON tree: a busy contact's state is about 100 KB
// and is read on every message. Gives up on anything else, whitespace and
// other key orders included, and DecodeDRState then takes the general path,
// which also produces the error texts.
class CanonicalReader {
 public:
  // The reader keeps pointers into text, which must stay alive and unchanged while it reads.
  explicit CanonicalReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<DRState> Read() {
    DRState s;
    // Each step consumes its part and the chain stops at the first mismatch. The final comparison
    // with end_ refuses trailing text. On failure the partly filled state is dropped and nothing
    // of it reaches the general path.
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
  // Moves forward only on a full match, so a failed call costs nothing and can serve as a test for
  // what comes next, as with null, a closing brace or a comma.
  bool lit(std::string_view s) {
    if (static_cast<size_t>(end_ - p_) < s.size() || std::string_view(p_, s.size()) != s) return false;
    p_ += s.size();
    return true;
  }

  // A canonical JSON integer: no sign, no leading zero, no fraction or exponent.
  bool u64(uint64_t& v) {
    // A lone 0 is accepted but 01 is not, since JSON allows no leading zeros.
    if (p_ == end_ || *p_ < '0' || *p_ > '9' || (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9'))
      return false;
    auto r = std::from_chars(p_, end_, v);
    // from_chars would stop in front of the point in 1.5 or the e in 1e3 and report success, so
    // the next character is checked as well. Overflow shows in the error code.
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
    // The negative range reaches one further than the positive one, so a magnitude of
    // 9223372036854775808 is valid only with a minus sign. -0 is refused, as the writer never
    // produces it.
    if (neg ? (w == 0 || w > uint64_t(INT64_MAX) + 1) : w > uint64_t(INT64_MAX)) return false;
    // Negating in unsigned arithmetic avoids the signed overflow that the lowest value would
    // cause.
    v = neg ? static_cast<int64_t>(0 - w) : static_cast<int64_t>(w);
    return true;
  }

  // The characters of a string without escapes, after its opening quote.
  bool plainString(std::string_view& out) {
    const char* q = p_;
    while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
    // Stopping at a backslash, a control character or the end of the text means the string is not
    // plain, and the general path has to take over.
    if (q == end_ || *q != '"') return false;
    out = std::string_view(p_, q - p_);
    p_ = q + 1;
    return true;
  }

  bool bytes(Bytes& out) {
    if (lit("null")) return true;
    std::string_view text;
    // An empty string is refused because the writer uses null for empty bytes.
    if (!lit("\"") || !plainString(text) || text.empty()) return false;
    auto b = Base64Decode(text);
    if (!b) return false;
    out = std::move(*b);
    return true;
  }

  // Exactly 44 Base64 characters ending in one '=': the text of a 32-octet key.
  bool key(DRSkippedKeys::Key& out) {
    // The 46 characters are two quotes around 44, so position 44 holds the last Base64 character
    // and position 45 the closing quote. The length test comes first and covers these reads.
    if (end_ - p_ < 46 || p_[0] != '"' || p_[44] != '=' || p_[45] != '"') return false;
    const char* t = p_ + 1;
    size_t o = 0;
    for (int quad = 0; quad < 11; ++quad, t += 4) {
      int a = Base64Value(t[0]), b = Base64Value(t[1]), c = Base64Value(t[2]);
      // The last group ends in the '=' already checked, so its fourth value is taken as 0.
      int d = quad == 10 ? 0 : Base64Value(t[3]);
      // Invalid characters give -1, and OR keeps the sign bit, so one test covers all four.
      if ((a | b | c | d) < 0) return false;
      uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
      out[o++] = static_cast<uint8_t>(v >> 16);
      out[o++] = static_cast<uint8_t>(v >> 8);
      // Ten full groups give 30 octets and the eleventh gives two, which fills the 32-octet key
      // exactly.
      if (quad < 10) out[o++] = static_cast<uint8_t>(v);
    }
    p_ += 46;
    return true;
  }

  // The groups after "mk_skipped":{ up to and including the closing brace,
  // strictly ascending at both levels as written (so no duplicate keys).
  bool skipped(DRSkippedKeys& out) {
    if (lit("}")) return true;
    std::string_view prevHex;
    bool firstChain = true;
    do {
      std::string_view hex;
      // prevHex is a view into the input, so it stays valid across rounds. The first group is
      // exempt from the order check because there is nothing before it to compare with.
      if (!lit("\"") || !plainString(hex) || hex.size() % 2 || (!firstChain && hex <= prevHex)) return false;
      Bytes dh(hex.size() / 2);
      for (size_t i = 0; i < dh.size(); ++i) {
        int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        dh[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      if (!lit(":{")) return false;
      bool firstKey = true;
      uint32_t prevN = 0;
      do {
        uint32_t n;
        DRSkippedKeys::Key k;
        // The order is that of the texts: "10" followed by "9" passes, while "9" followed by "10"
        // or a repeated number fails. A group without keys fails here too, and such text goes to
        // the general path.
        if (!lit("\"") || !u32(n) || !lit("\":") || !key(k) || (!firstKey && !TextLess(prevN, n))) return false;
        out.Append(dh, n, k, 0);  // the order was checked above
        Wipe(k.data(), k.size());
        prevN = n;
        firstKey = false;
      } while (lit(","));
      if (!lit("}")) return false;
      prevHex = hex;
      firstChain = false;
    } while (lit(","));
    return lit("}");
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
  // The assignments run in order and stop at the first failure, so st holds the error of the first
  // bad field.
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
  // A state without this key, or with null, simply has no kept keys.
  if (!skipped || skipped->is_null()) return s;
  if (!skipped->is_object())
    return JsonFail(Error("json: cannot unmarshal " + std::string(skipped->type_name()) + " into field mk_skipped"));
  for (auto g = skipped->begin(); g != skipped->end(); ++g) {
    auto dh = HexDecode(g.key());
    if (!dh) return Fail("decode skipped key hex", dh.error());
    const Json& chain = g.value();
    // A null group counts as empty and adds no public key.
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
        // The decoded octets are wiped on this failure path as well as after the copy below.
        WipeBytes(*mk);
        return Fail("decode skipped keys", Error("message key " + m.key() + " of " + g.key() + " must be 32 octets, got " +
                                                 std::to_string(mk->size())));
      }
      DRSkippedKeys::Key k;
      std::copy(mk->begin(), mk->end(), k.begin());
      WipeBytes(*mk);
      // Put finds the place itself, so members may come in any order. Two spellings of one number,
      // such as "7" and "07", share a slot, and the one read later replaces the other.
      s.skipped.Put(*dh, *n, k, 0);
      Wipe(k.data(), k.size());
    }
  }
  return s;
}

}  // namespace

Result<DRState> DecodeDRState(std::string_view text) {
  // An empty result only means that the text is not in the written layout; whether it is invalid
  // is decided by DecodeGeneral.
  std::optional<DRState> fast = CanonicalReader(text).Read();
  Result<DRState> s = fast ? Result<DRState>(std::move(*fast)) : DecodeGeneral(text);
  if (!s) return s;
  // The size checks apply to both paths, since the fast reader accepts byte strings of any
  // decodable length. Only the remote key, dhr, may be absent.
  Status st;
  // Without 32-octet ratchet keys the session could neither send nor step.
  if (!(st = CheckKeySize("dhr_pub", s->dhr, true)) || !(st = CheckKeySize("dhs_priv", s->dhs.priv, false)) ||
      !(st = CheckKeySize("dhs_pub", s->dhs.pub, false)))
    return Fail("decode ratchet keys", st.error());
  size_t kept = s->skipped.size();
  // The kept keys get the numbers just below keysCount: with keysCount = 50 and three keys they
  // become 47, 48 and 49. If the saved count is smaller than the number of keys, numbering starts
  // at 0 instead of wrapping around.
  s->skipped.Renumber(s->keysCount >= kept ? s->keysCount - kept : 0);
  return s;
}

}  // namespace vesk::client
