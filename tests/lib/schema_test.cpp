// The schema layer: canonical encoding, strict decoding, UTF-8
// rules, unknown fields, packed time stamps, reset on failure.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <string>

#include "lib/schema.h"

namespace vesk {
namespace {

// Takes ints so that hex octets, plain counts and character literals can share one braced list;
// the cast then keeps the low eight bits of each. A size_t must be cast to int by the caller,
// since a braced list refuses the narrowing.
Bytes B(std::initializer_list<int> octets) {
  Bytes out;
  for (int o : octets) out.push_back(static_cast<uint8_t>(o));
  return out;
}

// The left side is taken by value, so the octets are appended to a copy and the caller's array
// stays as it was.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Unknown fields of every wire type: varint 99, length-delimited 100, fixed32 101,
// fixed64 102, and a group 103 holding a varint.
const Bytes kUnknown = B({0x98, 0x06, 0x2A,                          // 99: varint 42
                          0xA2, 0x06, 0x03, 'x', 'y', 'z',           // 100: "xyz"
                          0xAD, 0x06, 1, 2, 3, 4,                    // 101: fixed32
                          0xB1, 0x06, 1, 2, 3, 4, 5, 6, 7, 8,        // 102: fixed64
                          0xBB, 0x06, 0x08, 0x01, 0xBC, 0x06});      // 103: group {1: 1}

// Serves both as round-trip data and as a dirty starting state, where leftovers would betray a
// decoder that failed to clear its target. The first four strings are also expected by value in
// CardDecodesAsInvitationPayload, so change them together. The second pull server has only a URL,
// and the message holds multi-octet UTF-8.
vesklib::ContactCard SampleCard() {
  vesklib::ContactCard c;
  c.set_name("Alice");
  c.set_contact_public_key("xsBNBGVzZXJ0ZXN0");
  c.set_encryption_public_key("enc");
  c.set_lookup_public_key("lookup");
  c.set_symetric_key("c3ltbWV0cmlj");
  auto* s = c.add_pull_servers();
  s->set_url("http://127.0.0.1:8080");
  s->set_login("bob");
  c.add_pull_servers()->set_url("https://example.invalid");
  c.set_version(3);
  c.set_invitation_id("0b7c2f7e-9f7d-4e4f-9d2c-1f2a3b4c5d6e");
  c.set_invitation_message("héllo — 👋");
  c.set_dr_root_key("cm9vdA==");
  c.set_dr_public_key("cHVi");
  return c;
}

TEST(SchemaCodec, EmptyRecordsEncodeToNothing) {
  auto card = Encode(vesklib::ContactCard{});
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->empty());
  auto payload = Encode(vesklib::InvitationInitPayload{});
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->empty());

  // Starting from a full card makes the zero size below prove that decoding no octets clears the
  // record rather than leaving it alone.
  vesklib::ContactCard c = SampleCard();
  ASSERT_TRUE(Decode(Bytes{}, c));
  EXPECT_EQ(c.ByteSizeLong(), 0u);
  vesklib::InvitationInitPayload p;
  p.set_uuid("x");
  // The pointer form must accept null when the length is 0, and must still clear the uuid set just
  // above.
  ASSERT_TRUE(Decode(nullptr, 0, p));
  EXPECT_EQ(p.uuid(), "");
}

