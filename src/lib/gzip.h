// gzip (RFC 1952) for the compact forms. Gzip writes one member
// with the fixed header 1F 8B 08 00 00000000 02 FF (no name, mtime 0, XFL 2,
// OS 255) around raw DEFLATE at level 9; zlib's own gzip writer would put the
// host's OS code there, so the header and trailer are written here.
// Gunzip reads any well-formed gzip stream, concatenated members included.
// Pure functions, thread-safe.
#pragma once

#include "lib/util/encoding.h"

namespace vesk {

// The ten header octets every compact form starts with.
inline constexpr uint8_t kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFF};

// Decompressed content larger than this is refused (a card is a few KiB; this
// only keeps a hostile file from exhausting memory).
inline constexpr size_t kGunzipMaxOutput = 64u << 20;

// data as one gzip member at level 9.
Result<Bytes> Gzip(const Bytes& data);

// The decompressed content of a gzip stream. Errors: "gzip: invalid header",
// "gzip: invalid checksum", "unexpected EOF", "flate: corrupt input",
// "gzip: content too large" (more than max_output octets).
Result<Bytes> Gunzip(const uint8_t* data, size_t len, size_t max_output = kGunzipMaxOutput);
inline Result<Bytes> Gunzip(const Bytes& data, size_t max_output = kGunzipMaxOutput) {
  return Gunzip(data.data(), data.size(), max_output);
}

}  // namespace vesk
