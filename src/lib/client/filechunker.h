// The sending side of files in chunks (the receiving side and the folders
// of kept chunks are filechunks.h; the wire form is docs/file-chunks.md): a
// file cut into chunk messages, read one at a time so that only one chunk is
// in memory. One chunker is used by one thread; it reads the contact record
// it was opened with, which must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/client/peer.h"
#include "lib/error.h"
#include "lib/util/fd.h"
#include "lib/util/sha.h"
#include "messages.pb.h"

namespace vesk::client {

// The chunks of a file are at most this long, whatever larger size a message
// may have: sealing one takes about ten buffers of its size at once, and a
// server's answer (8 MiB by default) then carries one whole.
inline constexpr int64_t kMaxChunkLength = 4 << 20;

// Each chunk carries one File record (base name, whole size, chunk number,
// data) and the fields that let the receiver put the file together: the
// transfer uuid (also the first chunk's status uuid, the only status), the
// number of chunks and, on the last, the SHA-256 of the whole file. A file
// that changes length while it is read is an error.
class FileChunker {
 public:
  static Result<FileChunker> Open(const Peer& peer, const std::string& filename, int64_t chunksize);
  // The next chunk, or nothing after the last.
  Result<std::optional<vesklib::UserMessage>> Next();
  uint64_t Size() const { return size_; }
  uint32_t Count() const { return count_; }
  const std::string& Transfer() const { return transfer_; }
  const std::string& Name() const { return base_; }
  // The name chunk `index` is kept under in the send queue ("<transfer>.<index>",
  // after the queue's "msg_"), which tells a copy whole once none is left.
  std::string QueuedName(uint32_t index) const { return transfer_ + "." + std::to_string(index); }

 private:
  FileChunker() = default;
  const Peer* peer_ = nullptr;
  std::string path_, base_, transfer_;
  uint64_t size_ = 0, chunksize_ = 0;
  uint32_t count_ = 0, next_ = 0;
  Sha256Stream digest_;
  Fd fd_;
};

}  // namespace vesk::client
