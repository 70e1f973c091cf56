// Files sent in chunks: the chunker on the sending side, and on the receiving
// side the sealed chunks kept as they come, the file put together and checked
// once all are in, and what is still missing.
#include "lib/client/filechunks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include "client/msgdb_testutil.h"
#include "lib/client/filechunker.h"
#include "lib/client/peermessages.h"
#include "lib/util/encoding.h"
#include "lib/util/random.h"
#include "lib/util/sha.h"

namespace vesk::client {
namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "the contact's database password";
// Small, so that a file of a few kilobytes already needs several chunks.
constexpr int64_t kChunk = 1024;
constexpr size_t kSize = 2500;  // three chunks: 1024, 1024, 452

// Octets that do not repeat at the chunk size, so chunks in the wrong place
// do not give the same file.
std::string Content(size_t size, uint32_t seed = 1) {
  std::string s(size, '\0');
  // Unsigned arithmetic wraps by definition, so a seed gives the same octets on each run and
  // platform.
  uint32_t x = seed * 2654435761u + 12345u;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // The top octet is taken because the low one of such a generator repeats every 256 steps at
    // most. As 1024 is a multiple of 256, chunks made from low octets would be equal, and swapped
    // chunks would go unnoticed.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A file that cannot be opened gives an empty string, not an error, so callers that need it to
// exist must check that themselves.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A folder that does not exist gives an empty list, since the error goes to `ec`. The names are
// sorted because a directory is read in no fixed order, and two listings are compared below.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ChunkedFiles : public ::testing::Test {
 protected:
  // The Uid names the contact's folders, so a fresh one starts with no chunks kept.
  ChunkedFiles() { peer_.Uid = NewUuid(); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_.str() + "/" + name;
    // The stream is a temporary, closed at the end of this statement, so the content has been
    // written out before the path is handed on.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The chunk messages of a file of `content`, each one a fresh transfer.
  std::vector<vesklib::UserMessage> Send(const std::string& name, const std::string& content) {
    auto msgs = BuildSingleFileMessage(peer_, Write(name, content), kChunk);
    EXPECT_TRUE(msgs) << msgs.error().text();
    return msgs ? *msgs : std::vector<vesklib::UserMessage>{};
  }

  void KeepAll(const std::vector<vesklib::UserMessage>& chunks) {
    for (const auto& c : chunks) {
      auto st = KeepChunk(folders_, peer_, c, kPassword);
      // ASSERT_TRUE leaves just this helper. The calling test runs on after a failure here, though
      // it is marked as failed.
      ASSERT_TRUE(st) << st.error().text();
    }
  }

  // Spells out where KeepChunk is expected to put the sealed chunks. Tests reach in here to
  // inspect or damage them, so a change of layout has to be followed here.
  std::string ChunkFolder(const std::string& transfer) const {
    return folders_.root + "/chunks/" + peer_.Uid + "/" + transfer;
  }

  // Declared before folders_, whose initialiser reads it: members are set up in the order of their
  // declaration. The identity lies one level below the scratch folder, so a file that escapes
  // upwards still lands where a test can look.
  testutil::ScratchDir dir_{"filechunks"};
  Folders folders_{dir_.str() + "/identity"};
  Peer peer_;
};

TEST_F(ChunkedFiles, ChunkerCarriesTheTransferTheCountAndTheDigestOfTheWholeFile) {
  const std::string content = Content(kSize);
  auto chunker = FileChunker::Open(peer_, Write("report.pdf", content), kChunk);
  ASSERT_TRUE(chunker) << chunker.error().text();
  EXPECT_EQ(chunker->Size(), kSize);
  EXPECT_EQ(chunker->Count(), 3u);
  EXPECT_EQ(chunker->Name(), "report.pdf");
  const std::string transfer = chunker->Transfer();
  // The length of a UUID as text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(transfer.size(), 36u);

  const std::vector<size_t> lengths{1024, 1024, 452};
  std::string whole;
  for (uint32_t i = 0; i < lengths.size(); ++i) {
    SCOPED_TRACE(i);
    // Next has three outcomes: an error, a chunk, or an empty optional at the end of the file.
    // Hence the two checks before `**next`.
    auto next = chunker->Next();
    ASSERT_TRUE(next) << next.error().text();
    ASSERT_TRUE(next->has_value());
    const vesklib::UserMessage& m = **next;
    EXPECT_TRUE(IsTransferChunk(m));
    ASSERT_EQ(m.files_size(), 1);
    const vesklib::File& f = m.files(0);
    EXPECT_EQ(f.transfer(), transfer);
    EXPECT_EQ(f.chunks(), 3u);
    EXPECT_EQ(f.chunk(), i);
    EXPECT_EQ(f.size(), kSize);
    EXPECT_EQ(f.filename(), "report.pdf");
    EXPECT_EQ(f.data().size(), lengths[i]);
    whole += f.data();
    // Only the first has a status, and its uuid is the transfer, so the
    // receiver's record of the file and the sender's match.
    EXPECT_EQ(m.has_status(), i == 0);
    if (i == 0) {
      EXPECT_EQ(m.status().uuid(), transfer);
    }
    // The digest covers all 2500 octets, so it comes with the last chunk, when the whole file has
    // been read. The earlier chunks leave the field empty.
    if (i + 1 == lengths.size()) {
      EXPECT_EQ(ToBytes(f.sha256()), Sha256(content));
    } else {
      EXPECT_TRUE(f.sha256().empty());
    }
  }
  EXPECT_EQ(whole, content);
  // Asked twice, because reaching the end must be a lasting state and not turn into an error or a
  // new round on the next call.
  for (int again = 0; again < 2; ++again) {
    auto end = chunker->Next();
    ASSERT_TRUE(end) << end.error().text();
    EXPECT_FALSE(end->has_value());
  }
}

// A file that changes length under the chunker never gives a last chunk,
// whose digest would vouch for octets of neither version.
TEST_F(ChunkedFiles, ChunkerFailsOnAFileThatChangesLengthWhileRead) {
  // The changes fall at different places. 2000 cuts into chunk 1, which covers 1024 to 2047; 2048
  // leaves that chunk whole and takes all of chunk 2; 2499 leaves 451 of the last 452 octets. The
  // added octet is the hard one: the three announced chunks can still be read in full, so a short
  // read cannot reveal it.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"shorter, inside a chunk", [](const std::string& p) { fs::resize_file(p, 2000); }},
      {"shorter, at a chunk boundary", [](const std::string& p) { fs::resize_file(p, 2048); }},
      {"shorter, inside the last chunk", [](const std::string& p) { fs::resize_file(p, 2499); }},
      {"longer", [](const std::string& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference is the index of the case, which gives each case a file of its own.
    const std::string path = Write(std::string("changing-") + std::to_string(&c - cases) + ".bin", Content(kSize));
    auto chunker = FileChunker::Open(peer_, path, kChunk);
    ASSERT_TRUE(chunker) << chunker.error().text();
    // One chunk is taken before the change, so the chunker has already announced a size and a
    // count that the file then no longer fits.
    auto first = chunker->Next();
    ASSERT_TRUE(first && first->has_value());
    c.change(path);
    std::optional<Error> failed;
    // The error may come at chunk 1 or only at chunk 2, depending on the case, so a sound chunk 1
    // is accepted as long as it carries no digest.
    for (int i = 1; i < 3 && !failed; ++i) {
      auto next = chunker->Next();
      if (!next) {
        failed = next.error();
      } else {
        ASSERT_TRUE(next->has_value());
        EXPECT_TRUE((*next)->files(0).sha256().empty()) << "a last chunk was given out";
      }
    }
    ASSERT_TRUE(failed) << "the change went unnoticed";
    // The user may be sending several files, so the error must say which one failed.
    EXPECT_NE(failed->text().find(path), std::string::npos) << failed->text();
  }

  // BuildSingleFileMessage returns nothing of such a file either.
  const std::string path = Write("shrinks.bin", Content(kSize));
  auto chunker = FileChunker::Open(peer_, path, kChunk);
  ASSERT_TRUE(chunker);
  // Cut before anything is read. The first chunk needs 1024 octets and finds 100, so the very
  // first Next must fail.
  fs::resize_file(path, 100);
  EXPECT_FALSE(chunker->Next());
}

// Chunks come in any order, possibly twice; the file is complete only once
// the last distinct chunk is in, and comes out as it was sent.
TEST_F(ChunkedFiles, KeptChunksMakeTheFileInAnyOrder) {
  // Each order brings its last new chunk in the final step. With 2, 0, 2, 1 the count kept runs 1,
  // 2, 2, 3 and the octets 452, 1476, 1476, 2500: the repeat adds nothing.
  struct Case {
    const char* name;
    std::vector<int> order;
  } cases[] = {
      {"in order", {0, 1, 2}},
      {"reversed", {2, 1, 0}},
      {"a repeat in the middle", {2, 0, 2, 1}},
  };
  const std::vector<uint64_t> lengths{1024, 1024, 452};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A different seed for each case, so that octets left from an earlier one could not pass for
    // this file.
    const uint32_t seed = static_cast<uint32_t>(&c - cases) + 1;
    const std::string content = Content(kSize, seed);
    auto chunks = Send("holiday.bin", content);
    ASSERT_EQ(chunks.size(), 3u);
    const std::string transfer = chunks[0].files(0).transfer();

    std::vector<bool> seen(3, false);
    for (size_t step = 0; step < c.order.size(); ++step) {
      const int i = c.order[step];
      seen[i] = true;
      auto st = KeepChunk(folders_, peer_, chunks[i], kPassword);
      ASSERT_TRUE(st) << st.error().text();
      const bool last = step + 1 == c.order.size();
      // What KeepChunk should report, worked out from the distinct chunks seen so far and not from
      // the number of calls.
      uint64_t have = 0;
      uint32_t kept = 0;
      for (int k = 0; k < 3; ++k)
        if (seen[k]) have += lengths[k], ++kept;
      EXPECT_EQ(st->transfer, transfer);
      EXPECT_EQ(st->name, "holiday.bin");
      EXPECT_EQ(st->size, kSize);
      EXPECT_EQ(st->chunks, 3u);
      EXPECT_EQ(st->kept, kept) << "step " << step;
      EXPECT_EQ(st->have, have) << "step " << step;
      EXPECT_EQ(st->complete, last) << "step " << step;
      // `complete` says that the chunks are all there, `done` that the file has been put together.
      // The latter stays false until MarkAssembled.
      EXPECT_FALSE(st->done);
    }
    for (const auto& name : Entries(ChunkFolder(transfer))) {
      struct stat sb {};
      ASSERT_EQ(::stat((ChunkFolder(transfer) + "/" + name).c_str(), &sb), 0);
      // The mask drops the file type bits and leaves the permissions, which must let the owner
      // read and write and nobody else.
      EXPECT_EQ(sb.st_mode & 0777, 0600u) << name;
      // Sealed: the plain octets are not in the kept chunk.
      EXPECT_EQ(Slurp(ChunkFolder(transfer) + "/" + name).find(content.substr(0, 64)), std::string::npos);
    }

    auto whole = AssembleFile(folders_, peer_, transfer, kPassword);
    ASSERT_TRUE(whole) << whole.error().text();
    // The transfer stands in front of the name, so two files sent under the same name do not
    // overwrite each other.
    EXPECT_EQ(whole->plainCopy, folders_.files + "/" + peer_.Uid + "/" + transfer + "_holiday.bin");
    // Compared inside EXPECT_TRUE, so that a failure prints the message and not 2500 octets of
    // binary data.
    EXPECT_TRUE(Slurp(whole->plainCopy) == content) << "the plain copy differs from the file sent";
    struct stat sb {};
    ASSERT_EQ(::stat(whole->plainCopy.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // The sealed copy is the folder of chunks itself; no second sealed file is made of the whole.
    EXPECT_EQ(whole->sealedCopy, ChunkFolder(transfer));
    EXPECT_EQ(whole->first.status().uuid(), transfer);
    ASSERT_EQ(whole->first.files_size(), 1);
    EXPECT_EQ(whole->first.files(0).chunk(), 0u);
    EXPECT_EQ(whole->first.files(0).filename(), "holiday.bin");
    EXPECT_EQ(whole->first.files(0).size(), kSize);
    // `first` describes the file, with its status, name and size, but without octets. Those are in
    // the plain copy.
    EXPECT_TRUE(whole->first.files(0).data().empty());

    // Once put together, a chunk coming again is a repeat: nothing is kept.
    ASSERT_TRUE(MarkAssembled(folders_, peer_, transfer));
    const auto keptBefore = Entries(ChunkFolder(transfer));
    // With the plain copy gone, the last check of this round can tell whether the repeated chunk
    // caused the file to be put together again.
    fs::remove(whole->plainCopy);
    auto again = KeepChunk(folders_, peer_, chunks[1], kPassword);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->done);
    EXPECT_FALSE(again->complete);
    EXPECT_EQ(Entries(ChunkFolder(transfer)), keptBefore);
    EXPECT_FALSE(fs::exists(whole->plainCopy));
  }
  // The three transfers, one for each case, were marked as assembled, so none is left to list.
  EXPECT_TRUE(IncompleteFiles(folders_, peer_, kPassword).empty());
}

// Whatever name the sender gives, the plain copy lands in the contact's
// folder under "files".
TEST_F(ChunkedFiles, PlainCopyStaysInTheFilesFolder) {
  for (const char* name : {"../../../escape.txt", "..", "/etc/passwd", ".hidden", "trailing/"}) {
    SCOPED_TRACE(name);
    auto chunks = Send("innocent.txt", Content(kSize));
    // Set on each chunk, so that the chunks agree with each other and the odd name is the one
    // thing being tested.
    for (auto& c : chunks) c.mutable_files(0)->set_filename(name);
    KeepAll(chunks);
    const std::string transfer = chunks[0].files(0).transfer();
    auto whole = AssembleFile(folders_, peer_, transfer, kPassword);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(fs::path(whole->plainCopy).parent_path(), fs::path(folders_.files) / peer_.Uid);
    // The prefix also keeps the final name from being empty, "..", or hidden, whatever remains of
    // the name sent.
    EXPECT_TRUE(fs::path(whole->plainCopy).filename().string().starts_with(transfer + "_")) << whole->plainCopy;
    EXPECT_TRUE(fs::is_regular_file(whole->plainCopy));
  }
  // Three steps up from a chunk folder, chunks/uid/transfer, is the identity's root. That place
  // and the folder above it are where the first name could have put a file.
  EXPECT_FALSE(fs::exists(dir_.str() + "/escape.txt"));
  EXPECT_FALSE(fs::exists(folders_.root + "/escape.txt"));
}

// Each way a transfer can be damaged fails with kDamaged and leaves no plain
// copy. Several cases pass every check but one, so each check is needed.
TEST_F(ChunkedFiles, DamagedTransfersLeaveNoPlainCopy) {
  // beforeKeep alters messages that KeepChunk then seals properly, so unsealing finds nothing
  // wrong and the contents must give the damage away. afterKeep alters the files on disk, behind
  // the back of KeepChunk. A null function leaves that stage alone.
  struct Case {
    const char* name;
    // Changes the chunks before they are kept.
    std::function<void(std::vector<vesklib::UserMessage>&)> beforeKeep;
    // Changes the kept chunks on disk (the folder, the transfer).
    std::function<void(const std::string&, const std::string&)> afterKeep;
    const char* password = kPassword;
  } cases[] = {
      {"the last chunk's digest altered",
       [](auto& chunks) {
         std::string d = chunks[2].files(0).sha256();
         // One bit changes and the length does not, so a check on the digest's length would let it
         // through.
         d[5] ^= 0x01;
         chunks[2].mutable_files(0)->set_sha256(d);
       },
       nullptr},
      {"no chunk names the file's digest",
       [](auto& chunks) { chunks[2].mutable_files(0)->clear_sha256(); },
       nullptr},
      {"the chunks tell files of two sizes",
       [](auto& chunks) { chunks[1].mutable_files(0)->set_size(kSize - 1); },
       nullptr},
      {"the size announced is not what the chunks hold",
       [](auto& chunks) {
         // The chunks agree on 2501 octets while they hold 2500. Comparing them with each other
         // finds nothing; their sum has to be compared with the size announced.
         for (auto& c : chunks) c.mutable_files(0)->set_size(kSize + 1);
       },
       nullptr},
      {"a sealed chunk's octets flipped", nullptr,
       [](const std::string& folder, const std::string&) {
         // The name of a kept chunk is its index, its length, the size of the file and the number
         // of chunks: here chunk 1 of 3, with 1024 of 2500 octets.
         const std::string path = folder + "/1-1024-2500-3";
         std::string sealed = Slurp(path);
         // Slurp gives an empty string for a missing file, so this also proves that the chunk is
         // there under the expected name before it is changed.
         ASSERT_GT(sealed.size(), 600u);
         sealed[sealed.size() / 2] ^= 0x40;
         std::ofstream(path, std::ios::binary | std::ios::trunc) << sealed;
       }},
      {"chunks 0 and 1 swapped", nullptr,
       [](const std::string& folder, const std::string&) {
         // Goes by way of a third name, because rename replaces an existing target and one chunk
         // would be lost. Both chunks hold 1024 octets, so after the swap the names, lengths and
         // total still add up.
         fs::rename(folder + "/0-1024-2500-3", folder + "/tmp");
         fs::rename(folder + "/1-1024-2500-3", folder + "/0-1024-2500-3");
         fs::rename(folder + "/tmp", folder + "/1-1024-2500-3");
       }},
      {"a chunk renamed to claim another length", nullptr,
       [](const std::string& folder, const std::string&) {
         // The lengths in the names now add up to 2499, and the name no longer fits the 452 octets
         // inside.
         fs::rename(folder + "/2-452-2500-3", folder + "/2-451-2500-3");
       }},
      {"a chunk renamed to claim another index", nullptr,
       [](const std::string& folder, const std::string&) {
         // Of three chunks the valid indices are 0 to 2. Index 3 is out of range, and chunk 1 is
         // now missing.
         fs::rename(folder + "/1-1024-2500-3", folder + "/3-1024-2500-3");
       }},
      {"a chunk of another transfer of the same file", nullptr,
       [](const std::string& folder, const std::string&) {
         // Same octets and same name: only the transfer inside tells.
         fs::path other;
         // Looks beside this transfer's folder for the sound one that the loop below keeps first
         // for the same contact.
         for (const auto& e : fs::directory_iterator(fs::path(folder).parent_path()))
           if (e.path() != fs::path(folder) && fs::exists(e.path() / "1-1024-2500-3")) other = e.path();
         ASSERT_FALSE(other.empty());
         fs::copy_file(other / "1-1024-2500-3", fs::path(folder) / "1-1024-2500-3",
                       fs::copy_options::overwrite_existing);
       }},
      {"a wrong password", nullptr, nullptr, "not the password"},
  };
  const std::string content = Content(kSize, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh contact each time, so that its chunks are the only ones there
    // but for a sound transfer of the same file beside them.
    peer_.Uid = NewUuid();
    // Goes in before the transfer under test and gives the case of the foreign chunk something to
    // borrow. It also shows that a good neighbour does not help a damaged transfer through.
    KeepAll(Send("same.bin", content));

    auto chunks = Send("same.bin", content);
    ASSERT_EQ(chunks.size(), 3u);
    if (c.beforeKeep) c.beforeKeep(chunks);
    KeepAll(chunks);
    const std::string transfer = chunks[0].files(0).transfer();
    if (c.afterKeep) c.afterKeep(ChunkFolder(transfer), transfer);
    // Cleared just before the call, so whatever is found there afterwards was left by
    // AssembleFile.
    fs::remove_all(folders_.files);

    auto whole = AssembleFile(folders_, peer_, transfer, c.password);
    ASSERT_FALSE(whole) << "put together: " << whole->plainCopy;
    EXPECT_EQ(whole.error().kind(), ErrorKind::kDamaged) << whole.error().text();
    // Entries gives the same empty list for an empty folder and for one never made, so either is
    // accepted. The next line looks one level up, for a partial file left beside the contact's
    // folder.
    EXPECT_EQ(Entries(PlainCopyFolder(folders_, peer_)), std::vector<std::string>{});
    for (const auto& name : Entries(folders_.files)) EXPECT_EQ(name, peer_.Uid);
  }
}

// What IncompleteFiles lists: transfers with chunks missing, oldest first,
// not one complete or put together, not another contact's.
TEST_F(ChunkedFiles, IncompleteFilesListsTransfersWithChunksMissing) {
  // Keeps just the chunks at the given indices, in that order, and returns the transfer they
  // belong to.
  auto keep = [&](const std::vector<vesklib::UserMessage>& chunks, std::vector<int> which) {
    for (int i : which) EXPECT_TRUE(KeepChunk(folders_, peer_, chunks[i], kPassword));
    return chunks[0].files(0).transfer();
  };
  auto age = [&](const std::string& transfer, std::time_t when) {
    for (const auto& name : Entries(ChunkFolder(transfer))) {
      // Sets the access and the modification time of each kept chunk. The listing reports the age
      // of a transfer from its files, so this stands in for waiting.
      const timespec times[2] = {{when, 0}, {when, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (ChunkFolder(transfer) + "/" + name).c_str(), times, 0), 0);
    }
  };
  const std::time_t now = std::time(nullptr);
  // Kept before the older one on purpose: the order expected below then has to come from the file
  // times and not from the order of keeping.
  const std::string newer = keep(Send("newer.bin", Content(kSize, 1)), {0, 2});
  const std::string older = keep(Send("older.bin", Content(kSize, 2)), {1});
  age(newer, now - 100);
  age(older, now - 5000);
  keep(Send("complete.bin", Content(kSize, 3)), {2, 0, 1});
  const std::string done = keep(Send("done.bin", Content(kSize, 4)), {0});
  // Only chunk 0 of this transfer is there, yet it must not be listed: the mark decides, not the
  // number of chunks.
  ASSERT_TRUE(MarkAssembled(folders_, peer_, done));

  auto list = IncompleteFiles(folders_, peer_, kPassword);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].transfer, older);
  EXPECT_EQ(list[0].name, "older.bin");
  EXPECT_EQ(list[0].size, kSize);
  EXPECT_EQ(list[0].have, 1024u);
  EXPECT_EQ(list[0].chunks, 3u);
  EXPECT_EQ(list[0].missing, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(list[0].missingCount, 2u);
  EXPECT_EQ(list[0].last, now - 5000);
  EXPECT_EQ(list[1].transfer, newer);
  EXPECT_EQ(list[1].name, "newer.bin");
  // Chunks 0 and 2 are in, so 1476 octets, the last chunk counted at its real length and not at
  // 1024.
  EXPECT_EQ(list[1].have, 1024u + 452u);
  EXPECT_EQ(list[1].missing, (std::vector<uint32_t>{1}));
  EXPECT_EQ(list[1].last, now - 100);

  // The names alone tell where a file stands; without the password only the
  // name is unknown.
  auto blind = IncompleteFiles(folders_, peer_, "not the password");
  ASSERT_EQ(blind.size(), 2u);
  // A wrong password must not hide a transfer or change its place in the list, since order, sizes
  // and gaps can be had without opening a chunk.
  EXPECT_EQ(blind[0].transfer, older);
  EXPECT_EQ(blind[0].name, "");
  EXPECT_EQ(blind[0].missing, (std::vector<uint32_t>{0, 2}));

  // Only files quiet since a time, and only the first ones named: naming
  // costs a key derivation each.
  auto quiet = IncompleteFiles(folders_, peer_, kPassword, {.lastBefore = now - 1000, .named = 0});
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].transfer, older);
  EXPECT_EQ(quiet[0].name, "");
  // The allowance is spent in the order of the list, so the oldest transfer gets its name and the
  // newer one an empty string.
  auto firstNamed = IncompleteFiles(folders_, peer_, kPassword, {.named = 1});
  ASSERT_EQ(firstNamed.size(), 2u);
  EXPECT_EQ(firstNamed[0].name, "older.bin");
  EXPECT_EQ(firstNamed[1].name, "");

