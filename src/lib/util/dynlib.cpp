#include "lib/util/dynlib.h"

#include <dlfcn.h>

namespace vesk {

Result<void*> DynLib::Symbol(const char* symbol) {
  std::call_once(once_, [this] {
    handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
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
