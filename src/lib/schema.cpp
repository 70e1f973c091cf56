/*
 * Serialises and parses protobuf messages with strict UTF-8 checks and fixed error texts. Encoding
 * first walks the message by reflection and refuses a bad string before writing anything. Decoding
 * lets the runtime parse; only when that fails does a second walk over the raw octets look for the
 * reason. That walk consists of two functions calling each other, one per field list and one per
 * value, advancing a shared cursor.
 */
#include "lib/schema.h"

#include <climits>
#include <mutex>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/stubs/logging.h>

namespace vesk {

namespace pb = google::protobuf;

void SilenceProtobufLogs() {
  static std::once_flag once;
  // A null handler discards the messages. Encode and Decode call this as well, since they may run
  // during static initialisation before this file's own initialiser has.
  std::call_once(once, [] { pb::SetLogHandler(nullptr); });
}

namespace {

// Library start: the runtime logs invalid UTF-8 to stderr before we see it.
[[maybe_unused]] const bool kLogsSilenced = (SilenceProtobufLogs(), true);

// The protobuf runtime's own recursion limit; deeper input fails to parse.
constexpr int kMaxDepth = 100;

// Every level is checked: the serializer writes records of any depth.
bool checkUtf8(const pb::Message& m, std::string& bad_field) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);  // set fields, in field-number order
  // Reflection returns a reference to the stored string where it can and fills scratch otherwise,
  // so the reference is good only until scratch is used again.
  std::string scratch;
  for (const auto* f : fields) {
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
          if (!IsValidUtf8(r->GetRepeatedStringReference(m, f, i, &scratch))) {
            bad_field = f->full_name();
            return false;
          }
        }
      } else if (!IsValidUtf8(r->GetStringReference(m, f, &scratch))) {
        bad_field = f->full_name();
        return false;
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      // Map fields come this way too: reflection shows them as repeated entry messages, so string
      // keys and values are checked like other fields.
      if (f->is_repeated()) {
        for (int i = 0, n = r->FieldSize(m, f); i < n; ++i)
          if (!checkUtf8(r->GetRepeatedMessage(m, f, i), bad_field)) return false;
      } else if (!checkUtf8(r->GetMessage(m, f), bad_field)) {
        return false;
      }
    }
  }
  return true;
}

// Why a parse failed: a second, read-only walk over the wire form that finds
// the first fault in input order, so the error names the field when the fault
// is invalid UTF-8 in a string field.
enum class Fault { None, Wire, Utf8 };

bool readVarint(const uint8_t*& p, const uint8_t* end, uint64_t& v) {
  v = 0;
  // Seven bits per octet, lowest group first: AC 02 gives 44 + (2 << 7) = 300. Ten octets cover 64
  // bits, so a tenth with its continuation bit set is a fault. p has moved even when the read
  // fails.
  for (int i = 0; i < 10; ++i) {
    if (p >= end) return false;
    uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Declared ahead because walk and walkValue call each other. p is a reference, so after success it
// stands just past what was read. A null d means the fields are unknown and only their structure
// is checked.
Fault walk(const uint8_t*& p, const uint8_t* end, const pb::Descriptor* d, int depth, uint32_t group, std::string& bad);

// Checks one field's value whose tag has been read.
Fault walkValue(const uint8_t*& p, const uint8_t* end, const pb::Descriptor* d, uint32_t num, uint32_t wt, int depth,
                std::string& bad) {
  uint64_t v = 0;
  switch (wt) {
    case 0:
      return readVarint(p, end, v) ? Fault::None : Fault::Wire;
    case 1:
      if (end - p < 8) return Fault::Wire;
      p += 8;
      return Fault::None;
    case 5:
      if (end - p < 4) return Fault::Wire;
      p += 4;
      return Fault::None;
    case 3:
      // A group's contents are walked without a descriptor, just to find the matching end tag.
      return walk(p, end, nullptr, depth + 1, num, bad);
    case 2: {
      if (!readVarint(p, end, v)) return Fault::Wire;
      // Compared with the octets left before any pointer is formed, so a huge length cannot carry
      // p past end.
      if (v > static_cast<uint64_t>(end - p) || v > INT_MAX) return Fault::Wire;
      const uint8_t* q = p;
      const uint8_t* qend = p + v;
      // The outer cursor skips the whole value now; the checks below use q and cannot read beyond
      // qend.
      p = qend;
      const pb::FieldDescriptor* f = d ? d->FindFieldByNumber(static_cast<int>(num)) : nullptr;
      if (!f) return Fault::None;
      if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
        if (!IsValidUtf8(std::string_view(reinterpret_cast<const char*>(q), v))) {
          bad = f->full_name();
          return Fault::Utf8;
        }
        return Fault::None;
      }
      if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) return walk(q, qend, f->message_type(), depth + 1, 0, bad);
      // A repeated number may arrive packed into one block. Its elements must fill the block
      // exactly: 10 octets of fixed32 leave 2 over, which is a wire fault.
      if (f->is_packable()) {
        while (q < qend) {
          switch (f->type()) {
            case pb::FieldDescriptor::TYPE_FIXED64: case pb::FieldDescriptor::TYPE_SFIXED64:
            case pb::FieldDescriptor::TYPE_DOUBLE:
              if (qend - q < 8) return Fault::Wire;
              q += 8;
              break;
            case pb::FieldDescriptor::TYPE_FIXED32: case pb::FieldDescriptor::TYPE_SFIXED32:
            case pb::FieldDescriptor::TYPE_FLOAT:
              if (qend - q < 4) return Fault::Wire;
              q += 4;
              break;
            default:
              // The remaining packable types, such as integers, bool and enums, are varints.
              if (!readVarint(q, qend, v)) return Fault::Wire;
          }
        }
      }
      return Fault::None;
    }
    default:
      return Fault::Wire;
  }
}

