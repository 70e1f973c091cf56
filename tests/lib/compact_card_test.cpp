// compact forms, exchange files and their kinds, packets, server
// cards and file attachments.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "lib/buffersplit.h"
#include "lib/compact.h"
#include "lib/contactcard.h"
#include "lib/exchangefile.h"
#include "lib/gzip.h"
#include "lib/invitationinitpayload.h"
#include "lib/message.h"
#include "lib/schema.h"
#include "lib/servercard.h"
#include "lib/util/files.h"
#include "lib/util/random.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder for one test and removes it with its content when the scope ends, also when
// an ASSERT returns early. Paths come out of operator/ as plain strings, ready for shell commands.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable buffer. It returns a pointer
    // into that buffer, which path_ copies before tmpl goes away.
    std::string tmpl = (fs::temp_directory_path() / "vesk-compact-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The overload with an error code reports a failed removal without throwing, which in a
    // destructor would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a shell command; its standard output, or nullopt when it failed.
std::optional<std::string> RunShell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the status of the shell, and for a pipeline that is the status of its last
  // command. In `gunzip | protoc` a failure of gunzip alone is therefore not seen here.
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky. A
// failed stat fails the test but does not stop it; st is zeroed, so the result is then 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every call builds the same record, so a test can compare the output of two separate calls. The
// three fields added for a confirmation are the only difference between the two forms.
vesklib::ContactCard Card(bool confirmation) {
  vesklib::ContactCard c;
  c.set_name("Bob");
  c.set_contact_public_key("Y29udGFjdA==");
  c.set_encryption_public_key("ZW5jcnlwdGlvbg==");
  c.set_lookup_public_key("bG9va3Vw");
  c.set_invitation_id("6f1c3a52-2b9e-4d7a-8e0f-3c5d7b9a1e24");
  c.set_invitation_message("I'm your friend !");
  AddUrls(c, {"http://127.0.0.1:9000", "vesk://example"});
  if (confirmation) {
    c.set_symetric_key("c3ltbWV0cmlja2V5c3ltbWV0cmlja2V5c3ltbWV0cmk=");
    c.set_dr_root_key("cm9vdGtleXJvb3RrZXlyb290a2V5cm9vdGtleXJvb3Q=");
    c.set_dr_public_key("ZHJwdWI=");
  }
  return c;
}

// The uuid has 36 characters with four dashes, the shape by which the Kinds test expects an
// invitation to be recognised.
vesklib::InvitationInitPayload Payload() {
  vesklib::InvitationInitPayload p;
  p.set_uuid("6f1c3a52-2b9e-4d7a-8e0f-3c5d7b9a1e24");
  p.set_name("Alice");
  p.set_public_key("dGVtcG9yYXJ5");
  p.set_invitation_message("I'm your friend !");
  return p;
}

// Kept as Bytes so that tests can cut it short or append a broken body to it.
const Bytes kHeader(kGzipHeader, kGzipHeader + 10);

TEST(CompactForm, ExactGzipHeader) {
  auto c = Compress(Card(false));
  ASSERT_TRUE(c);
  // Ten octets of header and eight of trailer are the least a gzip stream can have. The check also
  // keeps the slice below from reading past the end.
  ASSERT_GE(c->size(), 18u);
  // The octets are written out here instead of using kHeader, so a change made to the constant and
  // the writer together still fails.
  EXPECT_EQ(Bytes(c->begin(), c->begin() + 10), Bytes({0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFF}));
  auto p = Compress(Payload());
  ASSERT_TRUE(p);
  EXPECT_EQ(Bytes(p->begin(), p->begin() + 10), kHeader);
  // An empty card encodes to zero octets and must still give a complete header.
  auto e = Compress(vesklib::ContactCard{});
  ASSERT_TRUE(e);
  EXPECT_EQ(Bytes(e->begin(), e->begin() + 10), kHeader);
}

TEST(CompactForm, RoundTripsWithUnknownFields) {
  auto enc = Encode(Card(true));
  ASSERT_TRUE(enc);
  // Unknown fields are encoded after the known ones, in the order they were read. Only when they
  // are appended at the end can the final octets equal these.
  enc->insert(enc->end(), {0xA2, 0x06, 0x03, 'x', 'y', 'z', 0x98, 0x06, 0x07});
  vesklib::ContactCard with_unknown;
  ASSERT_TRUE(Decode(*enc, with_unknown));

  auto compact = Compress(with_unknown);
  ASSERT_TRUE(compact);
  auto back = NewContactCardFromCompressed(*compact);
  ASSERT_TRUE(back);
  EXPECT_EQ(*Encode(*back), *enc);

  vesklib::InvitationInitPayload p = Payload();
  Bytes penc = *Encode(p);
  penc.insert(penc.end(), {0x2A, 0x01, 'q'});  // field 5, unknown to the payload
  // p already holds the same values. Its fields are single strings, so decoding over them leaves
  // one of each and adds just the unknown field.
  ASSERT_TRUE(Decode(penc, p));
  auto pc = Compress(p);
  ASSERT_TRUE(pc);
  auto pback = NewInvitationInitPayloadFromCompressed(*pc);
  ASSERT_TRUE(pback);
  EXPECT_EQ(*Encode(*pback), penc);
  EXPECT_EQ(pback->name(), "Alice");
}

TEST(CompactForm, SerializeIsTheEncoding) {
  EXPECT_EQ(*Serialize(Card(true)), *Encode(Card(true)));
  EXPECT_EQ(*Serialize(Payload()), *Encode(Payload()));
  auto c = Card(false);
  // The octet 0xFF occurs in no valid UTF-8 text, so the record cannot be encoded, and Compress
  // has to pass that error on.
  c.set_name("\xFF");
  ASSERT_FALSE(Serialize(c));
  auto comp = Compress(c);
  ASSERT_FALSE(comp);
  EXPECT_EQ(comp.error().text(), "proto: field vesklib.ContactCard.name contains invalid UTF-8");
}

// Both readers run over one table with one expected text per row: a fault in the gzip framing must
// read the same whichever record was wanted.
TEST(CompactForm, ReaderErrors) {
  struct Case {
    const char* what;
    Bytes input;
    const char* error;
  } cases[] = {
      {"empty", {}, "EOF"},
      {"not gzip", ToBytes("not a gzip stream at all"), "gzip: invalid header"},
      {"short header", Bytes(kHeader.begin(), kHeader.begin() + 5), "unexpected EOF"},
      {"header only", kHeader, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = NewContactCardFromCompressed(c.input);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
    auto p = NewInvitationInitPayloadFromCompressed(c.input);
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error().text(), c.error) << c.what;
  }
  Bytes good = *Compress(Card(false));
  // Three octets less leave five of the eight in the trailer, so the compressed data is whole and
  // only the trailer breaks off.
  Bytes cut(good.begin(), good.end() - 3);
  EXPECT_EQ(NewContactCardFromCompressed(cut).error().text(), "unexpected EOF");
  Bytes badcrc = good;
  // The trailer is four octets of CRC followed by four of length. Size minus 8 is the first octet
  // of the CRC; the last octet, changed further down, belongs to the length. Both mismatches give
  // the same message.
  badcrc[badcrc.size() - 8] ^= 0x01;
  EXPECT_EQ(NewContactCardFromCompressed(badcrc).error().text(), "gzip: invalid checksum");
  Bytes badlen = good;
  badlen[badlen.size() - 1] ^= 0x01;
  EXPECT_EQ(NewContactCardFromCompressed(badlen).error().text(), "gzip: invalid checksum");
  Bytes corrupt = kHeader;
  // The three lowest bits of the first octet are set, which announces a final block of type 3, a
  // type deflate reserves. The octets after it make sure that the input does not simply run out
  // first.
  corrupt.insert(corrupt.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(NewContactCardFromCompressed(corrupt).error().text(), "flate: corrupt input");
  Bytes trailing = good;
  // Since members may follow one another, an octet after the trailer counts as the start of a next
  // member and cannot be ignored.
  trailing.push_back('x');
  EXPECT_FALSE(NewContactCardFromCompressed(trailing));

  // Well-formed gzip whose content is not a valid record fails in decoding.
  auto bad_utf8 = Gzip(Bytes({0x0A, 0x01, 0xFF}));
  ASSERT_TRUE(bad_utf8);
  EXPECT_EQ(NewContactCardFromCompressed(*bad_utf8).error().text(),
            "proto: field vesklib.ContactCard.name contains invalid UTF-8");
  // The same octets fail under another name: field 1 is name in a card and uuid in a payload.
  EXPECT_EQ(NewInvitationInitPayloadFromCompressed(*bad_utf8).error().text(),
            "proto: field vesklib.InvitationInitPayload.uuid contains invalid UTF-8");
  // The field announces nine octets and only one follows.
  auto garbage = Gzip(Bytes({0x0A, 0x09, 'x'}));
  EXPECT_EQ(NewContactCardFromCompressed(*garbage).error().text(), kErrProtoInvalidWire);
}

// Needs gunzip, gzip and protoc on the PATH; a tool that is absent fails the test, it does not
// skip it.
TEST(CompactForm, InteroperatesWithGzipAndProtoc) {
  TempDir dir;
  ASSERT_TRUE(WriteCompressed(Card(true), dir / "bob.vkiv"));
  // gunzip accepts our stream and gives the encoding back.
  auto raw = RunShell("gunzip -c < '" + (dir / "bob.vkiv") + "'");
  ASSERT_TRUE(raw) << "gunzip failed";
  EXPECT_EQ(ToBytes(*raw), *Encode(Card(true)));
  // protoc reads it against our schema.
  auto text = RunShell("gunzip -c < '" + (dir / "bob.vkiv") + "' | protoc --decode=vesklib.ContactCard -I '" +
                  std::string(VESK_SOURCE_DIR) + "/proto' '" + std::string(VESK_SOURCE_DIR) + "/proto/messages.proto'");
  ASSERT_TRUE(text) << "protoc --decode failed";
  EXPECT_NE(text->find("name: \"Bob\""), std::string::npos) << *text;
  EXPECT_NE(text->find("dr_root_key: \"cm9vdGtleXJvb3RrZXlyb290a2V5cm9vdGtleXJvb3Q=\""), std::string::npos) << *text;
  // protoc prints a nested record over several lines, so the line breaks and the indent are part
  // of the expected text.
  EXPECT_NE(text->find("pull_servers {\n  url: \"http://127.0.0.1:9000\"\n}"), std::string::npos) << *text;
  EXPECT_NE(text->find("invitation_id: \"6f1c3a52-2b9e-4d7a-8e0f-3c5d7b9a1e24\""), std::string::npos) << *text;

  // And the other way: a stream made by gzip -9 (with a file name and OS 3),
  // and two concatenated members, read back.
  ASSERT_TRUE(WriteFileAtomic(dir / "card.bin", *Encode(Card(false)), 0600));
  // gzip puts its result beside the input as card.bin.gz; -k keeps the input as well.
  ASSERT_TRUE(RunShell("gzip -9 -k '" + (dir / "card.bin") + "'"));
  auto gz = ReadFile(dir / "card.bin.gz");
  ASSERT_TRUE(gz);
  auto fromgzip = NewContactCardFromCompressed(*gz);
  ASSERT_TRUE(fromgzip) << fromgzip.error().text();
  EXPECT_EQ(fromgzip->name(), "Bob");
  Bytes first = *Gzip(ToBytes("ab")), second = *Gzip(ToBytes("cd"));
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(*Gunzip(first), ToBytes("abcd"));
}

TEST(CompactForm, GunzipRefusesHugeContent) {
  // A run of zeros shrinks to far fewer octets than the limit, so the refusal can only come from
  // counting the output. The limit itself is allowed: 1001 octets fail and 1000 pass.
  Bytes zeros(1001, 0);
  auto gz = Gzip(zeros);
  ASSERT_TRUE(gz);
  auto r = Gunzip(*gz, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "gzip: content too large");
  zeros.pop_back();
  auto ok = Gunzip(*Gzip(zeros), 1000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1000u);
  // Two members that together pass the limit.
  Bytes two = *Gzip(Bytes(600, 1)), second = *Gzip(Bytes(600, 2));
  two.insert(two.end(), second.begin(), second.end());
  // Each member of 600 octets fits by itself, so the count has to run on across members: 600 + 600
  // = 1200 is over 1000 and exactly at 1200.
  EXPECT_EQ(Gunzip(two, 1000).error().text(), "gzip: content too large");
  EXPECT_EQ(Gunzip(two, 1200)->size(), 1200u);
  EXPECT_GE(kGunzipMaxOutput, size_t{1} << 20);
}

TEST(ExchangeFile, WrittenWithMode0600Atomically) {
  TempDir dir;
  // The umask belongs to the whole process and is put back after the writes. With 022 a file
  // requested as 0666 would end up as 0644, so a mode of 0600 shows that the writer asks for it
  // itself.
  mode_t old = ::umask(022);
  ASSERT_TRUE(WriteCompressed(Payload(), dir / "alice.vkiv"));
  ASSERT_TRUE(WriteCompressed(Card(false), dir / "bob.vkiv"));
  ::umask(old);
  EXPECT_EQ(ModeOf(dir / "alice.vkiv"), 0600u);
  EXPECT_EQ(ModeOf(dir / "bob.vkiv"), 0600u);
  EXPECT_EQ(*ReadFile(dir / "alice.vkiv"), *Compress(Payload()));
  // An existing file is rewritten and keeps its permissions.
  ASSERT_EQ(::chmod((dir / "bob.vkiv").c_str(), 0640), 0);
  // 0640 differs from the 0600 of a new file, so it shows that the old mode is carried over. The
  // content also changes, from an answer to a confirmation, to prove that the file was really
  // rewritten.
  ASSERT_TRUE(WriteCompressed(Card(true), dir / "bob.vkiv"));
  EXPECT_EQ(ModeOf(dir / "bob.vkiv"), 0640u);
  EXPECT_EQ(*ReadFile(dir / "bob.vkiv"), *Compress(Card(true)));
  // No temporary file is left behind.
  size_t entries = 0;
  // Only alice.vkiv and bob.vkiv may be there; a leftover temporary file would make it three.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
  // A folder that does not exist is an error of the file system.
  auto st = WriteCompressed(Card(true), dir / "missing/x.vkiv");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("no such file or directory"), std::string::npos) << st.error().text();
  // ReadCompactFile gives the octets of a plain exchange file back.
  EXPECT_EQ(*ReadCompactFile(dir / "alice.vkiv"), *Compress(Payload()));
}

// No field states the kind, so it has to be told from the content. In the cases below, a first
// field shaped like a UUID without an invitation_id gives an invitation; otherwise dr_root_key
// separates a confirmation from an answer. What cannot be read is Unknown, not an error.
TEST(ExchangeFile, Kinds) {
  auto inv = ClassifyExchangeFile(*Compress(Payload()));
  EXPECT_EQ(inv.kind, ExchangeFileKind::Invitation);
  EXPECT_EQ(inv.payload.name(), "Alice");
  auto answer = ClassifyExchangeFile(*Compress(Card(false)));
  EXPECT_EQ(answer.kind, ExchangeFileKind::Answer);
  EXPECT_EQ(answer.card.name(), "Bob");
  auto confirm = ClassifyExchangeFile(*Compress(Card(true)));
  EXPECT_EQ(confirm.kind, ExchangeFileKind::Confirmation);
  EXPECT_EQ(ExchangeFileKindOf(ToBytes("garbage")), ExchangeFileKind::Unknown);
  // The gzip layer is intact here, but the record announces nine octets and ends.
  EXPECT_EQ(ExchangeFileKindOf(*Gzip(ToBytes("\x0A\x09"))), ExchangeFileKind::Unknown);
  EXPECT_EQ(ExchangeFileKindOf(*Gzip(Bytes({0x0A, 0x01, 0xFF}))), ExchangeFileKind::Unknown);
  // An empty record is an answer: it decodes as a card without dr_root_key.
  EXPECT_EQ(ExchangeFileKindOf(*Compress(vesklib::ContactCard{})), ExchangeFileKind::Answer);

  // A card named like a UUID passes the payload test, but its invitation_id
  // (which no invitation has) tells it apart; without one it reads as an
  // invitation.
  auto c = Card(true);
  c.set_name("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  ASSERT_FALSE(c.invitation_id().empty());
  EXPECT_EQ(ExchangeFileKindOf(*Compress(c)), ExchangeFileKind::Confirmation);
  auto reply = Card(false);
  reply.set_name(c.name());
  EXPECT_EQ(ExchangeFileKindOf(*Compress(reply)), ExchangeFileKind::Answer);
  // Only this field changes between the two checks, and it alone turns the answer into an
  // invitation.
  reply.clear_invitation_id();
  EXPECT_EQ(ExchangeFileKindOf(*Compress(reply)), ExchangeFileKind::Invitation);
  // 36 octets but five dashes, or 35 with four: not an invitation.
  c.set_name("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeee-e");
  EXPECT_EQ(ExchangeFileKindOf(*Compress(c)), ExchangeFileKind::Confirmation);
  c.set_name("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee");
  EXPECT_EQ(ExchangeFileKindOf(*Compress(c)), ExchangeFileKind::Confirmation);

  // An invitation read as a card: its uuid lands in name.
  auto as_card = NewContactCardFromCompressed(*Compress(Payload()));
  ASSERT_TRUE(as_card);
  EXPECT_EQ(as_card->name(), Payload().uuid());
  // The encoding carries field numbers and no names, so the payload's name comes back under the
  // card's field of the same number.
  EXPECT_EQ(as_card->contact_public_key(), "Alice");

  EXPECT_STREQ(ExchangeFileKindName(ExchangeFileKind::Confirmation), "confirmation");
  EXPECT_STREQ(ExchangeFileKindName(ExchangeFileKind::Unknown), "unknown");
}

TEST(Packets, BufferSplitTable) {
  auto seq = [](size_t n) {
    Bytes b(n);
    // The values differ from one another for up to 256 octets, so a lost or swapped piece shows.
    // At 100 octets they wrap: 0xA0 + 99 is 259, stored as 3.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
    return b;
  };
  // Each packet takes len / parts + 1 octets, in whole numbers, until the data runs out. For 10 in
  // 3 parts that is 4, giving 4, 4, 2; for 6 in 3 it is 3, giving 3, 3, 0, so the last packets can
  // be a header alone.
  struct Case {
    size_t len;
    uint8_t parts;
    std::vector<size_t> data_sizes;  // per packet, header excluded
  } cases[] = {
      {10, 3, {4, 4, 2}}, {6, 3, {3, 3, 0}}, {3, 3, {2, 1, 0}}, {1, 1, {1}},       {5, 4, {2, 2, 1, 0}},
      {5, 1, {5}},        {9, 3, {4, 4, 1}}, {100, 7, {15, 15, 15, 15, 15, 15, 10}}, {4, 4, {2, 2, 0, 0}},
  };
  for (const auto& c : cases) {
    auto r = BufferSplit(seq(c.len), c.parts);
    ASSERT_TRUE(r) << c.len << "/" << int(c.parts);
    // Packets without data are still returned, so the count matches the one announced in the first
    // packet.
    ASSERT_EQ(r->size(), c.parts);
    Bytes joined;
    for (size_t k = 0; k < r->size(); ++k) {
      const Bytes& pk = (*r)[k];
      // The first packet starts with its index 0 and the number of parts, the later ones with
      // their index alone.
      size_t header = k == 0 ? 2 : 1;
      ASSERT_GE(pk.size(), header);
      if (k == 0) {
        EXPECT_EQ(pk[0], 0x00);
        EXPECT_EQ(pk[1], c.parts);
      } else {
        EXPECT_EQ(pk[0], k);
      }
      size_t want = k < c.data_sizes.size() ? c.data_sizes[k] : 0;
      EXPECT_EQ(pk.size() - header, want) << c.len << "/" << int(c.parts) << " packet " << k;
      joined.insert(joined.end(), pk.begin() + header, pk.end());
    }
    // Taking the headers off and joining the packets by index must give the input back.
    EXPECT_EQ(joined, seq(c.len));
  }
  // Exact octets of the Part's example.
  auto ten = BufferSplit(seq(10), 3);
  EXPECT_EQ((*ten)[0], Bytes({0x00, 3, 0xA0, 0xA1, 0xA2, 0xA3}));
  EXPECT_EQ((*ten)[1], Bytes({1, 0xA4, 0xA5, 0xA6, 0xA7}));
  EXPECT_EQ((*ten)[2], Bytes({2, 0xA8, 0xA9}));

  // There may be no more parts than octets, so an empty buffer cannot be split at all: one part is
  // already too many for it, and zero parts are too few for any length.
  struct Bad {
    size_t len;
    uint8_t parts;
    const char* error;
  } bad[] = {
      {2, 3, "too many parts(3) for buffer len(2)"},
      {3, 5, "too many parts(5) for buffer len(3)"},
      {0, 255, "too many parts(255) for buffer len(0)"},
      {0, 1, "too many parts(1) for buffer len(0)"},
      {0, 0, "too few parts(0) for buffer len(0)"},
      {7, 0, "too few parts(0) for buffer len(7)"},
  };
  for (const auto& b : bad) {
    auto r = BufferSplit(seq(b.len), b.parts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), b.error);
  }
}

TEST(Packets, SplitCompressesFirst) {
  auto compact = *Compress(Card(true));
  auto parts = Split(Card(true), 4);
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, *BufferSplit(compact, 4));
  auto too_many = Split(Card(true), 255);
  // The length of the compact form depends on the compressor. The refusal is only certain when
  // that length is below 255, so it is checked only then.
  if (compact.size() < 255) {
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().text(),
              "too many parts(255) for buffer len(" + std::to_string(compact.size()) + ")");
  }
}

