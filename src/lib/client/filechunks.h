// Files that arrive in chunks. Each chunk is kept sealed (the contact's
// database password, like every stored copy) as it comes, in
// "chunks"/<contact uid>/<transfer uuid>/, one file per chunk named
// "<index>-<length>-<size>-<count>", so where a file stands is read from the
// names alone. Once every chunk is in, the file is put together in "files",
// checked (each chunk, the size, the digest the last chunk carries), and the
// folder of sealed chunks stays as the stored copy, marked "done" so that a
// chunk coming again does not make the file a second time.
#pragma once

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "lib/client/context.h"
#include "lib/client/peer.h"
#include "lib/error.h"
#include "messages.pb.h"

namespace vesk::client {

// "image://<base name>" for the picture extensions (letter case counts), else
// "file://<base name>": the text a file message shows.
std::string FileMessageText(const std::string& path);

// The most chunks a transfer may have: 4 TiB in this client's chunks.
inline constexpr uint32_t kMaxTransferChunks = 1u << 20;

// A chunk this client puts together: one File naming a transfer (a UUID),
// more than one chunk, and an index below their number. Anything else with
// files is an ordinary message with attachments.
bool IsTransferChunk(const vesklib::UserMessage& m);

// Where one incoming file stands.
struct ChunkState {
  std::string transfer;
  std::string name;  // the sender's base name (as sent: not for a terminal)
  uint64_t size = 0;
  uint64_t have = 0;  // octets of the chunks kept
  uint32_t chunks = 0;
  uint32_t kept = 0;
  bool complete = false;
  bool done = false;  // put together already: the chunk was a repeat
};

// Keeps the chunk sealed with `password` (folder 0700, file 0600, written
// atomically) and tells where its file stands.
Result<ChunkState> KeepChunk(const Folders& folders, const Peer& peer, const vesklib::UserMessage& chunk,
                             std::string_view password);

// A file put together: its first chunk (status and file record, without
// data), its plain copy "files"/<transfer>_<name> and the folder of sealed
// chunks, its stored copy.
struct WholeFile {
  vesklib::UserMessage first;
  std::string plainCopy;
  std::string sealedCopy;
};

// Puts a complete transfer together. A chunk that does not open, does not
// belong, or a size or digest that does not match is an error of kind
// kDamaged, and no plain copy is left.
Result<WholeFile> AssembleFile(const Folders& folders, const Peer& peer, const std::string& transfer,
                               std::string_view password);

// Marks the transfer put together (or given up as damaged): later chunks of
// it are repeats.
Status MarkAssembled(const Folders& folders, const Peer& peer, const std::string& transfer);

// A file whose chunks are not all in.
struct IncompleteFile {
  std::string transfer;
  std::string name;  // empty when no chunk opens, or not read
  uint64_t size = 0;
  uint64_t have = 0;
  uint32_t chunks = 0;
  uint32_t missingCount = 0;
  std::vector<uint32_t> missing;  // the first kListedMissing indices not in yet
  std::time_t last = 0;           // when the newest chunk came
};

inline constexpr size_t kListedMissing = 10;

// The contact's incomplete files whose newest chunk came before
// `lastBefore`, oldest first. The names of the first `named` are read from
// one sealed chunk each (a key derivation each): a peer can leave any number
// of files incomplete.
std::vector<IncompleteFile> IncompleteFiles(const Folders& folders, const Peer& peer, std::string_view password,
                                            std::time_t lastBefore = std::numeric_limits<std::time_t>::max(),
                                            size_t named = std::numeric_limits<size_t>::max());

}  // namespace vesk::client
