#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace platform {

namespace {

std::string last_dl_error() {
  const char* text = ::dlerror();
  return text ? text : "unknown error";
}

}  // namespace

const char* system_library_name(SystemLibrary library) {
  switch (library) {
    case SystemLibrary::Http:
      return "libcurl.so.4";
    case SystemLibrary::Xz:
      return "liblzma.so.5";
    case SystemLibrary::Archive:
      return "libarchive.so.13";
  }
  return "";
}

util::Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  // RTLD_LOCAL keeps the library's symbols out of the global scope, so it
  // cannot change how anything loaded later binds.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return util::fail(fmt::format("cannot load {}: {}", soname, last_dl_error()));
  return SharedLibrary(handle, soname);
}

util::Result<void*> SharedLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (!address) return util::fail(fmt::format("{} has no function {}: {}", soname_, name, last_dl_error()));
  return address;
}

}  // namespace platform
