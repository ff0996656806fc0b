#include "internal/libsystemd/loader.h"

#include <gtest/gtest.h>

namespace libsystemd {
namespace {

TEST(LibraryLoaderTest, MissingLibraryAndMissingSymbol) {
  LibraryLoader none({"libkelm-no-such-library.so.0", "libkelm-no-such-library.so"});
  auto missing = none.Symbol("sd_journal_open");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unable to open a handle to the library");

  LibraryLoader libc({"libc.so.6"});
  auto unresolved = libc.Symbol("sd_journal_open");
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().message().starts_with("error resolving symbol \"sd_journal_open\": "))
      << unresolved.error().message();
  EXPECT_NE(unresolved.error().message().find("undefined symbol: sd_journal_open"), std::string::npos);
  EXPECT_TRUE(libc.Symbol("strlen")) << "the library stays loaded after a missing symbol";
}

}  // namespace
}  // namespace libsystemd
