/*
 * Converts any protobuf message to JSON and back through descriptors and reflection, so no record
 * needs conversion code of its own. Writing walks the fields of the descriptor and lets Scalar
 * turn each value into JSON; reading walks the same fields, finds each by name and lets SetValue
 * check and store it. For nested messages both helpers call the public functions again, so the
 * recursion is as deep as the data. The calls share no state beyond the message and JSON passed
 * in.
 */
#include "lib/client/protojson.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <google/protobuf/descriptor.h>

namespace vesk::client {

namespace pb = google::protobuf;

namespace {

// A float written with the fewest digits that read back as the same float
// (48.85, not 48.849998474121094).
double ShortestFloat(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  // The float itself must go to to_chars: widened to double first, 48.85f would keep all the
  // digits of 48.849998474121094. Reading the short text as a double gives the double nearest to
  // 48.85.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// Reflection has separate getters for single and repeated fields and treats the wrong kind as a
// fatal usage error, hence the choice in each case. The index counts only for repeated fields.
OrderedJson Scalar(const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return ShortestFloat(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    // The enum goes out as its number, not its name, and SetValue expects a number back.
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      // Protobuf gives string and bytes fields the same C++ type, so only type() tells them apart.
      // Bytes need not be valid UTF-8, which JSON text must be.
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) return Base64Encode(s);
      return s;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return ProtoToJson(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return nullptr;
}

std::unexpected<Error> TypeError(const pb::FieldDescriptor* f, const char* want) {
  return Fail("json: cannot unmarshal into field " + f->name() + " of type " + want);
}

// Accepts a number only if T holds it exactly, and leaves out untouched otherwise. For int32_t,
// 3.0 gives 3, while 3.5 and 2147483648 are refused.
template <typename T>
bool InRange(const Json& v, T& out) {
  // The unsigned test comes first because is_number_integer is also true for unsigned values; read
  // as int64_t, one above the signed maximum would turn negative.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return false;
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(i);
    return true;
  }
  if (v.is_number_float()) {
    // For int32_t digits is 31, so the upper bound is 2147483648.0, itself excluded. NaN fails the
    // floor comparison, since it never equals itself, and the infinities fail the bounds.
    double d = v.get<double>();
    // 2^digits is the first value past max; max itself rounds up to it as a double for 64-bit types.
    if (std::floor(d) != d || d < static_cast<double>(std::numeric_limits<T>::min()) ||
        d >= std::ldexp(1.0, std::numeric_limits<T>::digits))
      return false;
    out = static_cast<T>(d);
    return true;
  }
  return false;
}

// Appends to a repeated field and overwrites a single one, so ProtoFromJson calls it once per
// array element or once per field.
Status SetValue(pb::Message& m, const pb::FieldDescriptor* f, const Json& v) {
  const pb::Reflection* r = m.GetReflection();
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: {
      int32_t x;
      if (!InRange(v, x)) return TypeError(f, "int32");
      rep ? r->AddInt32(&m, f, x) : r->SetInt32(&m, f, x);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      int64_t x;
      if (!InRange(v, x)) return TypeError(f, "int64");
      rep ? r->AddInt64(&m, f, x) : r->SetInt64(&m, f, x);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t x;
      if (!InRange(v, x)) return TypeError(f, "uint32");
      rep ? r->AddUInt32(&m, f, x) : r->SetUInt32(&m, f, x);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t x;
      if (!InRange(v, x)) return TypeError(f, "uint64");
      rep ? r->AddUInt64(&m, f, x) : r->SetUInt64(&m, f, x);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
      if (!v.is_number()) return TypeError(f, "float");
      // Integers pass the number test too, so a float field accepts 3 as well as 3.0.
      double d = v.get<double>();
      // From halfway past the largest float on, the value rounds to infinity, which JSON cannot write back.
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT && std::fabs(d) >= 0x1.ffffffp127)
        return TypeError(f, "float32");
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_FLOAT)
        rep ? r->AddFloat(&m, f, static_cast<float>(d)) : r->SetFloat(&m, f, static_cast<float>(d));
      else
        rep ? r->AddDouble(&m, f, d) : r->SetDouble(&m, f, d);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      if (!v.is_boolean()) return TypeError(f, "bool");
      rep ? r->AddBool(&m, f, v.get<bool>()) : r->SetBool(&m, f, v.get<bool>());
      return {};
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      int32_t x;
      if (!InRange(v, x)) return TypeError(f, "enum");
      rep ? r->AddEnumValue(&m, f, x) : r->SetEnumValue(&m, f, x);
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      if (!v.is_string()) return TypeError(f, "string");
      std::string s = v.get<std::string>();
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
        auto b = Base64Decode(s);
        if (!b) return Fail(b.error());
        s = ToString(*b);
      }
      rep ? r->AddString(&m, f, std::move(s)) : r->SetString(&m, f, std::move(s));
      return {};
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      if (!v.is_object()) return TypeError(f, "object");
      // The new submessage belongs to m and is attached before it is read, so a failure inside it
      // leaves a partly filled element behind.
      pb::Message* sub = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
      return ProtoFromJson(v, *sub);
    }
  }
  return {};
}

}  // namespace

OrderedJson ProtoToJson(const pb::Message& m) {
  OrderedJson j = OrderedJson::object();
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->is_repeated()) {
      // Repeated fields have no presence, and HasField may not be asked about them; the size
      // decides instead.
      int n = r->FieldSize(m, f);
      if (n == 0) continue;
      OrderedJson arr = OrderedJson::array();
      for (int k = 0; k < n; ++k) arr.push_back(Scalar(m, f, k));
      j[f->name()] = std::move(arr);
    } else if (r->HasField(m, f)) {
      // Presence decides for single fields. A proto3 field without explicit presence counts as
      // absent at its default, so a 0 is left out, while an optional field set to 0 is written.
      j[f->name()] = Scalar(m, f, 0);
    }
  }
  return j;
}

Status ProtoFromJson(const Json& j, pb::Message& m) {
  if (!j.is_object()) return Fail("json: cannot unmarshal non-object into " + m.GetDescriptor()->name());
  // Clearing comes after the shape check, so a non-object leaves m as it was. A later error
  // returns with the fields read so far still set, so m is only meaningful on success.
  m.Clear();
  const pb::Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const Json* v = FindKey(j, f->name());
    // A null counts as an absent key and the field keeps its cleared default. A null inside an
    // array does reach SetValue and fails there as a wrong type.
    if (!v || v->is_null()) continue;
    if (f->is_repeated()) {
      if (!v->is_array()) return TypeError(f, "array");
      for (const auto& e : *v)
        if (auto st = SetValue(m, f, e); !st) return st;
    } else if (auto st = SetValue(m, f, *v); !st) {
      return st;
    }
  }
  return {};
}

}  // namespace vesk::client
