/*
 * Keeps the token of the last stored answer as decimal text, in one file per server, and sends it
 * back with the next poll to that server.
 */
#include "lib/client/helpers/deliveryreceipt.h"

#include <charconv>

#include "lib/util/files.h"
#include "lib/util/random.h"
#include "lib/util/sha.h"

namespace vesk::client::helpers {

namespace {

constexpr size_t kNonceBytes = 16;

// Hashing gives a name of fixed length in plain hex digits, whatever characters the uid holds.
std::string ReceiptPath(const Folders& folders, const Server& server) {
  Bytes digest = Sha256(server.GetUid());
  return folders.Receipt(HexEncode(digest));
}

}  // namespace

void AttachDeliveryReceipt(const Folders& folders, const Server& server, vesklib::ToServerMessage& request) {
  auto* receipt = request.mutable_receipt();
  Bytes nonce = RandomBytes(kNonceBytes);
  receipt->set_nonce(std::string(nonce.begin(), nonce.end()));
  // A missing or unreadable file confirms nothing: the server sends again.
  auto text = ReadFileString(ReceiptPath(folders, server));
  if (!text) return;
  uint64_t token = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), token);
  // The whole file must be one number that fits 64 bits: "17" is sent as 17, while "17x" or an
  // empty file leaves stored unset.
  if (ec == std::errc() && end == text->data() + text->size()) receipt->set_stored(token);
}

Status KeepDeliveryReceipt(const Folders& folders, const Server& server,
                           const vesklib::FromServerMessage& answer) {
  // An absent proto3 field also reads as 0, so the token kept earlier stays.
  if (answer.receipt_token() == 0) return {};
  if (auto st = MkdirAll(folders.Receipts(), 0700); !st) return st;
  return WriteFileAtomic(ReceiptPath(folders, server), std::to_string(answer.receipt_token()), 0600, true);
}

}  // namespace vesk::client::helpers
