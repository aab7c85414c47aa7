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

}  // namespace
