// Errors carry their causes; the long form lists them in order.
#include <gtest/gtest.h>

#include "quorvin_core/error.hpp"

using namespace quorvin_core;

// The outer fail() runs inside the handler, where the errno error is still current, and takes it
// as its cause. ENOENT is 2 on Linux, hence "(os error 2)".
TEST(Error, LongFormListsCauses) {
    try {
        try {
            fail_errno("Cannot open config file 'x'", ENOENT);
        } catch (...) {
            fail("Couldn't load config file at \"x\"");
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(long_form(e),
                  "Couldn't load config file at \"x\": Cannot open config file 'x': "
                  "No such file or directory (os error 2)");
    }
}

// With no exception being handled, the long form is the message alone.
TEST(Error, FailOutsideHandlerHasNoCause) {
    try {
        fail("alone");
    } catch (const std::exception& e) {
        EXPECT_EQ(long_form(e), "alone");
    }
}
