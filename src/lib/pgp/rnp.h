// RAII over the RNP FFI handles that the OpenPGP layer uses, and the small
// set-up every operation shares. Each operation makes its own in-memory ffi,
// so nothing here is shared between threads; a handle is destroyed by its
// owner, and owners are declared so that destruction runs in reverse order of
// creation.
//
// RNP and its crypto backend are loaded on first use (util/dynlib.h): loading
// them costs more than half of a short command's start, and the commands that
// only open our own password records never need them. Call RNP through
// Rnp(), whose members carry the rnp_* names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "lib/error.h"
#include "lib/pgp/secret.h"

namespace vesk::pgp {

// The RNP functions we call, each a member of the same name.
#define VESK_RNP_FUNCTIONS(X) X(rnp_buffer_destroy) X(rnp_dearmor) X(rnp_enarmor) X(rnp_ffi_create) \
  X(rnp_ffi_destroy) X(rnp_ffi_set_log_fd) X(rnp_ffi_set_pass_provider) X(rnp_import_keys) X(rnp_input_destroy) \
  X(rnp_input_from_callback) X(rnp_input_from_memory) X(rnp_key_25519_bits_tweaked) X(rnp_key_allows_usage) \
  X(rnp_key_export) X(rnp_key_get_alg) X(rnp_key_get_creation) X(rnp_key_get_curve) X(rnp_key_get_expiration) X(rnp_key_get_fprint) \
  X(rnp_key_get_keyid) X(rnp_key_get_subkey_at) X(rnp_key_get_subkey_count) X(rnp_key_handle_destroy) \
  X(rnp_key_have_public) X(rnp_key_have_secret) X(rnp_key_is_locked) X(rnp_key_is_primary) X(rnp_key_is_valid) \
  X(rnp_key_protect) X(rnp_key_remove) X(rnp_key_set_expiration) X(rnp_key_unlock) X(rnp_locate_key) \
  X(rnp_op_encrypt_add_password) X(rnp_op_encrypt_add_recipient) X(rnp_op_encrypt_create) X(rnp_op_encrypt_destroy) \
  X(rnp_op_encrypt_execute) X(rnp_op_encrypt_set_aead) X(rnp_op_encrypt_set_cipher) \
  X(rnp_op_encrypt_set_compression) X(rnp_op_encrypt_set_file_mtime) X(rnp_op_encrypt_set_file_name) \
  X(rnp_op_encrypt_set_flags) X(rnp_op_sign_add_signature) X(rnp_op_sign_destroy) X(rnp_op_sign_detached_create) \
  X(rnp_op_sign_execute) X(rnp_op_sign_set_creation_time) X(rnp_op_sign_set_hash) X(rnp_op_verify_create) \
  X(rnp_op_verify_destroy) X(rnp_op_verify_detached_create) X(rnp_op_verify_execute) \
  X(rnp_op_verify_get_protection_info) X(rnp_op_verify_get_signature_at) X(rnp_op_verify_get_signature_count) \
  X(rnp_op_verify_set_flags) X(rnp_op_verify_signature_get_status) X(rnp_output_destroy) X(rnp_output_to_callback) \
  X(rnp_result_to_string) X(rnp_version_string)

struct RnpApi {
#define VESK_RNP_MEMBER(name) decltype(&::name) name;
  VESK_RNP_FUNCTIONS(VESK_RNP_MEMBER)
#undef VESK_RNP_MEMBER
};

// The run-time name of the library loaded.
inline constexpr const char kRnpSoname[] = "librnp.so.0";

// Loads RNP once; an error names what could not be loaded.
Result<const RnpApi*> LoadRnp();
// The loaded RNP. Every path reaches it through NewFfi, InputFromMemory or
// OutputToBuffer, which report a failed load; should one not, a failed load
// ends the process as a missing library at start would.
const RnpApi& Rnp();

template <typename T, auto Destroy>
struct RnpDeleter {
  void operator()(T* p) const { (Rnp().*Destroy)(p); }
};

using Ffi = std::unique_ptr<rnp_ffi_st, RnpDeleter<rnp_ffi_st, &RnpApi::rnp_ffi_destroy>>;
using Input = std::unique_ptr<rnp_input_st, RnpDeleter<rnp_input_st, &RnpApi::rnp_input_destroy>>;
using Output = std::unique_ptr<rnp_output_st, RnpDeleter<rnp_output_st, &RnpApi::rnp_output_destroy>>;
using KeyHandle = std::unique_ptr<rnp_key_handle_st, RnpDeleter<rnp_key_handle_st, &RnpApi::rnp_key_handle_destroy>>;
using EncryptOp = std::unique_ptr<rnp_op_encrypt_st, RnpDeleter<rnp_op_encrypt_st, &RnpApi::rnp_op_encrypt_destroy>>;
using SignOp = std::unique_ptr<rnp_op_sign_st, RnpDeleter<rnp_op_sign_st, &RnpApi::rnp_op_sign_destroy>>;
using VerifyOp = std::unique_ptr<rnp_op_verify_st, RnpDeleter<rnp_op_verify_st, &RnpApi::rnp_op_verify_destroy>>;

// A string RNP allocated, released with rnp_buffer_destroy.
struct RnpString {
  char* p = nullptr;
  ~RnpString() {
    if (p) Rnp().rnp_buffer_destroy(p);
  }
  std::string str() const { return p ? std::string(p) : std::string(); }
};

// RNP's text for a result code, as the cause of an error.
Error RnpError(rnp_result_t r);

// A fresh ffi with in-memory key stores whose log goes to /dev/null.
Result<Ffi> NewFfi();

// Reads from memory that the caller keeps alive and unchanged.
Result<Input> InputFromMemory(const uint8_t* data, size_t len);

// Writes into *sink, which must outlive the output; SecretBytes wipes every
// buffer it drops.
Result<Output> OutputToBuffer(SecretBytes* sink);

// The binary packets inside ASCII armor, read by RNP's general reader (any
// armor type, headers, CRLF). The error is RNP's.
Result<SecretBytes> Dearmor(const uint8_t* data, size_t len);

}  // namespace vesk::pgp
