#include <gtest/gtest.h>

#include "support/store_env.h"

// The test command starts the local store before the integration tests.
TEST(LocalStore, IsReachable) { EXPECT_TRUE(testsupport::storeReachable(testsupport::storeEnv())); }
