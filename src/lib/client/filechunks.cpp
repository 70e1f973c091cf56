#include "lib/client/filechunks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>

#include "lib/log.h"
#include "lib/schema.h"
#include "lib/symcrypt.h"
#include "lib/util/files.h"
#include "lib/util/sanitize.h"
#include "lib/util/secure.h"
#include "lib/util/sha.h"

namespace vesk::client {

namespace {

constexpr const char* kDone = "done";
constexpr const char* kDamaged = "damaged";
constexpr const char* kReported = "reported";

bool isUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string contactFolder(const Folders& folders, const Peer& peer) { return folders.ContactChunks(peer.Uid); }

std::string transferFolder(const Folders& folders, const Peer& peer, const std::string& transfer) {
  return folders.TransferChunks(peer.Uid, transfer);
}

// One kept chunk, as its file name tells it.
struct Part {
  uint32_t index = 0;
  uint64_t length = 0;
  uint64_t size = 0;
  uint32_t count = 0;
  std::string path;
  std::time_t mtime = 0;
};

std::string partName(const vesklib::File& f) {
  return std::to_string(f.chunk()) + "-" + std::to_string(f.data().size()) + "-" + std::to_string(f.size()) + "-" +
         std::to_string(f.chunks());
}

template <typename T>
bool parseField(std::string_view& s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc()) return false;
  s.remove_prefix(static_cast<size_t>(p - s.data()));
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return true;
}

std::optional<Part> parsePart(std::string_view name) {
  Part p;
  std::string_view s = name;
  if (!parseField(s, p.index) || !parseField(s, p.length) || !parseField(s, p.size) || !parseField(s, p.count) ||
      !s.empty())
    return std::nullopt;
  return p;
}

// What the folder holds: its parts by index (of two names for one index,
// one is taken and `twice` is set: the file cannot check out then), and its marks.
struct Listing {
  std::map<uint32_t, Part> parts;
  bool done = false;
  bool damaged = false;
  bool twice = false;
  bool exists = false;
  std::time_t reported = 0;  // when it was reported stalled (with times)
  std::time_t marked = 0;    // when it was marked damaged (with times)
};

std::time_t mtimeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// `times`: also when each chunk came (a stat each).
Listing listFolder(const std::string& folder, bool times) {
  Listing out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  out.exists = true;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == kDone) {
      out.done = true;
      continue;
    }
    if (name == kDamaged || name == kReported) {
      const std::time_t when = times ? mtimeOf(JoinPath(folder, std::string(name))) : 0;
      if (name == kDamaged) out.damaged = true, out.marked = when;
      else out.reported = when;
      continue;
    }
    auto part = parsePart(name);
    if (!part) continue;
    part->path = JoinPath(folder, std::string(name));
    if (times) part->mtime = mtimeOf(part->path);
    out.twice = out.twice || out.parts.contains(part->index);
    out.parts[part->index] = std::move(*part);
  }
  ::closedir(dir);
  return out;
}

// The length of every chunk but the last, as one chunk's fields imply it, or
// nothing when they cannot make a file: chunks of one length L and a last of
// 1 to L octets, adding up to the size.
std::optional<uint64_t> fullLength(uint32_t index, uint64_t length, uint64_t size, uint32_t count) {
  if (count < 2 || index >= count || length == 0 || length > size) return std::nullopt;
  using Wide = unsigned __int128;
  const uint64_t others = count - 1;
  if (index < others) {
    const Wide before = Wide(others) * length;
    if (before >= size || size > before + length) return std::nullopt;
    return length;
  }
  if ((size - length) % others != 0) return std::nullopt;
  const uint64_t full = (size - length) / others;
  if (full < length) return std::nullopt;
  return full;
}