TEST(ServerCards, UidSameAndUrls) {
  struct Case {
    const char* login;
    const char* password;
    const char* uid;
  } cases[] = {
      {"", "", "http://h:1"},
      {"bob", "pw", "bob:pw@http://h:1"},
      {"bob", "", "bob:@http://h:1"},
      {"", "pw", ":pw@http://h:1"},
  };
  for (const auto& c : cases) {
    vesklib::ServerCard s;
    s.set_url("http://h:1");
    s.set_login(c.login);
    s.set_password(c.password);
    // One of login and password is enough to bring in both separators, as in "bob:@"; only when
    // both are empty is the uid the bare URL.
    EXPECT_EQ(GetUid(s), c.uid);
  }
  vesklib::ServerCard a, b;
  a.set_url("http://h:1");
  a.set_login("x");
  b = a;
  b.set_name("other");
  b.set_description("d");
  b.set_public_key("k");
  b.set_signature("s");
  // Name, description, public key and signature do not count for sameness. The password set next
  // does, as it is part of the uid.
  EXPECT_TRUE(IsSame(a, b));
  b.set_password("p");
  EXPECT_FALSE(IsSame(a, b));

  auto s = ServerFromUrl("http://x");
  EXPECT_EQ(s.url(), "http://x");
  // Once the URL is cleared nothing is left to encode, which shows that no other field was set.
  s.clear_url();
  EXPECT_EQ(s.ByteSizeLong(), 0u);

  vesklib::ContactCard c;
  // Order and duplicates are kept, and the empty list in the next call adds nothing.
  AddUrls(c, {"a", "b", "a"});
  AddUrls(c, {});
  ASSERT_EQ(c.pull_servers_size(), 3);
  EXPECT_EQ(c.pull_servers(0).url(), "a");
  EXPECT_EQ(c.pull_servers(2).url(), "a");
  EXPECT_EQ(c.pull_servers(1).name(), "");
}

