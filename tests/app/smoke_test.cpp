/*
 * Checks that the dispatcher recognizes get_state as one of its commands.
 */
#include <gtest/gtest.h>

#include "app/dispatch.hpp"

TEST(Dispatcher, KnowsItsCommands) { EXPECT_TRUE(pellcove::Dispatcher::is_command("get_state")); }
