// Every test of this program runs with one QApplication on the offscreen platform.
#include "browser_fixture.h"

namespace {
[[maybe_unused]] ::testing::Environment* const kQt =
    ::testing::AddGlobalTestEnvironment(new tbtest::QtEnvironment);
}  // namespace
