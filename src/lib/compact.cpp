/*
 * Turns protobuf messages into their compact form and back, and moves that form to and from files.
 * The writers build on CompressMessage and touch the file only once compression has succeeded.
 * ReadCompactFile yields octets that DecompressInto can take, whether they were stored plainly or
 * as a QR image.
 */
#include "lib/compact.h"

#include <cstring>

#include "lib/gzip.h"
#include "lib/qr.h"
#include "lib/schema.h"
#include "lib/util/files.h"

namespace vesk {

Result<Bytes> CompressMessage(const google::protobuf::Message& m) {
  auto raw = Encode(m);
  if (!raw) return raw;
  return Gzip(*raw);
}

Status DecompressInto(const Bytes& compact, google::protobuf::Message& m) {
  // Cleared before Gunzip, so old contents do not survive when decompression fails and Decode is
  // never reached.
  m.Clear();
  auto raw = Gunzip(compact);
  if (!raw) return std::unexpected(raw.error());
  return Decode(*raw, m);
}

Status WriteCompressedMessage(const google::protobuf::Message& m, const std::string& file) {
  auto compact = CompressMessage(m);
  if (!compact) return std::unexpected(compact.error());
  return WriteFileAtomic(file, *compact, kExchangeFileMode);
}

Status WriteQrMessage(const google::protobuf::Message& m, const std::string& file) {
  auto compact = CompressMessage(m);
  if (!compact) return std::unexpected(compact.error());
  return WriteQrFile(*compact, file);
}

Result<Bytes> ReadCompactFile(const std::string& path) {
  static constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto data = ReadFile(path);
  if (!data) return data;
  // The size is tested first, so memcmp does not read past the end of a file shorter than eight
  // octets.
  bool png = data->size() >= sizeof kPngSignature &&
             std::memcmp(data->data(), kPngSignature, sizeof kPngSignature) == 0;
  if (!png) return data;
  auto compact = ReadQrFromPng(*data);
  if (!compact) return Fail(path, compact.error());
  return compact;
}

}  // namespace vesk
