/*
 * Runs throwing blocks through KIVExceptionBarrier and checks the text each exception turns into.
 * A table pairs a block with its expected description, and performBlock, which fills an error
 * passed by pointer, and perform, which returns a status, have to give the same text for it. A
 * block that returns normally must leave the caller's error as it was.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "kiv/exporter/support/exception_barrier.hpp"

namespace kiv::exporter {
namespace {

struct Unnamed : std::exception {
    const char* what() const noexcept override { return ""; }
};
// Has no what() to read, so the expected text is the type's qualified name; moving or renaming
// this struct changes the string in the table.
struct Plain {};

TEST(KIVExceptionBarrier, TurnsExceptionsIntoErrors) {
    struct Case {
        std::string name;
        std::function<void()> block;
        std::string description;
    };
    const std::vector<Case> cases{
        {"reason", [] { throw std::runtime_error("the writer refused the input"); },
         "the writer refused the input"},
        {"no reason", [] { throw Unnamed(); }, "kiv::exporter::(anonymous namespace)::Unnamed"},
        {"not an exception class", [] { throw Plain(); }, "kiv::exporter::(anonymous namespace)::Plain"},
        {"a number", [] { throw 42; }, "int"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BarrierError error;
        EXPECT_FALSE(KIVExceptionBarrier::performBlock(c.block, &error));
        EXPECT_EQ(error.description, c.description);
        // The error pointer is optional: with null, the return value alone reports the failure.
        EXPECT_FALSE(KIVExceptionBarrier::performBlock(c.block, nullptr));
        const auto status = KIVExceptionBarrier::perform(c.block);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message, c.description);
    }
    EXPECT_EQ(BarrierError::kDomain, "works.kiv.video.native-exporter.exception");
    EXPECT_EQ(BarrierError::kCode, 1);
}

TEST(KIVExceptionBarrier, ABlockThatReturnsLeavesTheErrorAlone) {
    int ran = 0;
    BarrierError error{"untouched"};
    EXPECT_TRUE(KIVExceptionBarrier::performBlock([&] { ++ran; }, &error));
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(error.description, "untouched");
    EXPECT_TRUE(KIVExceptionBarrier::perform([] {}));
}

}  // namespace
}  // namespace kiv::exporter
