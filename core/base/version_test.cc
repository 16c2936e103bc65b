#include "core/base/version.h"

#include <gtest/gtest.h>

namespace tevra::base {
namespace {

TEST(Version, FirstSetWins) {
  // The process-wide value: before any set it is the short form.
  EXPECT_EQ(product_version_string(), kProductVersionShort);
  set_product_version("1.2.3");
  set_product_version("9.9.9");
  EXPECT_EQ(product_version_string(), "1.2.3");
}

}  // namespace
}  // namespace tevra::base
