/*
 * One test that succeeds whenever it compiles, links and runs.
 */
#include <gtest/gtest.h>
TEST(Placeholder, Builds) { SUCCEED(); }