TEST(SchemaCodec, CanonicalFormOfASmallRecord) {
  vesklib::InvitationInitPayload p;
  p.set_uuid("u");
  p.set_invitation_message("m");
  auto enc = Encode(p);
  ASSERT_TRUE(enc);
  // A tag is the field number times 8 plus the wire type: 1*8+2 = 0x0A and 4*8+2 = 0x22. Unset
  // fields leave no trace between the two.
  EXPECT_EQ(*enc, B({0x0A, 0x01, 'u', 0x22, 0x01, 'm'}));

  vesklib::ToServerMessage t;
  t.set_timeout(-1);  // int64: ten-octet two's complement varint, no zig-zag
  auto te = Encode(t);
  ASSERT_TRUE(te);
  // 0x58 is field 11 as a varint (11*8+0). The 64 one-bits of -1 go out seven at a time: nine
  // octets of 0xFF carry 63 bits, and the last bit is the closing 0x01.
  EXPECT_EQ(*te, B({0x58, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

  vesklib::Location l;
  l.set_latitude(1.0f);  // float: wire type 5
  auto le = Encode(l);
  ASSERT_TRUE(le);
  // 0x15 is field 2 with wire type 5 (2*8+5). 1.0f has the bit pattern 0x3F800000, sent lowest
  // octet first.
  EXPECT_EQ(*le, B({0x15, 0x00, 0x00, 0x80, 0x3F}));
}

TEST(SchemaCodec, RoundTripCard) {
  vesklib::ContactCard c = SampleCard();
  auto enc = Encode(c);
  ASSERT_TRUE(enc);
  vesklib::ContactCard back;
  ASSERT_TRUE(Decode(*enc, back));
  // Comparing the serialized forms covers all the fields at once. The two value checks below add
  // that the data really arrived, which equality of two empty records would not show.
  EXPECT_EQ(back.SerializeAsString(), c.SerializeAsString());
  EXPECT_EQ(back.pull_servers(0).login(), "bob");
  EXPECT_EQ(back.invitation_message(), "héllo — 👋");
}

TEST(SchemaCodec, PackedServerTimestamps) {
  vesklib::PackedUserMessage m;
  m.add_server_timestamp(1);
  m.add_server_timestamp(300);
  m.add_server_timestamp(-1);
  auto enc = Encode(m);
  ASSERT_TRUE(enc);
  // One length-delimited record under field 4 holding the three varints.
  Bytes want = B({0x22, 13, 0x01, 0xAC, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  // 0x22 is field 4, length-delimited. The length 13 is 1 octet for 1, 2 for 300 and 10 for -1.
  // 300 splits into 44 and 2*128, hence 0xAC (44 with the continuation bit) and 0x02.
  EXPECT_EQ(*enc, want);
  vesklib::PackedUserMessage back;
  ASSERT_TRUE(Decode(*enc, back));
  ASSERT_EQ(back.server_timestamp_size(), 3);
  EXPECT_EQ(back.server_timestamp(2), -1);
  // Unpacked input is accepted too.
  ASSERT_TRUE(Decode(B({0x20, 0x05, 0x20, 0x06}), back));
  // The input was two separate varints, each under its own tag 0x20 (4*8+0). The target still held
  // three values from the decode above, so a count of 2 also shows that the list is replaced, not
  // extended.
  ASSERT_EQ(back.server_timestamp_size(), 2);
  EXPECT_EQ(back.server_timestamp(1), 6);
}

TEST(SchemaCodec, UnknownFieldsSurviveEveryMessageType) {
  // The loop takes the message types from the descriptor, so a new type is tested without being
  // listed here. The fixed count makes the test fail when a type is added or removed, until the
  // number is changed on purpose.
  const auto* file = vesklib::ContactCard::descriptor()->file();
  ASSERT_EQ(file->message_type_count(), 23);  // 22 shared with peers, and DeliveryReceipt
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* d = file->message_type(i);
    // New() hands over a heap object that the caller must delete, hence the unique_ptr.
    std::unique_ptr<google::protobuf::Message> m(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    // These tags take two octets: field 99 as a varint is 99*8+0 = 792, which is 6*128+24, so 0x98
    // (24 with the continuation bit) and then 0x06. With no known field in the input, the encoding
    // must give back exactly these octets.
    Bytes input = kUnknown;
    ASSERT_TRUE(Decode(input, *m)) << d->full_name();
    auto again = Encode(*m);
    ASSERT_TRUE(again) << d->full_name();
    EXPECT_EQ(*again, input) << d->full_name();
  }
}

TEST(SchemaCodec, UnknownFieldsBesideKnownOnes) {
  auto known = Encode(SampleCard());
  ASSERT_TRUE(known);
  // The unknown fields have to come last for the octet comparison below, because the runtime
  // writes known fields first and the unknown ones after them.
  Bytes input = Cat(*known, kUnknown);
  vesklib::ContactCard c;
  ASSERT_TRUE(Decode(input, c));
  EXPECT_EQ(c.name(), "Alice");
  auto again = Encode(c);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, input);

  // Nested: an unknown field inside a pull server survives too.
  vesklib::ServerCard s;
  s.set_url("u");
  auto se = Encode(s);
  Bytes nested = Cat(*se, kUnknown);
  // 0x32 is field 6, length-delimited: one pull server. The length fits a single octet because the
  // nested record has 34 octets, 3 for the URL and 31 unknown; from 128 on it would need a longer
  // varint.
  Bytes outer = Cat(B({0x32, static_cast<int>(nested.size())}), nested);
  ASSERT_TRUE(Decode(outer, c));
  auto outer_again = Encode(c);
  ASSERT_TRUE(outer_again);
  EXPECT_EQ(*outer_again, outer);
}

TEST(SchemaCodec, KnownFieldWithOtherWireTypeIsKeptAsUnknown) {
  // ContactCard.name (string) sent as a varint.
  Bytes input = B({0x08, 0x05});
  vesklib::ContactCard c;
  ASSERT_TRUE(Decode(input, c));
  // 0x08 is field 1 with wire type 0, while a string needs wire type 2. The number matches but the
  // type does not, so the name stays empty and the octets are kept aside and written back
  // unchanged.
  EXPECT_EQ(c.name(), "");
  auto again = Encode(c);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, input);
}

// The wire carries field numbers, not names, so a card read as a payload puts its first four
// strings into the payload's fields 1 to 4. The remaining card fields must survive as unknown
// ones, which is what lets the second half of the test recover the whole card.
TEST(SchemaCodec, CardDecodesAsInvitationPayload) {
  auto enc = Encode(SampleCard());
  ASSERT_TRUE(enc);
  vesklib::InvitationInitPayload p;
  ASSERT_TRUE(Decode(*enc, p));
  EXPECT_EQ(p.uuid(), "Alice");
  EXPECT_EQ(p.name(), "xsBNBGVzZXJ0ZXN0");
  EXPECT_EQ(p.public_key(), "enc");
  EXPECT_EQ(p.invitation_message(), "lookup");
  EXPECT_FALSE(p.GetReflection()->GetUnknownFields(p).empty());
  auto again = Encode(p);
  ASSERT_TRUE(again);
  vesklib::ContactCard c;
  ASSERT_TRUE(Decode(*again, c));
  EXPECT_EQ(c.SerializeAsString(), SampleCard().SerializeAsString());
}

TEST(SchemaCodec, EncodeRejectsInvalidUtf8Anywhere) {
  // The octet 0xFF occurs nowhere in valid UTF-8, so the good start "ok" does not save the string.
  const std::string bad = "ok\xff";
  {
    vesklib::ContactCard c = SampleCard();
    c.set_name(bad);
    auto r = Encode(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "proto: field vesklib.ContactCard.name contains invalid UTF-8");
  }
  {
    vesklib::UserMessage m;
    m.set_from("me");
    *m.mutable_contact() = SampleCard();
    // Spoiling the second server, two levels down, makes the check go past a good element. The
    // error names the message type that owns the field, not the path from UserMessage.
    m.mutable_contact()->mutable_pull_servers(1)->set_url(bad);
    auto r = Encode(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "proto: field vesklib.ServerCard.url contains invalid UTF-8");
  }
  {
    vesklib::DbMessage m;
    m.add_file_paths("a");
    m.add_file_paths("b");
    // Only the third element is bad. The error gives the field name without an index.
    m.add_file_paths(bad);
    auto r = Encode(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "proto: field vesklib.DbMessage.file_paths contains invalid UTF-8");
  }
  {
    vesklib::ToServerMessage t;
    t.mutable_video_data()->add_media_query(bad);
    auto r = Encode(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "proto: field vesklib.VideoData.media_query contains invalid UTF-8");
  }
  {
    // The first bad field in field order is named.
    vesklib::Invitation inv;
    // Both fields are bad and from is set first, yet shortcode is the one reported: the order of
    // the setter calls has no influence.
    inv.set_from(bad);
    inv.set_shortcode(bad);
    auto r = Encode(inv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "proto: field vesklib.Invitation.shortcode contains invalid UTF-8");
  }
  {
    // bytes fields may hold anything.
    vesklib::PackedUserMessage m;
    m.set_payload(bad);
    m.set_dr_header(bad);
    EXPECT_TRUE(Encode(m));
  }
}

TEST(SchemaCodec, DecodeRejectsInvalidUtf8AndResets) {
  struct Case {
    const char* what;
    Bytes input;
    const char* error;
  } cases[] = {
      {"top level", B({0x0A, 0x02, 'a', 0xFF}), "proto: field vesklib.ContactCard.name contains invalid UTF-8"},
      {"after good fields", B({0x12, 0x01, 'k', 0x42, 0x01, 0xC0}),
       "proto: field vesklib.ContactCard.invitation_id contains invalid UTF-8"},
      {"nested server", B({0x32, 0x03, 0x22, 0x01, 0x80}),
       "proto: field vesklib.ServerCard.url contains invalid UTF-8"},
      {"surrogate", B({0x0A, 0x03, 0xED, 0xA0, 0x80}), "proto: field vesklib.ContactCard.name contains invalid UTF-8"},
  };
  for (const auto& c : cases) {
    // A full card is used as the target so that the empty size below proves the failed decode
    // cleared it, old values included.
    vesklib::ContactCard card = SampleCard();
    auto st = Decode(c.input, card);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().text(), c.error) << c.what;
    EXPECT_EQ(card.ByteSizeLong(), 0u) << c.what;
    EXPECT_TRUE(card.GetReflection()->GetUnknownFields(card).empty()) << c.what;
  }
  // Repeated string, two levels down: UserMessage.video_data.media_query.
  Bytes vd = B({0x2A, 0x01, 0xFE});
  // The good field from (0x12, field 2) comes before the bad one, so it has been read by the time
  // the failure shows. 0x6A is field 13, video_data, and 0x2A inside it is field 5, media_query.
  // The empty from below shows that nothing of the partial result is kept.
  Bytes um = Cat(B({0x12, 0x01, 'f', 0x6A, static_cast<int>(vd.size())}), vd);
  vesklib::UserMessage m;
  auto st = Decode(um, m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "proto: field vesklib.VideoData.media_query contains invalid UTF-8");
  EXPECT_EQ(m.from(), "");
}

TEST(SchemaCodec, DecodeRejectsMalformedInputAndResets) {
  // These inputs break the framing itself, unlike the UTF-8 cases. For example, 0x0A 0x05 'a'
  // promises five octets and has one, and 0x0C ends a group on field 1 that was never opened. The
  // eleven-octet varint is one longer than the ten that 64 bits can need.
  struct Case {
    const char* what;
    Bytes input;
  } cases[] = {
      {"cut varint", B({0x38, 0x80})},
      {"cut tag", B({0x80})},
      {"length past end", B({0x0A, 0x05, 'a'})},
      {"cut length", B({0x0A})},
      {"field number 0", B({0x00, 0x01})},
      {"end group without start", B({0x0C})},
      {"group never closed", B({0x0B, 0x08, 0x01})},
      {"wire type 6", B({0x0E, 0x00})},
      {"wire type 7", B({0x0F, 0x00})},
      {"cut fixed32", B({0xAD, 0x06, 1, 2})},
      {"good field then cut one", B({0x0A, 0x01, 'a', 0x12})},
      {"bad nested message", B({0x32, 0x02, 0x22, 0x05})},
      {"varint of eleven octets", B({0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    vesklib::ContactCard card = SampleCard();
    auto st = Decode(c.input, card);
    ASSERT_FALSE(st) << c.what;
    // All the cases share one error text, so the label in what is the only clue to which input
    // failed.
    EXPECT_EQ(st.error().text(), kErrProtoInvalidWire) << c.what;
    EXPECT_EQ(card.ByteSizeLong(), 0u) << c.what;
  }
  // A cut packed list.
  vesklib::PackedUserMessage m;
  // The list's length of 2 is correct, but its second octet 0x80 announces a further one that lies
  // outside the list.
  auto st = Decode(B({0x22, 0x02, 0x01, 0x80}), m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kErrProtoInvalidWire);
}

TEST(SchemaCodec, DecodeStartsFromDefaults) {
  vesklib::ContactCard c = SampleCard();
  // The input holds only a name. The pull servers and root key of the sample must be gone, so
  // Decode replaces the record rather than merging into it.
  ASSERT_TRUE(Decode(B({0x0A, 0x01, 'z'}), c));
  EXPECT_EQ(c.name(), "z");
  EXPECT_EQ(c.pull_servers_size(), 0);
  EXPECT_EQ(c.dr_root_key(), "");
}

TEST(SchemaCodec, DeepNestingFailsCleanly) {
  // Group.members -> ContactCard ... cannot nest; use ConversationStatus.my_next_identity
  // -> ContactCard; deepest nesting by hand: unknown groups 200 deep.
  Bytes deep;
  // 0xBB 0x06 is field 103 with wire type 3 (827 = 6*128+59) and 0xBC 0x06 the same field with
  // type 4. Starts and ends balance, so depth alone can make the decoder refuse this input.
  for (int i = 0; i < 200; ++i) deep.push_back(0xBB), deep.push_back(0x06);  // start group 103
  for (int i = 0; i < 200; ++i) deep.push_back(0xBC), deep.push_back(0x06);  // end group 103
  vesklib::ContactCard c;
  auto st = Decode(deep, c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kErrProtoInvalidWire);
  // Moderate nesting is fine.
  Bytes shallow;
  for (int i = 0; i < 20; ++i) shallow.push_back(0xBB), shallow.push_back(0x06);
  for (int i = 0; i < 20; ++i) shallow.push_back(0xBC), shallow.push_back(0x06);
  // The same shape at 20 levels must pass and come back octet for octet. Together the two halves
  // only fix that the limit lies somewhere from 20 up to below 200.
  ASSERT_TRUE(Decode(shallow, c));
  EXPECT_EQ(*Encode(c), shallow);
}

// Encode and the runtime's decoder must agree on what valid UTF-8 is, or a
// decoded record could fail to encode again.
TEST(SchemaCodec, EncoderAndDecoderAgreeOnUtf8) {
  // Most samples sit on the edges of the rules: U+D7FF and U+E000 on either side of the
  // surrogates, U+10FFFF and the first value past it, overlong forms such as 0xC0 0xAF, and
  // sequences cut short. The string with a zero octet is given its length, since it would
  // otherwise end at "a".
  const std::string samples[] = {
      "",           "plain",        "\xC3\xA9",         "\xE2\x82\xAC",     "\xF0\x9F\x91\x8B", "\xF4\x8F\xBF\xBF",
      "\xC0\xAF",   "\xC1\xBF",     "\xE0\x80\xAF",     "\xE0\x9F\xBF",     "\xED\x9F\xBF",     "\xED\xA0\x80",
      "\xED\xBF\xBF", "\xEE\x80\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80",
      "\xFF",       "\x80",         "\xC3",             "\xE2\x82",         std::string("a\0b", 3), "\xEF\xBF\xBF",
  };
  for (const auto& s : samples) {
    vesklib::ServerCard card;
    card.set_url(s);
    bool encodes = static_cast<bool>(Encode(card));
    // The record is put together by hand because Encode refuses the bad samples. 0x22 is the tag
    // of url, and the samples are short enough for a one-octet length.
    Bytes wire = Cat(B({0x22, static_cast<int>(s.size())}), Bytes(s.begin(), s.end()));
    vesklib::ServerCard back;
    bool decodes = static_cast<bool>(Decode(wire, back));
    EXPECT_EQ(encodes, decodes) << "sample of " << s.size() << " octets: " << testing::PrintToString(s);
    // Agreement between encoder and decoder could still mean both are wrong, so the standalone
    // check is held to the same answer.
    EXPECT_EQ(encodes, IsValidUtf8(s)) << testing::PrintToString(s);
  }
}

TEST(SchemaCodec, RuntimeLogsAreSilenced) {
  testing::internal::CaptureStderr();
  vesklib::ContactCard c;
  EXPECT_FALSE(Decode(B({0x0A, 0x01, 0xFF}), c));
  c.set_name("\xFF");
  std::string direct = c.SerializeAsString();  // the runtime alone would log here
  EXPECT_FALSE(Encode(c));
  // Fetching the text also ends the capture, so this has to come after the three calls that could
  // log.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The runtime alone still writes out the bad name; it is Encode that refuses it.
  EXPECT_FALSE(direct.empty());
}

TEST(SchemaCodec, DecodeAsAndTextForm) {
  auto enc = Encode(SampleCard());
  ASSERT_TRUE(enc);
  auto c = DecodeAs<vesklib::ContactCard>(*enc);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name(), "Alice");
  // Only one fragment is searched for, so the rest of the text layout may change without breaking
  // the test.
  EXPECT_NE(TextForm(*c).find("name: \"Alice\""), std::string::npos);
  // A tag for field 1 with no length after it: the failure must come through DecodeAs with the
  // same text as from Decode.
  auto bad = DecodeAs<vesklib::ContactCard>(B({0x0A}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), kErrProtoInvalidWire);
}

}  // namespace
}  // namespace vesk
