#pragma once
// Shared libraries loaded when first needed. The HTTP and archive stacks pull
// in dozens of libraries (TLS, LDAP, Kerberos, compressors) whose loading and
// initializers would cost every start of the program, while only a download
// or an unpack uses them: those callers load them here, by soname, and look
// up the few functions they call.

#include <string>

#include "util/error.hpp"

namespace platform {

// A library that stays loaded for the rest of the process.
class SharedLibrary {
 public:
  // Loads the library named `soname` (for example "libcurl.so.4").
  static util::Result<SharedLibrary> open(const char* soname);

  // Sets `slot` to the function `name` of the library or of a library it
  // depends on.
  template <class F>
  util::Result<void> bind(const char* name, F*& slot) const {
    auto address = symbol(name);
    if (!address) return tl::unexpected(std::move(address.error()));
    slot = reinterpret_cast<F*>(*address);
    return {};
  }

 private:
  explicit SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  util::Result<void*> symbol(const char* name) const;

  void* handle_;
  std::string soname_;
};

}  // namespace platform
