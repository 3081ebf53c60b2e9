/*
 * Checks that a Result holds either a value or an Error, and that ok(), value() and error() report
 * whichever it holds.
 */
#include <gtest/gtest.h>

#include "libs/base/error.h"

namespace {

TEST(Result, HoldsValueOrError) {
    zav::Result<int> value = 5;
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value.value(), 5);

    zav::Result<int> failure = zav::Error{zav::ErrorKind::ModelInvalid, "bad"};
    ASSERT_FALSE(failure.ok());
    EXPECT_EQ(failure.error().kind, zav::ErrorKind::ModelInvalid);
    EXPECT_EQ(failure.error().message, "bad");
}

}  // namespace
