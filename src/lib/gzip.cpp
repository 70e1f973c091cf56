/*
 * Writes and reads gzip data by handling the header and trailer itself and leaving only the raw
 * DEFLATE part to zlib. Gzip produces a single member in one deflate call. Gunzip walks through
 * one or more members, inflating each into a shared output that grows step by step under a limit,
 * and checks each member's checksum and length before going on. RawStream ties the zlib state to a
 * scope, so early returns release it.
 */
#include "lib/gzip.h"

#include <climits>
#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace vesk {

namespace {

// Owns a z_stream set up for raw DEFLATE in one direction.
class RawStream {
 public:
  explicit RawStream(bool deflating) : deflating_(deflating) {
    // Zeroed allocator fields make zlib use its own default allocation functions.
    std::memset(&s_, 0, sizeof s_);
    // The negative window size asks for raw DEFLATE with a 32 KiB window and no zlib header or
    // trailer, as the gzip framing is done in this file.
    ok_ = deflating ? deflateInit2(&s_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK
                    : inflateInit2(&s_, -15) == Z_OK;
  }
  ~RawStream() {
    // A stream whose set-up failed has nothing to end.
    if (!ok_) return;
    if (deflating_) deflateEnd(&s_);
    else inflateEnd(&s_);
  }
  // A copy would end the same zlib state twice.
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;
  bool ok() const { return ok_; }
  z_stream* get() { return &s_; }

 private:
  z_stream s_;
  bool deflating_;
  bool ok_ = false;
};

void putLe32(Bytes& out, uint32_t v) {
  // Lowest octet first: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t getLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

constexpr const char* kErrHeader = "gzip: invalid header";
constexpr const char* kErrChecksum = "gzip: invalid checksum";
constexpr const char* kErrUnexpectedEof = "unexpected EOF";

// Reads one member header at data[pos]; on success pos is past it.
Status readHeader(const uint8_t* data, size_t len, size_t& pos) {
  size_t start = pos;
  // pos must not exceed len on entry, or the unsigned difference would wrap. Each later step
  // checks what is left before moving pos, which keeps this true.
  if (len - pos < 10) return Fail(kErrUnexpectedEof);
  const uint8_t* h = data + pos;
  if (h[0] != 0x1F || h[1] != 0x8B || h[2] != 8) return Fail(kErrHeader);
  uint8_t flags = h[3];
  pos += 10;
  if (flags & 0x04) {  // FEXTRA
    if (len - pos < 2) return Fail(kErrUnexpectedEof);
    size_t xlen = data[pos] | (static_cast<size_t>(data[pos + 1]) << 8);
    pos += 2;
    if (len - pos < xlen) return Fail(kErrUnexpectedEof);
    pos += xlen;
  }
  // The order matters: when both are present, the name comes before the comment, and pos must pass
  // one to find the other.
  for (uint8_t bit : {uint8_t{0x08}, uint8_t{0x10}}) {  // FNAME, FCOMMENT: zero-terminated
    if (!(flags & bit)) continue;
    const void* nul = std::memchr(data + pos, 0, len - pos);
    if (!nul) return Fail(kErrUnexpectedEof);
    pos = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) + 1;
  }
  if (flags & 0x02) {  // FHCRC: low 16 bits of the header's CRC-32
    if (len - pos < 2) return Fail(kErrUnexpectedEof);
    // Covers the header from its first octet up to, but not including, these two checksum octets,
    // so it has to be the last optional field read.
    uint32_t crc = crc32(0, data + start, static_cast<uInt>(pos - start)) & 0xFFFF;
    if (crc != (data[pos] | (static_cast<uint32_t>(data[pos + 1]) << 8))) return Fail(kErrHeader);
    pos += 2;
  }
  return {};
}

}  // namespace

Result<Bytes> Gzip(const Bytes& data) {
  // zlib counts input in a uInt, so a larger size would be cut off by the cast below.
  if (data.size() > UINT_MAX) return Fail("gzip: content too large");
  RawStream z(true);
  if (!z.ok()) return Fail("gzip: cannot start compression");
  Bytes out(kGzipHeader, kGzipHeader + sizeof kGzipHeader);
  // With room for the worst case, a single Z_FINISH call can complete the stream, so any result
  // but Z_STREAM_END is a failure.
  uLong bound = deflateBound(z.get(), static_cast<uLong>(data.size()));
  out.resize(sizeof kGzipHeader + bound);
  z_stream* s = z.get();
  s->next_in = const_cast<Bytef*>(data.data());
  s->avail_in = static_cast<uInt>(data.size());
  s->next_out = out.data() + sizeof kGzipHeader;
  s->avail_out = static_cast<uInt>(bound);
  if (deflate(s, Z_FINISH) != Z_STREAM_END) return Fail("gzip: compression failed");
  out.resize(sizeof kGzipHeader + s->total_out);
  putLe32(out, static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
  putLe32(out, static_cast<uint32_t>(data.size()));
  return out;
}

Result<Bytes> Gunzip(const uint8_t* data, size_t len, size_t max_output) {
  if (len == 0) return Fail("EOF");
  Bytes out;
  size_t pos = 0;
  // One round per member. Whatever follows a trailer must be another complete member, so stray
  // octets at the end fail the call.
  do {
    if (auto st = readHeader(data, len, pos); !st) return std::unexpected(st.error());
    RawStream z(false);
    if (!z.ok()) return Fail("gzip: cannot start decompression");
    z_stream* s = z.get();
    size_t member_start = out.size();
    s->next_in = const_cast<Bytef*>(data + pos);
    s->avail_in = static_cast<uInt>(std::min<size_t>(len - pos, UINT_MAX));
    for (;;) {
      size_t have = out.size();
      if (have > max_output) return Fail("gzip: content too large");
      // Doubles the buffer from 4096 on, but stops one octet above the limit, so that too much
      // output shows itself. With a limit of 5000 the steps are 4096 and then 905, making 5001.
      size_t grow = std::min(std::max<size_t>(4096, have), max_output + 1 - have);
      out.resize(have + grow);
      s->next_out = out.data() + have;
      s->avail_out = static_cast<uInt>(grow);
      int rc = inflate(s, Z_NO_FLUSH);
      // Cuts off the part inflate did not fill, so out.size() is again the true amount of output.
      out.resize(have + grow - s->avail_out);
      if (rc == Z_STREAM_END) break;
      if (rc == Z_OK) continue;
      // Z_BUF_ERROR with input left cannot happen (there was room for output):
      // no progress means the input ended inside the DEFLATE data.
      if (rc == Z_BUF_ERROR && s->avail_in == 0) return Fail(kErrUnexpectedEof);
      return Fail("flate: corrupt input");
    }
    // Needed again after the loop, because the stream may end in the very call that writes the one
    // octet too many. The limit applies to all members together.
    if (out.size() > max_output) return Fail("gzip: content too large");
    // total_in counts the DEFLATE octets used, so pos now stands at the eight-octet trailer.
    pos += s->total_in;
    if (len - pos < 8) return Fail(kErrUnexpectedEof);
    // Checksum and length cover this member alone, not the output of earlier ones.
    size_t member_len = out.size() - member_start;
    uint32_t crc = static_cast<uint32_t>(crc32(0, out.data() + member_start, static_cast<uInt>(member_len)));
    if (getLe32(data + pos) != crc || getLe32(data + pos + 4) != static_cast<uint32_t>(member_len))
      return Fail(kErrChecksum);
    pos += 8;
  } while (pos < len);
  return out;
}

}  // namespace vesk