// Why `f` cannot belong with the chunks kept, or nothing when it can.
std::optional<std::string> contradiction(const Listing& l, const vesklib::File& f) {
  const auto mine = fullLength(f.chunk(), f.data().size(), f.size(), f.chunks());
  if (!mine)
    return "chunk " + std::to_string(f.chunk()) + " of " + std::to_string(f.data().size()) +
           " octets cannot be one of " + std::to_string(f.chunks()) + " making " + std::to_string(f.size());
  if (l.twice) return std::string("a chunk came twice with two lengths");
  // Each chunk kept agreed with those before it when it was kept, so one of
  // them speaks for all (a walk over every one made a file's chunks cost the
  // square of their number); the one of the same index is asked too.
  const auto same = l.parts.find(f.chunk());
  for (const auto& it : {l.parts.begin(), same}) {
    if (it == l.parts.end()) continue;
    const auto& [index, p] = *it;
    if (p.size != f.size() || p.count != f.chunks())
      return "its chunks tell two sizes or counts (" + std::to_string(p.size) + " in " + std::to_string(p.count) +
             ", " + std::to_string(f.size()) + " in " + std::to_string(f.chunks()) + ")";
    if (index == f.chunk() && p.length != f.data().size())
      return "chunk " + std::to_string(index) + " came twice with two lengths";
    if (fullLength(p.index, p.length, p.size, p.count) != mine)
      return "its chunks " + std::to_string(index) + " and " + std::to_string(f.chunk()) + " differ in length";
  }
  return std::nullopt;
}

// The chunks are all in when indices 0..count-1 are there and their lengths
// add up to the size the first announces.
void tally(const Listing& l, ChunkState& st) {
  st.kept = static_cast<uint32_t>(l.parts.size());
  st.have = 0;
  for (const auto& [i, p] : l.parts) st.have += p.length;
  st.complete = st.kept == st.chunks && !l.parts.empty() && l.parts.rbegin()->first + 1 == st.chunks &&
                st.have == st.size;
}

// Where a folder of kept chunks stands, as the first chunk's name tells its file.
ChunkState stateOf(const Listing& l) {
  ChunkState st;
  if (l.parts.empty()) return st;
  const Part& any = l.parts.begin()->second;
  st.size = any.size;
  st.chunks = any.count;
  tally(l, st);
  return st;
}

// Removes a folder of files (no deeper folders); a missing one is no error.
Status removeFolder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return errno == ENOENT ? Status{} : Fail(PathError("open", folder, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
  ::closedir(dir);
  for (const auto& n : names) {
    const std::string path = JoinPath(folder, n);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  }
  if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", folder, errno));
  return {};
}

// The transfer folders of one contact, by their names.
std::vector<std::string> transfersOf(const std::string& base) {
  std::vector<std::string> transfers;
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return transfers;
  while (dirent* e = ::readdir(dir))
    if (isUuid(e->d_name)) transfers.emplace_back(e->d_name);
  ::closedir(dir);
  return transfers;
}

Error damaged(const std::string& what) { return Error(ErrorKind::kDamaged, what); }

// Opens one kept chunk and checks it is the one its name says.
Result<vesklib::UserMessage> openPart(const Part& p, const std::string& transfer, std::string_view password) {
  auto sealed = ReadFile(p.path);
  if (!sealed) return std::unexpected(sealed.error());
  auto plain = SymDecrypt(password, *sealed);
  if (!plain) return std::unexpected(damaged("chunk " + std::to_string(p.index) + " does not open: " + plain.error().text()));
  auto msg = DecodeAs<vesklib::UserMessage>(*plain);
  Wipe(plain->data(), plain->size());
  if (!msg) return std::unexpected(damaged("chunk " + std::to_string(p.index) + " does not decode"));
  if (msg->files_size() != 1) return std::unexpected(damaged("chunk " + std::to_string(p.index) + " holds no file"));
  const vesklib::File& f = msg->files(0);
  if (f.transfer() != transfer || f.chunk() != p.index || f.size() != p.size || f.chunks() != p.count ||
      f.data().size() != p.length)
    return std::unexpected(damaged("chunk " + std::to_string(p.index) + " is not the one its name says"));
  return msg;
}

}  // namespace

std::string FileMessageText(const std::string& path) {
  const bool image = path.ends_with(".jpg") || path.ends_with(".jpeg") || path.ends_with(".png") ||
                     path.ends_with(".gif");
  return std::string(image ? "image" : "file") + "://" + BaseName(path);
}

bool IsTransferChunk(const vesklib::UserMessage& m) {
  if (m.files_size() != 1) return false;
  const vesklib::File& f = m.files(0);
  // Each chunk holds an octet at least, and no sender needs more than a
  // million (4 TiB in this client's chunks): a count past either would only
  // make the list of missing chunks a peer can have us build huge.
  return isUuid(f.transfer()) && f.chunks() > 1 && f.chunks() <= kMaxTransferChunks && f.chunks() <= f.size() &&
         f.chunk() < f.chunks() && f.data().size() <= f.size();
}

