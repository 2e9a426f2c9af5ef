/*
 * Fixes the wording and equality of encode errors and the JSON shape of a finished encode's
 * result. The error tests build values through factory functions and compare texts exactly. The
 * result test writes JSON, reads it back with the shared reader, then damages one field at a time.
 */
#include "kiv/exporter/encode/encode_error.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "../support/result_readers.hpp"

namespace kiv::exporter {
namespace {

TEST(EncodeError, EveryCaseHasItsSentence) {
    // The expected text calls strerror too, because the system's wording for EBADF differs between
    // platforms. The unsupported case passes its sentence through with no prefix.
    const std::pair<EncodeError, std::string> cases[] = {
        {EncodeError::tooFewFrames(10, 7), "Expected 10 frames but only 7 arrived."},
        {EncodeError::tooManyFrames(5), "Expected 5 frames but more arrived."},
        {EncodeError::truncatedFrame(3), "The frame pipe closed partway through frame 3."},
        {EncodeError::pipe(std::strerror(EBADF)),
         std::string("Reading frames from fd 3 failed: ") + std::strerror(EBADF)},
        {EncodeError::unsupported("The movie would not take an audio track."),
         "The movie would not take an audio track."},
        {EncodeError::writer("the writer stopped."), "Writing the movie failed: the writer stopped."},
        {EncodeError::busy(), "An encode is already running."},
        {EncodeError::notRunning(), "No encode is running."},
        {EncodeError::noFramePipe(), "The helper was started without a frame pipe on fd 3."},
        {EncodeError::cancelled(), "The encode was cancelled."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        EXPECT_EQ(error.error().message, text);
    }
}

// Equality takes both the case and its payload: tooManyFrames(3) and truncatedFrame(3) carry the
// same number yet differ.
TEST(EncodeError, EqualOnlyWithTheSameCaseAndPayloads) {
    EXPECT_EQ(EncodeError::tooFewFrames(10, 7), EncodeError::tooFewFrames(10, 7));
    EXPECT_NE(EncodeError::tooFewFrames(10, 7), EncodeError::tooFewFrames(10, 8));
    EXPECT_NE(EncodeError::tooManyFrames(3), EncodeError::truncatedFrame(3));
    EXPECT_NE(EncodeError::writer("x"), EncodeError::pipe("x"));
    EXPECT_NE(EncodeError::writer("x"), EncodeError::writer("y"));
    EXPECT_EQ(EncodeError::cancelled(), EncodeError::cancelled());
}

TEST(EncodeResult, EncodesAndDecodesAllThreeKeys) {
    const EncodeResult result{"/out/a.mov", 30, 1.0};
    // Sorted keys make the text comparable as a whole. The duration 1.0 is written as 1, so the
    // reader has to accept an integer there.
    auto text = foundation::writeJson(result.toJson(), {.sortKeys = true});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, R"({"durationSeconds":1,"frames":30,"output":"/out/a.mov"})");

    auto json = nlohmann::json::parse(*text);
    EXPECT_EQ(readEncodeResult(json), result);
    for (const char* key : {"output", "frames", "durationSeconds"}) {
        auto missing = json;
        missing.erase(key);
        EXPECT_FALSE(readEncodeResult(missing)) << key;
    }
    // The other two fields stay valid in each object, so only the wrong type, a numeric output or
    // a fractional frame count, can cause the refusal.
    EXPECT_FALSE(readEncodeResult(nlohmann::json::parse(R"({"output":1,"frames":30,"durationSeconds":1})")));
    EXPECT_FALSE(
        readEncodeResult(nlohmann::json::parse(R"({"output":"a","frames":1.5,"durationSeconds":1})")));
}

}  // namespace
}  // namespace kiv::exporter
