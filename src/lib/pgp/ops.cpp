/*
 * Turns a buffer into an encrypted OpenPGP message and back by driving RNP. Both directions build
 * the same chain: an input over the caller's memory, an output that appends to a local
 * SecretBytes, and an operation that joins the two. The local buffer is returned only once the
 * operation and then the output have been destroyed.
 */
#include "lib/pgp/ops.h"

#include <cstring>

#include "lib/util/time.h"

namespace vesk::pgp {
namespace {

// RNP calls this when it needs a password, and false declines. The size test leaves room for the
// terminating zero, so a 256-octet buffer takes at most 255 octets. A password with an embedded
// zero is refused because, read as a C string, it would be cut short.
bool providePassword(rnp_ffi_t, void* ctx, rnp_key_handle_t key, const char*, char buf[], size_t len) {
  const auto* pw = static_cast<const std::string*>(ctx);
  // Only the symmetric path asks without a key; secret keys are never locked here.
  if (!pw || key || pw->size() >= len || pw->find('\0') != std::string::npos) return false;
  std::memcpy(buf, pw->data(), pw->size());
  buf[pw->size()] = '\0';
  return true;
}

}  // namespace

Result<SecretBytes> Encrypt(rnp_ffi_t ffi, const uint8_t* data, size_t len, const EncryptTo& to) {
  auto input = InputFromMemory(data, len);
  if (!input) return std::unexpected(input.error());
  SecretBytes out;
  // Sized once: a large message would otherwise grow through copies of itself.
  out.reserve(len + 1024);
  auto output = OutputToBuffer(&out);
  if (!output) return std::unexpected(output.error());
  rnp_op_encrypt_t raw = nullptr;
  if (auto r = Rnp().rnp_op_encrypt_create(&raw, ffi, input->get(), output->get()); r != RNP_SUCCESS)
    return std::unexpected(RnpError(r));
  EncryptOp op(raw);
  auto check = [](rnp_result_t r) { return r == RNP_SUCCESS; };
  bool ok = check(Rnp().rnp_op_encrypt_set_cipher(op.get(), "AES256")) &&
            check(Rnp().rnp_op_encrypt_set_compression(op.get(), "Uncompressed", 0)) &&
            check(Rnp().rnp_op_encrypt_set_file_name(op.get(), "")) &&
            check(Rnp().rnp_op_encrypt_set_file_mtime(op.get(), static_cast<uint32_t>(UnixNow())));
  // NOWRAP encrypts the data as it stands; without it RNP would put a second literal packet around
  // the caller's own.
  if (ok && to.literalGiven) ok = check(Rnp().rnp_op_encrypt_set_flags(op.get(), RNP_ENCRYPT_NOWRAP));
  if (ok && to.recipient) ok = check(Rnp().rnp_op_encrypt_add_recipient(op.get(), to.recipient));
  if (ok && to.throwawayPassword)
    ok = check(Rnp().rnp_op_encrypt_add_password(op.get(), to.throwawayPassword->c_str(), "SHA256", 1024, "AES256"));
  if (!ok) return Fail("cannot set up encryption");
  if (auto r = Rnp().rnp_op_encrypt_execute(op.get()); r != RNP_SUCCESS) return std::unexpected(RnpError(r));
  // The operation was created on the output, so it goes first. The output writes through a pointer
  // to out, so it must be closed before out is handed back.
  op.reset();
  output->reset();
  return out;
}

Result<SecretBytes> Decrypt(rnp_ffi_t ffi, const uint8_t* data, size_t len, const std::string* password) {
  // Set even when password is null, which replaces a provider left on this ffi by an earlier call
  // along with its old pointer.
  if (auto r = Rnp().rnp_ffi_set_pass_provider(ffi, providePassword, const_cast<std::string*>(password));
      r != RNP_SUCCESS)
    return std::unexpected(RnpError(r));
  auto input = InputFromMemory(data, len);
  if (!input) return std::unexpected(input.error());
  SecretBytes out;
  out.reserve(len);
  auto output = OutputToBuffer(&out);
  if (!output) return std::unexpected(output.error());
  rnp_op_verify_t raw = nullptr;
  if (auto r = Rnp().rnp_op_verify_create(&raw, ffi, input->get(), output->get()); r != RNP_SUCCESS)
    return std::unexpected(RnpError(r));
  VerifyOp op(raw);
  if (auto r = Rnp().rnp_op_verify_set_flags(op.get(), RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT); r != RNP_SUCCESS)
    return std::unexpected(RnpError(r));
  if (auto r = Rnp().rnp_op_verify_execute(op.get()); r != RNP_SUCCESS) return std::unexpected(RnpError(r));
  RnpString mode;
  bool valid = false;
  if (auto r = Rnp().rnp_op_verify_get_protection_info(op.get(), &mode.p, nullptr, &valid); r != RNP_SUCCESS)
    return std::unexpected(RnpError(r));
  // RNP also processes unencrypted messages successfully, so a good result from execute does not
  // show that there was any encryption.
  if (mode.str() == "none") return Fail("message is not encrypted");
  if (!valid) return Fail("message is not integrity protected");
  op.reset();
  output->reset();
  return out;
}

}  // namespace vesk::pgp