TEST(UserMessages, AddFileLimits) {
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir / "sub/folder", 0700));
  Bytes hundred = RandomBytes(100);
  ASSERT_TRUE(WriteFileAtomic(dir / "sub/folder/big.bin", hundred, 0600));
  ASSERT_TRUE(WriteFileAtomic(dir / "one.txt", ToBytes("x"), 0600));
  ASSERT_TRUE(WriteFileAtomic(dir / "empty", Bytes{}, 0600));

  vesklib::UserMessage m;
  // A value that must be gone later: if AddFile only filled in a uuid, sent would still be 77.
  m.mutable_status()->set_sent(77);
  ASSERT_TRUE(AddFile(m, dir / "sub/folder/big.bin", 100));  // exactly the limit
  ASSERT_EQ(m.files_size(), 1);
  EXPECT_EQ(m.files(0).filename(), "big.bin");
  EXPECT_EQ(m.files(0).size(), 100u);
  EXPECT_EQ(m.files(0).chunk(), 0u);
  EXPECT_EQ(ToBytes(m.files(0).data()), hundred);
  // The status is new and holds only a uuid.
  EXPECT_EQ(m.status().uuid().size(), 36u);
  EXPECT_EQ(m.status().sent(), 0u);
  vesklib::ConversationStatus only_uuid;
  only_uuid.set_uuid(m.status().uuid());
  // Comparing the encodings covers every field of the status, including ones not named in this
  // test.
  EXPECT_EQ(m.status().SerializeAsString(), only_uuid.SerializeAsString());

  // The message already holds 100 octets, so one more exceeds the limit. The whole encoding is
  // compared because a refused file must leave the status and its uuid as they were, too.
  std::string before = m.SerializeAsString();
  auto st = AddFile(m, dir / "one.txt", 100);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cannot add file, too many files, max message size exceeded");
  EXPECT_EQ(m.SerializeAsString(), before);
  // An empty file still fits.
  ASSERT_TRUE(AddFile(m, dir / "empty", 100));
  EXPECT_EQ(m.files_size(), 2);
  // Each file that is added renews the status, even an empty one.
  EXPECT_NE(m.status().uuid(), only_uuid.uuid());

  vesklib::UserMessage small;
  // A file that exceeds the limit by itself gets another message than a sum that does, and no
  // status may be created on the way.
  st = AddFile(small, dir / "sub/folder/big.bin", 99);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cannot add file, file bigger than message size");
  EXPECT_EQ(small.files_size(), 0);
  EXPECT_FALSE(small.has_status());
  // The limit is compared as a signed number. Taken as unsigned, -1 would be the largest value and
  // let the file in.
  st = AddFile(small, dir / "one.txt", -1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cannot add file, file bigger than message size");

  st = AddFile(small, dir / "missing.txt", 100);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stat " + (dir / "missing.txt") + ": no such file or directory");

  // A path without folders keeps its name.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  vesklib::UserMessage plain;
  ASSERT_TRUE(AddFile(plain, "one.txt", 1));
  EXPECT_EQ(plain.files(0).filename(), "one.txt");
  // Sizes of files already present count by their size field.
  vesklib::UserMessage pre;
  // The size is only claimed, with no data behind it. Adding the one octet of one.txt to INT64_MAX
  // would overflow a signed sum, which could then pass as small, so the check has to refuse
  // without wrapping.
  pre.add_files()->set_size(INT64_MAX);
  st = AddFile(pre, "one.txt", INT64_MAX);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cannot add file, too many files, max message size exceeded");
  // The working folder belongs to the whole process; leaving it here comes before dir is removed
  // at the end of the scope.
  ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace
}  // namespace vesk