  Peer other;
  other.Uid = NewUuid();
  EXPECT_TRUE(IncompleteFiles(folders_, other, kPassword).empty());
}

// A peer may claim as many chunks as a transfer can have: the listing
// counts the missing ones and keeps only the first few.
TEST_F(ChunkedFiles, IncompleteFileOfAMillionChunksListsAFewMissing) {
  // The middle chunk is used because it has the full length of 1024 octets, so a file made of such
  // chunks is believable.
  vesklib::UserMessage chunk = Send("vast.bin", Content(kSize))[1];
  // The size is raised along with the count. Left at 2500, it would be smaller than the number of
  // chunks, and the message would no longer be a transfer chunk at all.
  chunk.mutable_files(0)->set_size(uint64_t{kMaxTransferChunks} * chunk.files(0).data().size());
  chunk.mutable_files(0)->set_chunks(kMaxTransferChunks);
  ASSERT_TRUE(IsTransferChunk(chunk));
  ASSERT_TRUE(KeepChunk(folders_, peer_, chunk, kPassword));
  auto list = IncompleteFiles(folders_, peer_, kPassword);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "vast.bin");
  EXPECT_EQ(list[0].missingCount, kMaxTransferChunks - 1);
  // Ten indices are listed, without 1, which was kept. missingCount above still gives the true
  // total, so the length of this list must not be taken for it.
  EXPECT_EQ(list[0].missing, (std::vector<uint32_t>{0, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(ChunkedFiles, OnlyWellFormedChunksAreTransferChunks) {
  auto chunks = Send("a.bin", Content(kSize));
  ASSERT_EQ(chunks.size(), 3u);
  // The untouched chunks must pass first. Otherwise the refusals below would prove nothing about
  // the field that was spoiled.
  for (const auto& c : chunks) EXPECT_TRUE(IsTransferChunk(c)) << c.files(0).chunk();

  struct Case {
    const char* name;
    // Each change breaks one rule of a well-formed chunk. The transfer becomes a folder name, so a
    // value of the right length is not enough; it must not be able to form a path.
    std::function<void(vesklib::UserMessage&)> spoil;
  } cases[] = {
      {"no transfer", [](auto& m) { m.mutable_files(0)->clear_transfer(); }},
      {"a transfer that is a path", [](auto& m) { m.mutable_files(0)->set_transfer("../x"); }},
      {"a transfer of UUID length that is a path",
       [](auto& m) { m.mutable_files(0)->set_transfer("../../../../../../../../../../../etc"); }},
      {"one chunk", [](auto& m) { m.mutable_files(0)->set_chunks(1); }},
      {"no count", [](auto& m) { m.mutable_files(0)->set_chunks(0); }},
      {"index equal to the count", [](auto& m) { m.mutable_files(0)->set_chunk(3); }},
      {"data longer than the file", [](auto& m) { m.mutable_files(0)->set_size(1000); }},
      {"more chunks than octets", [](auto& m) { m.mutable_files(0)->set_chunks(static_cast<uint32_t>(kSize) + 1); }},
      {"more than a million chunks",
       [](auto& m) {
         // 2^40 octets leave plenty of room for the count, so the rule against more chunks than
         // octets does not apply. The count of 1,048,577, one over 2^20, must be refused by the
         // limit alone.
         m.mutable_files(0)->set_size(uint64_t{1} << 40);
         m.mutable_files(0)->set_chunks((1u << 20) + 1);
       }},
      {"two files", [](auto& m) { *m.add_files() = m.files(0); }},
      {"no file", [](auto& m) { m.clear_files(); }},
  };
  for (const auto& c : cases) {
    // A new copy for each case, so that one change does not carry over and hide whether the next
    // is noticed.
    vesklib::UserMessage m = chunks[1];
    c.spoil(m);
    EXPECT_FALSE(IsTransferChunk(m)) << c.name;
  }
}

TEST(FileMessageText, PicturesByExtensionOthersAsFiles) {
  // The text keeps the last part of the path and drops the folders. The extension is matched as
  // written, so "PHOTO.JPG" goes as a file; "png" has no extension at all, and in "x.png.txt" the
  // last one counts.
  struct Case {
    const char* path;
    const char* text;
  } cases[] = {
      {"/home/me/photo.jpg", "image://photo.jpg"},
      {"shot.jpeg", "image://shot.jpeg"},
      {"a/b/c.png", "image://c.png"},
      {"anim.gif", "image://anim.gif"},
      {"PHOTO.JPG", "file://PHOTO.JPG"},
      {"notes.txt", "file://notes.txt"},
      {"png", "file://png"},
      {"x.png.txt", "file://x.png.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileMessageText(c.path), c.text) << c.path;
}

}  // namespace
}  // namespace vesk::client
