/*
 * Checks that a test program links with the library, by calling infraPlaceholder.
 */
#include <gtest/gtest.h>
namespace Korvex { namespace Ravud { int infraPlaceholder(); } }
TEST(Smoke, Links) { EXPECT_EQ(0, Korvex::Ravud::infraPlaceholder()); }
