#pragma once
// Shared libraries loaded when first needed. The HTTP and archive stacks pull
// in dozens of libraries (TLS, LDAP, Kerberos, compressors) whose loading and
// initializers would cost every start of the program, while only a download
// or an unpack uses them: those callers load them here, by soname, and look
// up the few functions they call.

#include <optional>
#include <string>

#include "util/error.hpp"

namespace platform {

// The libraries of the system that the program loads for a capability of
// its own.
enum class SystemLibrary {
  Http,     // HTTP and TLS transfers (libcurl)
  Xz,       // xz decompression (liblzma)
  Archive,  // reading tar and zip archives (libarchive)
};

// The name by which the system's loader finds that library.
const char* system_library_name(SystemLibrary library);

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

// Looks up the functions of a table one by one, keeping the first failure.
class FunctionBinder {
 public:
  explicit FunctionBinder(const SharedLibrary& library) : library_(library) {}

  template <class F>
  void operator()(const char* name, F*& slot) {
    if (error_) return;
    if (auto bound = library_.bind(name, slot); !bound) error_ = std::move(bound.error());
  }

  const std::optional<util::Error>& error() const { return error_; }

 private:
  const SharedLibrary& library_;
  std::optional<util::Error> error_;
};

// The functions a caller uses of one library, as a table of pointers. The
// table type names its library (`static constexpr SystemLibrary library`, or
// a library outside those by its file name, `static constexpr const char*
// soname`) and lists its functions in `void bind_functions(FunctionBinder&
// bind)`, one `bind("name", slot)` each. The library is loaded on the first
// call; every later call gives the same table, or the same error.
template <class Table>
const char* library_name_of() {
  if constexpr (requires { Table::library; })
    return system_library_name(Table::library);
  else
    return Table::soname;
}

template <class Table>
const util::Result<Table>& library_functions() {
  static const util::Result<Table> table = []() -> util::Result<Table> {
    auto library = SharedLibrary::open(library_name_of<Table>());
    if (!library) return tl::unexpected(std::move(library.error()));
    Table loaded{};
    FunctionBinder bind(*library);
    loaded.bind_functions(bind);
    if (bind.error()) return tl::unexpected(*bind.error());
    return loaded;
  }();
  return table;
}

}  // namespace platform
