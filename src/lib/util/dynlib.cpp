#include "lib/util/dynlib.h"

#include <dlfcn.h>

namespace vesk {

Result<void*> DynLib::Symbol(const char* symbol) {
  std::call_once(once_, [this] {
    // Lazy binding, as for the libraries loaded at start: binding every
    // function of the OpenPGP library and its backend up front costs more
    // than a short command uses of them. (A symbol missing from an installed
    // library would then fail at its first call, as it would at start.)
    handle_ = dlopen(soname_, RTLD_LAZY | RTLD_LOCAL);
    if (!handle_) {
      const char* why = dlerror();
      openError_ = why ? why : "unknown reason";
    }
  });
  if (!handle_) return Fail(std::string("cannot load ") + soname_ + ": " + openError_);
  dlerror();
  void* p = dlsym(handle_, symbol);
  if (!p) return Fail(std::string(soname_) + ": no symbol " + symbol);
  return p;
}

}  // namespace vesk