// Walks fields until end (group == 0) or until the end-group tag of `group`.
Fault walk(const uint8_t*& p, const uint8_t* end, const pb::Descriptor* d, int depth, uint32_t group, std::string& bad) {
  // The outermost record has depth 0, so 100 levels below it pass and the next one fails. This
  // also bounds the recursion on the stack.
  if (depth > kMaxDepth) return Fault::Wire;
  while (p < end) {
    uint64_t tag = 0;
    if (!readVarint(p, end, tag) || tag > UINT32_MAX) return Fault::Wire;
    // The low three bits are the wire type, the rest the field number: tag 0A is field 1, type 2.
    // The range check above keeps the cast from cutting off high bits.
    uint32_t num = static_cast<uint32_t>(tag >> 3), wt = static_cast<uint32_t>(tag & 7);
    if (num == 0) return Fault::Wire;
    // An end-group tag is valid only inside a group with the same number; in a plain message,
    // where group is 0, it is a fault.
    if (wt == 4) return (group != 0 && num == group) ? Fault::None : Fault::Wire;
    // A known field with another wire type is kept as unknown, as the runtime does.
    const pb::Descriptor* vd = d;
    if (d) {
      const pb::FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(num));
      if (!f) vd = nullptr;
    }
    if (Fault fault = walkValue(p, end, vd, num, wt, depth, bad); fault != Fault::None) return fault;
  }
  // Running out of input ends a message normally but leaves a group unclosed.
  return group == 0 ? Fault::None : Fault::Wire;
}

Error decodeError(const uint8_t* data, size_t len, const pb::Descriptor* d) {
  std::string bad;
  const uint8_t* p = data;
  // The length test comes first so that oversized input is not walked. Anything but a UTF-8 fault,
  // even a walk that finds nothing wrong, gets the general wire error.
  if (len <= INT_MAX && walk(p, data + len, d, 0, 0, bad) == Fault::Utf8) return InvalidUtf8Error(bad);
  return Error(kErrProtoInvalidWire);
}

}  // namespace

Error InvalidUtf8Error(const std::string& field_full_name) {
  return Error("proto: field " + field_full_name + " contains invalid UTF-8");
}

Status CheckUtf8(const pb::Message& m) {
  std::string bad;
  if (!checkUtf8(m, bad)) return Fail(InvalidUtf8Error(bad));
  return {};
}

Result<Bytes> Encode(const pb::Message& m) {
  SilenceProtobufLogs();
  if (auto st = CheckUtf8(m); !st) return std::unexpected(st.error());
  size_t size = m.ByteSizeLong();
  // SerializeToArray takes an int size, so the limit must be checked before the cast.
  if (size > INT_MAX) return Fail("proto: message too large to encode");
  Bytes out(size);
  // An empty message has no octets, and out.data() may then be null, so the call is skipped and
  // the empty result returned.
  if (size > 0 && !m.SerializeToArray(out.data(), static_cast<int>(size))) return Fail("proto: cannot encode message");
  return out;
}

Status Decode(const uint8_t* data, size_t len, pb::Message& m) {
  SilenceProtobufLogs();
  m.Clear();
  static const uint8_t kEmpty = 0;
  // Empty input may come with a null pointer; parser and walk then get a real address to start
  // from.
  if (data == nullptr) data = &kEmpty;
  if (len > INT_MAX || !m.ParseFromArray(data, static_cast<int>(len))) {
    // A failed parse can leave fields already filled in. Clearing does not affect the error
    // lookup, which needs only the input and the type's descriptor.
    m.Clear();
    return Fail(decodeError(data, len, m.GetDescriptor()));
  }
  return {};
}

std::string TextForm(const pb::Message& m) { return m.ShortDebugString(); }

}  // namespace vesk