Result<ChunkState> KeepChunk(const Folders& folders, const Peer& peer, const vesklib::UserMessage& chunk,
                             std::string_view password) {
  const vesklib::File& f = chunk.files(0);
  ChunkState st;
  st.transfer = f.transfer();
  st.name = BaseName(f.filename());
  st.size = f.size();
  st.chunks = f.chunks();
  const std::string folder = transferFolder(folders, peer, st.transfer);
  Listing l = listFolder(folder, false);
  if (l.done || l.damaged) {
    st.done = true;
    return st;
  }
  // Checked before anything is kept: what contradicts itself or the chunks
  // before it makes the transfer one that can never complete.
  if (auto why = contradiction(l, f)) {
    st.damaged = std::move(*why);
    return st;
  }
  if (auto made = MkdirAll(folder, 0700); !made) return std::unexpected(made.error());
  auto encoded = Encode(chunk);
  if (!encoded) return std::unexpected(encoded.error());
  auto sealed = SymEncrypt(password, *encoded);
  Wipe(encoded->data(), encoded->size());
  if (!sealed) return std::unexpected(sealed.error());
  const std::string name = partName(f);
  if (auto written = WriteFileAtomic(JoinPath(folder, name), *sealed, 0600, true); !written)
    return std::unexpected(written.error());
  Part kept = *parsePart(name);
  kept.path = JoinPath(folder, name);
  l.parts[kept.index] = std::move(kept);
  tally(l, st);
  return st;
}

Result<WholeFile> AssembleFile(const Folders& folders, const Peer& peer, const std::string& transfer,
                               std::string_view password) {
  const std::string folder = transferFolder(folders, peer, transfer);
  Listing l = listFolder(folder, false);
  if (l.parts.empty()) return Fail(ErrorKind::kNotFound, "no chunk of " + transfer);
  if (l.twice) return Fail(damaged("a chunk came twice with two lengths"));
  // Every chunk must tell the same file: its size and number of chunks.
  const Part& head = l.parts.begin()->second;
  for (const auto& [index, part] : l.parts)
    if (part.size != head.size || part.count != head.count)
      return Fail(damaged("chunk " + std::to_string(index) + " belongs to a file of another size"));
  if (l.parts.size() != head.count)
    return Fail(damaged(std::to_string(l.parts.size()) + " chunks of " + std::to_string(head.count) + " are in"));
  WholeFile out;
  out.sealedCopy = folder;
  AtomicWriter writer;
  Sha256Stream digest;
  std::string announced;
  uint64_t total = 0;
  uint32_t expect = 0;
  for (const auto& [index, part] : l.parts) {
    if (index != expect++) return Fail(damaged("chunk " + std::to_string(expect - 1) + " is missing"));
    auto msg = openPart(part, transfer, password);
    if (!msg) return std::unexpected(msg.error());
    vesklib::File* f = msg->mutable_files(0);
    if (index == 0) {
      const std::string plainFolder = PlainCopyFolder(folders, peer);
      if (auto made = MkdirAll(plainFolder, 0700); !made) return std::unexpected(made.error());
      out.plainCopy = folders.ContactPlainCopy(peer.Uid, transfer, f->filename());
      if (auto opened = writer.Open(out.plainCopy, 0600, true); !opened) return std::unexpected(opened.error());
    }
    if (!f->sha256().empty()) announced = f->sha256();
    digest.Update(f->data());
    total += f->data().size();
    if (auto put = writer.Append(reinterpret_cast<const uint8_t*>(f->data().data()), f->data().size()); !put)
      return std::unexpected(put.error());
    if (index == 0) {
      f->clear_data();
      out.first = std::move(*msg);
    }
  }
  const uint64_t size = out.first.files(0).size();
  if (total != size)
    return Fail(damaged("the chunks hold " + std::to_string(total) + " octets, not the " + std::to_string(size) +
                        " announced"));
  // A sender of chunks always names the whole file's digest.
  if (announced.empty()) return Fail(damaged("no chunk carries the file's SHA-256 digest"));
  if (ToBytes(announced) != digest.Final()) return Fail(damaged("its SHA-256 digest does not match the one sent"));
  if (auto done = writer.Commit(); !done) return std::unexpected(done.error());
  return out;
}

Status MarkAssembled(const Folders& folders, const Peer& peer, const std::string& transfer, bool damaged) {
  // The name comes back from a journal too: only a transfer's makes a folder.
  if (!isUuid(transfer)) return Fail(ErrorKind::kDamaged, "no transfer is named " + SafeFileName(transfer));
  const std::string folder = transferFolder(folders, peer, transfer);
  if (auto made = MkdirAll(folder, 0700); !made) return made;
  return WriteFileAtomic(JoinPath(folder, damaged ? kDamaged : kDone), std::string(), 0600, true);
}

