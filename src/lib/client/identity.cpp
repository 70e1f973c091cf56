#include "lib/client/identity.h"

namespace vesk::client {

Status Identity::Save() { return Fail("not implemented yet"); }
Status Identity::WipeFolder() { return Fail("not implemented yet"); }

Result<std::shared_ptr<Identity>> LoadIdentity(const std::string&, std::string_view) {
  return Fail("not implemented yet");
}
Result<std::shared_ptr<Identity>> CreateIdentity(const std::string&) { return Fail("not implemented yet"); }

}  // namespace vesk::client
