#include "lib/pgp/rnp.h"

#include <fcntl.h>
#include <unistd.h>

namespace vesk::pgp {

Error RnpError(rnp_result_t r) { return Error(rnp_result_to_string(r)); }

Result<Ffi> NewFfi() {
  rnp_ffi_t raw = nullptr;
  if (auto r = rnp_ffi_create(&raw, "GPG", "GPG"); r != RNP_SUCCESS) return std::unexpected(RnpError(r));
  Ffi ffi(raw);
  // RNP writes its diagnostics to stderr unless told otherwise; the library
  // prints nothing. The ffi takes the descriptor and closes it when destroyed.
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail("cannot open /dev/null");
  if (auto r = rnp_ffi_set_log_fd(ffi.get(), fd); r != RNP_SUCCESS) {
    close(fd);
    return std::unexpected(RnpError(r));
  }
  return ffi;
}

namespace {
bool readNothing(void*, void*, size_t, size_t* read) {
  *read = 0;
  return true;
}
}  // namespace

Result<Input> InputFromMemory(const uint8_t* data, size_t len) {
  rnp_input_t raw = nullptr;
  // RNP refuses an empty memory input; an input at end of stream is the same thing.
  rnp_result_t r = len ? rnp_input_from_memory(&raw, data, len, false)
                       : rnp_input_from_callback(&raw, readNothing, nullptr, nullptr);
  if (r != RNP_SUCCESS) return std::unexpected(RnpError(r));
  return Input(raw);
}

namespace {
bool writeToSink(void* ctx, const void* buf, size_t len) {
  auto* sink = static_cast<SecretBytes*>(ctx);
  Append(*sink, static_cast<const uint8_t*>(buf), len);
  return true;
}
void closeSink(void* ctx, bool discard) {
  if (discard) static_cast<SecretBytes*>(ctx)->clear();
}
}  // namespace

Result<Output> OutputToBuffer(SecretBytes* sink) {
  rnp_output_t raw = nullptr;
  if (auto r = rnp_output_to_callback(&raw, writeToSink, closeSink, sink); r != RNP_SUCCESS)
    return std::unexpected(RnpError(r));
  return Output(raw);
}

}  // namespace vesk::pgp
