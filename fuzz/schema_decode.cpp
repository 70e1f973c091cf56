// Decoding any of the 22 schema messages: the first octet picks the type, the
// rest is the wire input. A decode that succeeds must re-encode, and decoding
// that encoding must give the same octets again (unknown fields included).
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "lib/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto* file = vesklib::ContactCard::descriptor()->file();
  const auto* type = file->message_type(data[0] % file->message_type_count());
  const auto* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  std::unique_ptr<google::protobuf::Message> m(proto->New());
  if (!vesk::Decode(data + 1, size - 1, *m)) {
    if (m->ByteSizeLong() != 0) std::abort();  // a failed decode leaves no partial record
    return 0;
  }
  auto once = vesk::Encode(*m);
  if (!once) std::abort();
  std::unique_ptr<google::protobuf::Message> again(proto->New());
  if (!vesk::Decode(*once, *again)) std::abort();
  auto twice = vesk::Encode(*again);
  if (!twice || *twice != *once) std::abort();
  (void)vesk::TextForm(*again);
  return 0;
}
