#include "lib/pgp/rnp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib/util/dynlib.h"
#include "lib/util/fd.h"

namespace vesk::pgp {

namespace {

Result<RnpApi> bind() {
  static DynLib lib(kRnpSoname);
  RnpApi api{};
#define VESK_RNP_BIND(name) \
  if (auto s = lib.Bind(api.name, #name); !s) return Fail(s.error());
  VESK_RNP_FUNCTIONS(VESK_RNP_BIND)
#undef VESK_RNP_BIND
  return api;
}

}  // namespace

Result<const RnpApi*> LoadRnp() {
  // The first outcome, good or bad, stands.
  static const Result<RnpApi> api = bind();
  if (!api) return Fail(api.error());
  return &*api;
}

const RnpApi& Rnp() {
  auto api = LoadRnp();
  if (!api) {
    std::fprintf(stderr, "vesk: %s\n", api.error().text().c_str());
    std::abort();
  }
  return **api;
}

Error RnpError(rnp_result_t r) {
  // A result code can reach here before anything loaded RNP (our own checks
  // use its codes); its text is then not worth loading the library for.
  if (r == RNP_ERROR_BAD_PASSWORD) return Error(ErrorKind::kWrongPassword, "Bad password");
  auto api = LoadRnp();
  if (!api) return Error("RNP error " + std::to_string(r));
  return Error((*api)->rnp_result_to_string(r));
}

Result<Ffi> NewFfi() {
  if (auto api = LoadRnp(); !api) return Fail(api.error());
  rnp_ffi_t raw = nullptr;
  if (auto r = Rnp().rnp_ffi_create(&raw, "GPG", "GPG"); r != RNP_SUCCESS) return Fail(RnpError(r));
  Ffi ffi(raw);
  // RNP writes its diagnostics to stderr unless told otherwise; the library
  // prints nothing. The ffi takes the descriptor and closes it when destroyed.
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null) return Fail("cannot open /dev/null");
  if (auto r = Rnp().rnp_ffi_set_log_fd(ffi.get(), null.get()); r != RNP_SUCCESS) return Fail(RnpError(r));
  (void)null.release();  // the ffi's now
  return ffi;
}

namespace {
bool readNothing(void*, void*, size_t, size_t* read) {
  *read = 0;
  return true;
}
}  // namespace

Result<Input> InputFromMemory(const uint8_t* data, size_t len) {
  if (auto api = LoadRnp(); !api) return Fail(api.error());
  rnp_input_t raw = nullptr;
  // RNP refuses an empty memory input; an input at end of stream is the same thing.
  rnp_result_t r = len ? Rnp().rnp_input_from_memory(&raw, data, len, false)
                       : Rnp().rnp_input_from_callback(&raw, readNothing, nullptr, nullptr);
  if (r != RNP_SUCCESS) return Fail(RnpError(r));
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
  if (auto api = LoadRnp(); !api) return Fail(api.error());
  rnp_output_t raw = nullptr;
  if (auto r = Rnp().rnp_output_to_callback(&raw, writeToSink, closeSink, sink); r != RNP_SUCCESS)
    return Fail(RnpError(r));
  return Output(raw);
}

Result<SecretBytes> Dearmor(const uint8_t* data, size_t len) {
  auto input = InputFromMemory(data, len);
  if (!input) return Fail(input.error());
  SecretBytes out;
  auto output = OutputToBuffer(&out);
  if (!output) return Fail(output.error());
  if (auto r = Rnp().rnp_dearmor(input->get(), output->get()); r != RNP_SUCCESS) return Fail(RnpError(r));
  output->reset();  // flushes into out
  return out;
}

}  // namespace vesk::pgp
