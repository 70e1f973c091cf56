/*
 * Cuts a file into chunks and hands them out as one user message each. Open measures the file and
 * works out the number of chunks; each call of Next then reads on from where the last one stopped,
 * so the chunks come strictly in order and in a single pass. A digest runs along over the data
 * read and travels with the last chunk. An empty optional marks the end.
 */
#include "lib/client/filechunker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/client/peermessages.h"
#include "lib/util/files.h"
#include "lib/util/random.h"

namespace vesk::client {

namespace {

// Reads until buf is full or the file ends; the count read, or the errno.
Result<size_t> readFull(int fd, uint8_t* buf, size_t size, const std::string& path) {
  // One read may return less than asked for, so the count is gathered over several; a result below
  // size means the file ended.
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

Result<FileChunker> FileChunker::Open(const Peer& peer, const std::string& filename, int64_t chunksize) {
  // The configuration keeps Chunksize positive; a zero would never advance.
  if (chunksize <= 0) return Fail("BuildSingleFileMessage: chunk size must be positive");
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0) return std::unexpected(PathError("stat", filename, errno));
  Fd fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(PathError("open", filename, errno));
  FileChunker c;
  // Only the pointer is kept, so the peer must outlive the chunker.
  c.peer_ = &peer;
  c.path_ = filename;
  c.base_ = BaseName(filename);
  c.size_ = static_cast<uint64_t>(st.st_size);
  c.chunksize_ = static_cast<uint64_t>(chunksize);
  // Rounds up: 10 octets in chunks of 4 give (10 + 3) / 4 = 3, and 8 octets give 2. An empty file
  // gives 0, so Next ends at once.
  c.count_ = static_cast<uint32_t>((c.size_ + c.chunksize_ - 1) / c.chunksize_);
  c.transfer_ = NewUuid();
  c.fd_ = std::move(fd);
  return c;
}

Result<std::optional<vesklib::UserMessage>> FileChunker::Next() {
  if (next_ >= count_) return std::optional<vesklib::UserMessage>();
  const bool last = next_ + 1 == count_;
  // The last chunk takes the remainder, 10 - 2 * 4 = 2 in that example. Widening next_ keeps the
  // product from wrapping at 32 bits.
  const uint64_t want = last ? size_ - uint64_t{next_} * chunksize_ : chunksize_;
  std::string data(static_cast<size_t>(want), '\0');
  auto n = readFull(fd_.get(), reinterpret_cast<uint8_t*>(data.data()), data.size(), path_);
  if (!n) return std::unexpected(n.error());
  // What was read is what the digest and the sizes describe: a file that
  // changes under us would arrive as neither version.
  if (*n != data.size()) return Fail(path_ + " changed while it was being sent (it is shorter than when it was opened)");
  // Must come before set_data, which moves the data away.
  digest_.Update(data);
  vesklib::UserMessage um = NewUserMessage(*peer_);
  vesklib::File* f = um.add_files();
  f->set_filename(base_);
  f->set_size(size_);
  f->set_chunk(next_);
  f->set_data(std::move(data));
  f->set_transfer(transfer_);
  f->set_chunks(count_);
  if (last) {
    uint8_t extra = 0;
    // Asks for one octet past the expected end; getting one means the file has grown. A failed
    // read is reported the same way.
    if (auto more = readFull(fd_.get(), &extra, 1, path_); !more || *more != 0)
      return Fail(path_ + " changed while it was being sent (it is longer than when it was opened)");
    f->set_sha256(ToString(digest_.Final()));
  }
  if (next_ == 0) um.mutable_status()->set_uuid(transfer_);
  ++next_;
  return std::optional<vesklib::UserMessage>(std::move(um));
}

}  // namespace vesk::client