std::string PlainCopyFolder(const Folders& folders, const Peer& peer) {
  return folders.ContactFiles(peer.Uid);
}

std::vector<IncompleteFile> IncompleteFiles(const Folders& folders, const Peer& peer, std::string_view password,
                                            const IncompleteQuery& query) {
  struct Found {
    IncompleteFile file;
    Part nameFrom;  // the smallest chunk: the cheapest to open for the name
  };
  std::vector<Found> found;
  const std::vector<std::string> transfers = transfersOf(contactFolder(folders, peer));
  uint64_t walked = 0;  // chunk numbers looked at: what a listing costs
  for (const auto& transfer : transfers) {
    Listing l = listFolder(transferFolder(folders, peer, transfer), true);
    if (l.done || l.damaged || l.parts.empty()) continue;
    const Part& any = l.parts.begin()->second;
    const ChunkState st = stateOf(l);
    if (st.complete) continue;  // put together by a run still at work
    IncompleteFile f{transfer, {}, st.size, st.have, st.chunks, 0, {}, 0, false};
    f.missingCount = st.chunks > st.kept ? st.chunks - st.kept : 0;
    // The first numbers not in: each step passes a kept chunk or finds one.
    auto next = l.parts.begin();
    for (uint32_t i = 0; i < st.chunks && f.missing.size() < kListedMissing; ++i) {
      ++walked;
      while (next != l.parts.end() && next->first < i) ++next;
      if (next != l.parts.end() && next->first == i) continue;
      f.missing.push_back(i);
    }
    const Part* smallest = &any;
    for (const auto& [i, p] : l.parts) {
      f.last = std::max(f.last, p.mtime);
      if (p.length < smallest->length) smallest = &p;
    }
    f.reported = l.reported != 0 && l.reported >= f.last;
    if (f.last >= query.lastBefore || (query.unreportedOnly && f.reported)) continue;
    found.push_back({std::move(f), *smallest});
  }
  ClientLogger().Debug("IncompleteFiles", {{"peer", peer.Uid},
                                          {"folders", std::to_string(transfers.size())},
                                          {"walked", std::to_string(walked)}});
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.file.last < b.file.last; });
  std::vector<IncompleteFile> out;
  for (auto& [f, nameFrom] : found) {
    if (out.size() < query.named)
      if (auto msg = openPart(nameFrom, f.transfer, password)) f.name = BaseName(msg->files(0).filename());
    out.push_back(std::move(f));
  }
  return out;
}

Status MarkReported(const Folders& folders, const Peer& peer, const std::string& transfer) {
  // An empty file, made or touched: its time is the mark. Not synced: one
  // lost costs a report more, and a sync each would cost a run reporting
  // many files seconds.
  const std::string path = JoinPath(transferFolder(folders, peer, transfer), kReported);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  const bool touched = ::futimens(fd, nullptr) == 0;
  const int err = errno;
  ::close(fd);
  if (!touched) return Fail(PathError("touch", path, err));
  return {};
}

size_t ExpireIncomingFiles(const Folders& folders, const Peer& peer, std::time_t before) {
  size_t removed = 0;
  const std::string base = contactFolder(folders, peer);
  for (const auto& transfer : transfersOf(base)) {
    const std::string folder = transferFolder(folders, peer, transfer);
    Listing l = listFolder(folder, true);
    if (l.done) continue;  // a stored copy
    // Whole but not marked (a run stopped before marking it, or the mark
    // failed): a stored row may name it as its file's copy.
    if (!l.damaged && stateOf(l).complete) continue;
    std::time_t last = l.marked;
    for (const auto& [i, p] : l.parts) last = std::max(last, p.mtime);
    if (last >= before) continue;
    if (auto gone = removeFolder(folder); gone) ++removed;
    else ClientLogger().Warn("ExpireIncomingFiles", {ErrorField(gone.error()), {"peer", peer.Uid}});
  }
  return removed;
}

Status RemoveIncomingFiles(const Folders& folders, const Peer& peer) {
  const std::string base = contactFolder(folders, peer);
  for (const auto& transfer : transfersOf(base))
    if (auto gone = removeFolder(transferFolder(folders, peer, transfer)); !gone) return gone;
  if (::rmdir(base.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", base, errno));
  return {};
}

}  // namespace vesk::client
