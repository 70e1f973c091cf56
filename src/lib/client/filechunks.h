// Files that arrive in chunks. Each chunk is kept sealed (the contact's
// database password, like every stored copy) as it comes, in
// "chunks"/<contact uid>/<transfer uuid>/, one file per chunk named
// "<index>-<length>-<size>-<count>", so where a file stands is read from the
// names alone. A chunk is checked against those kept before it (one count,
// one size, one length per index, every chunk but the last as long as the
// others, the lengths adding up to the size): a transfer that can never
// complete is marked "damaged" at once. Once every chunk is in, the file is
// put together in "files"/<contact uid>/, checked (each chunk, the size, the
// digest the last chunk carries), and the folder of sealed chunks stays as
// the stored copy, marked "done" so that a chunk coming again does not make
// the file a second time. Folders neither done nor damaged expire.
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
  bool done = false;    // put together or given up already: the chunk was a repeat
  std::string damaged;  // why the transfer can never complete (nothing kept); empty when it can
};

// Keeps the chunk sealed with `password` (folder 0700, file 0600, written
// atomically) and tells where its file stands; a chunk that contradicts its
// own fields or those kept before is not kept (`damaged` says why).
Result<ChunkState> KeepChunk(const Folders& folders, const Peer& peer, const vesklib::UserMessage& chunk,
                             std::string_view password);

// A file put together: its first chunk (status and file record, without
// data), its plain copy "files"/<contact uid>/<transfer>_<name> (the
// transfer uuid is the sender's choice: another contact may reuse it) and
// the folder of sealed chunks, its stored copy.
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

// Marks the transfer put together ("done": its folder is a stored copy) or
// given up as damaged (its folder expires): later chunks of it are repeats.
// A transfer not named by a UUID is an error of kind kDamaged.
Status MarkAssembled(const Folders& folders, const Peer& peer, const std::string& transfer, bool damaged = false);

// Where the plain copies of the contact's files put together go.
std::string PlainCopyFolder(const Folders& folders, const Peer& peer);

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
  bool reported = false;          // reported stalled since its newest chunk came
};

inline constexpr size_t kListedMissing = 10;

// Which incomplete files to list.
struct IncompleteQuery {
  std::time_t lastBefore = std::numeric_limits<std::time_t>::max();  // newest chunk came before this
  size_t named = std::numeric_limits<size_t>::max();                 // names read for the first `named`
  bool unreportedOnly = false;                                       // pass over those reported stalled
};

// The contact's incomplete files the query picks, oldest first. Costs a
// listing of what was kept, whatever count the chunks claim; the names are
// read from one sealed chunk each (a key derivation each): a peer can leave
// any number of files incomplete.
std::vector<IncompleteFile> IncompleteFiles(const Folders& folders, const Peer& peer, std::string_view password,
                                            const IncompleteQuery& query = {});

// Notes that the file was reported stalled: not again until a chunk comes.
Status MarkReported(const Folders& folders, const Peer& peer, const std::string& transfer);

// How long an incoming file may go without a chunk before it is given up,
// unless the setting "incoming_file_max_age" (seconds) says otherwise.
inline constexpr int64_t kDefaultIncomingFileMaxAge = 7 * 24 * 3600;

// Removes the contact's transfers not put together (incomplete or damaged)
// whose newest chunk or mark came before `before`; tells how many went. A
// transfer whose chunks are all in stays, marked or not: it may be a stored copy.
size_t ExpireIncomingFiles(const Folders& folders, const Peer& peer,
                           std::time_t before = std::numeric_limits<std::time_t>::max());

// Removes everything kept of the contact's files in chunks, stored copies too.
Status RemoveIncomingFiles(const Folders& folders, const Peer& peer);

}  // namespace vesk::client
