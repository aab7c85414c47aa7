#include <cstring>

#include "platform/shared_library.hpp"

namespace {

TEST(SharedLibrary, BindsAFunctionOfALoadedLibrary) {
  auto lib = platform::SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(lib) << lib.error().message;
  decltype(&std::strlen) length = nullptr;
  ASSERT_TRUE(lib->bind("strlen", length));
  EXPECT_EQ(length("four"), 4u);
}

TEST(SharedLibrary, MissingLibraryAndMissingFunctionAreErrorsNamingThem) {
  auto missing = platform::SharedLibrary::open("libzelko-no-such-library.so.1");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("cannot load libzelko-no-such-library.so.1"), std::string::npos)
      << missing.error().message;

  auto lib = platform::SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(lib);
  void (*slot)() = nullptr;
  auto bound = lib->bind("zelko_no_such_function", slot);
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error().message.find("libc.so.6 has no function zelko_no_such_function"), std::string::npos)
      << bound.error().message;
  EXPECT_EQ(slot, nullptr);
}

struct LibcTable {
  static constexpr const char* soname = "libc.so.6";
  decltype(&std::strlen) length = nullptr;
  decltype(&std::strcmp) compare = nullptr;
  void bind_functions(platform::FunctionBinder& bind) {
    bind("strlen", length);
    bind("strcmp", compare);
  }
};

struct TableWithAMissingFunction {
  static constexpr const char* soname = "libc.so.6";
  decltype(&std::strlen) length = nullptr;
  void (*missing)() = nullptr;
  void (*after)() = nullptr;
  void bind_functions(platform::FunctionBinder& bind) {
    bind("zelko_no_such_function", missing);
    bind("zelko_also_missing", after);
    bind("strlen", length);
  }
};

// A table is loaded once and fills every slot; a missing function fails the
// whole table with the text of the first one missing, every time it is asked for.
TEST(SharedLibrary, FunctionTables) {
  const auto& libc = platform::library_functions<LibcTable>();
  ASSERT_TRUE(libc) << libc.error().message;
  EXPECT_EQ(libc->length("four"), 4u);
  EXPECT_EQ(libc->compare("a", "a"), 0);
  EXPECT_EQ(&platform::library_functions<LibcTable>(), &libc);

  const auto& broken = platform::library_functions<TableWithAMissingFunction>();
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("libc.so.6 has no function zelko_no_such_function"), std::string::npos)
      << broken.error().message;
  EXPECT_EQ(platform::library_functions<TableWithAMissingFunction>().error(), broken.error());
}

}  // namespace

namespace {

// Each capability names a library this system's loader finds, and one that
// holds a function the program binds from it.
TEST(SharedLibrary, SystemLibrariesLoad) {
  struct Case {
    platform::SystemLibrary library;
    const char* function;
  };
  for (const Case& c :
       {Case{platform::SystemLibrary::Http, "curl_easy_init"}, Case{platform::SystemLibrary::Xz, "lzma_code"},
        Case{platform::SystemLibrary::Archive, "archive_read_new"}}) {
    auto lib = platform::SharedLibrary::open(platform::system_library_name(c.library));
    ASSERT_TRUE(lib) << lib.error().message;
    void (*slot)() = nullptr;
    EXPECT_TRUE(lib->bind(c.function, slot)) << c.function;
  }
}

}  // namespace
