// Test-only: the shared log capture under the names the hooks tests use.
#pragma once

#include "tests/support/testing/log_capture.h"

namespace tevra::hooks::test {

using tevra::testing::count_of;
using tevra::testing::logged_during;

}  // namespace tevra::hooks::test
