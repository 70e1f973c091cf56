// RAII over the RNP FFI handles that the OpenPGP layer uses, and the small
// set-up every operation shares. Each operation makes its own in-memory ffi,
// so nothing here is shared between threads; a handle is destroyed by its
// owner, and owners are declared so that destruction runs in reverse order of
// creation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "lib/error.h"
#include "lib/pgp/secret.h"

namespace vesk::pgp {

template <typename T, rnp_result_t (*Destroy)(T*)>
struct RnpDeleter {
  void operator()(T* p) const { Destroy(p); }
};

using Ffi = std::unique_ptr<rnp_ffi_st, RnpDeleter<rnp_ffi_st, rnp_ffi_destroy>>;
using Input = std::unique_ptr<rnp_input_st, RnpDeleter<rnp_input_st, rnp_input_destroy>>;
using Output = std::unique_ptr<rnp_output_st, RnpDeleter<rnp_output_st, rnp_output_destroy>>;
using KeyHandle = std::unique_ptr<rnp_key_handle_st, RnpDeleter<rnp_key_handle_st, rnp_key_handle_destroy>>;
using EncryptOp = std::unique_ptr<rnp_op_encrypt_st, RnpDeleter<rnp_op_encrypt_st, rnp_op_encrypt_destroy>>;
using SignOp = std::unique_ptr<rnp_op_sign_st, RnpDeleter<rnp_op_sign_st, rnp_op_sign_destroy>>;
using VerifyOp = std::unique_ptr<rnp_op_verify_st, RnpDeleter<rnp_op_verify_st, rnp_op_verify_destroy>>;

// A string RNP allocated, released with rnp_buffer_destroy.
struct RnpString {
  char* p = nullptr;
  ~RnpString() { rnp_buffer_destroy(p); }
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

}  // namespace vesk::pgp
