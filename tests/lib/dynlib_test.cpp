#include "lib/util/dynlib.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(DynLib, ResolvesSymbolsAndNamesWhatFailed) {
  DynLib z("libz.so.1");
  const char* (*version)() = nullptr;
  ASSERT_TRUE(z.Bind(version, "zlibVersion"));
  EXPECT_EQ(std::string(version()).substr(0, 1), "1");

  auto missing = z.Symbol("no_such_function");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "libz.so.1: no symbol no_such_function");

  // A library that cannot be opened keeps failing, with the loader's reason.
  DynLib absent("libvesk-absent.so.9");
  for (int i = 0; i < 2; ++i) {
    auto p = absent.Symbol("anything");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().text().starts_with("cannot load libvesk-absent.so.9: ")) << p.error().text();
  }
}

}  // namespace
}  // namespace vesk
