#include "kiv/cutout/corrections.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kiv/foundation/base64.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::cutout {
namespace {

using foundation::Base64Alphabet;
using foundation::base64Encode;
using nlohmann::json;

const std::string kPainted = "A painted mask correction is invalid.";
const std::string kTracked = "A tracked mask correction is invalid.";
const std::string kNotBase64 = "--corrections is not valid base64url data.";

std::string payload(const json& strokes) {
    return base64Encode(strokes.dump(), Base64Alphabet::url, false);
}

json stroke(json changes = json::object()) {
    json s = {
        {"mode", "restore"}, {"radius", 0.1}, {"softness", 0.5}, {"points", {{{"x", 0.5}, {"y", 0.5}}}}};
    s.update(changes);
    return s;
}

json keyframe(double seconds, double offsetX = 0, double scale = 1) {
    return {
        {"seconds", seconds}, {"offsetX", offsetX}, {"offsetY", 0}, {"scale", scale}, {"confidence", 0.9}};
}

json track(json keyframes, double anchor = 0) {
    return {{"anchorSeconds", anchor}, {"keyframes", keyframes}};
}

json points(size_t count) {
    return json(std::vector<json>(count, {{"x", 0.25}, {"y", 0.75}}));
}

json keyframes(size_t count) {
    json list = json::array();
    for (size_t i = 0; i < count; ++i) list.push_back(keyframe(double(i) / 30));
    return list;
}

std::string messageOf(const CutoutResult<std::vector<CorrectionStroke>>& result) {
    return result ? "(decoded)" : result.error().errorDescription();
}

TEST(Corrections, BothAlphabetsPaddedOrNotDecodeAlike) {
    // An unknown key is ignored; the question marks and ">" make "/" and "+" in standard base64.
    const std::string text =
        R"([{"mode":"erase","radius":0.25,"softness":0.5,"points":[{"x":0.5,"y":0.75}],"note":"?????>~"}])";
    const std::string standard = base64Encode(text);
    ASSERT_NE(standard.find('+'), std::string::npos);
    ASSERT_NE(standard.find('/'), std::string::npos);
    ASSERT_TRUE(standard.ends_with("=="));

    const std::vector<CorrectionStroke> expected{
        {CorrectionMode::erase, 0.25f, 0.5f, {{0.5f, 0.75f}}, std::nullopt}};
    for (const std::string& form :
         {standard, standard.substr(0, standard.size() - 1), base64Encode(text, Base64Alphabet::url, false),
          base64Encode(text, Base64Alphabet::url, true), base64Encode(text, {}, false)}) {
        auto decoded = decodeCorrections(form);
        ASSERT_TRUE(decoded) << form << ": " << messageOf(decoded);
        EXPECT_EQ(*decoded, expected) << form;
    }
}

TEST(Corrections, PayloadTextFailures) {
    const std::string empty = base64Encode(std::string_view("[]"));  // "W10="
    EXPECT_TRUE(decodeCorrections(empty));
    EXPECT_TRUE(decodeCorrections(empty)->empty());

    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"W10xW", kNotBase64},  // five characters: three "=" would be needed
        {"W1 0", kNotBase64},   // a blank inside
        {"W10\n", kNotBase64},  // a line break
        {"W10=\n", kNotBase64},
        {"W=10", kNotBase64},  // padding inside
        {"W10===", kNotBase64},
        {"@W10", kNotBase64},
        {"", "The corrections are not valid JSON."},
        {base64Encode(std::string_view("[1,")), "The corrections are not valid JSON."},
        {payload(json::object()), "The corrections are not a JSON array of strokes."},
    };
    for (const Case& c : cases) EXPECT_EQ(messageOf(decodeCorrections(c.text)), c.message) << c.text;
}

TEST(Corrections, ReaderErrorsNameTheKey) {
    json noRadius = stroke();
    noRadius.erase("radius");
    struct Case {
        json strokes;
        std::string message;
    };
    const Case cases[] = {
        {{stroke({{"mode", "paint"}})},
         R"(The corrections have the mode "paint" at [0]; it must be "restore" or "erase".)"},
        {{stroke({{"mode", "Restore"}})},
         R"(The corrections have the mode "Restore" at [0]; it must be "restore" or "erase".)"},
        {{stroke(), noRadius}, R"(The corrections lack the key "radius" at [1].)"},
        {{stroke({{"radius", "0.1"}})}, R"(The corrections need a number for the key "radius" at [0].)"},
        {{stroke({{"radius", nullptr}})},
         R"(The corrections have null for the key "radius" at [0], which needs a number.)"},
        {{stroke({{"radius", 1e39}})},
         R"(The corrections have a number for the key "radius" at [0] that does not fit its type.)"},
        {{stroke({{"points", {{{"x", 0.5}, {"y", 0.5}}, nullptr}}})},
         R"(The corrections have null for the element at [0].points[1], which needs an object.)"},
        {{stroke({{"track", track({{{"seconds", 1}}})}})},
         R"(The corrections lack the key "offsetX" at [0].track.keyframes[0].)"},
        {{stroke({{"track", 5}})}, R"(The corrections need an object for the key "track" at [0].)"},
        {{7}, "The corrections need an object for the element at [0]."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageOf(decodeCorrections(payload(c.strokes))), c.message) << c.strokes;

    // "track": null is a stroke without a track.
    auto untracked = decodeCorrections(payload(json::array({stroke({{"track", nullptr}})})));
    ASSERT_TRUE(untracked) << messageOf(untracked);
    EXPECT_FALSE((*untracked)[0].track.has_value());
}

TEST(Corrections, LimitsOfStrokesAndTracks) {
    struct Case {
        const char* name;
        json strokes;
        std::string message;  // empty: accepted
    };
    const auto tracked = [](json keyframes, double anchor = 0) {
        return stroke({{"track", track(keyframes, anchor)}});
    };
    const Case cases[] = {
        {"radius 0", {stroke({{"radius", 0}})}, kPainted},
        {"radius 0.5", {stroke({{"radius", 0.5}})}, ""},
        {"radius above 0.5", {stroke({{"radius", 0.5001}})}, kPainted},
        {"softness 0", {stroke({{"softness", 0}})}, ""},
        {"softness 1", {stroke({{"softness", 1}})}, ""},
        {"softness below 0", {stroke({{"softness", -0.01}})}, kPainted},
        {"corner points", {stroke({{"points", {{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 1}}}}})}, ""},
        {"point outside", {stroke({{"points", {{{"x", 1.0001}, {"y", 0.5}}}}})}, kPainted},
        {"no points", {stroke({{"points", json::array()}})}, kPainted},
        {"10000 points", {stroke({{"points", points(10000)}})}, ""},
        {"10001 points", {stroke({{"points", points(10001)}})}, kPainted},
        {"20000 keyframes", {tracked(keyframes(20000))}, ""},
        {"20001 keyframes", {tracked(keyframes(20001))}, kTracked},
        {"no keyframes", {tracked(json::array())}, kTracked},
        {"equal times", {tracked({keyframe(1), keyframe(1), keyframe(2)})}, ""},
        {"times going back", {tracked({keyframe(2), keyframe(1)})}, kTracked},
        {"scale 10", {tracked({keyframe(0, 0, 10)})}, ""},
        {"scale 0", {tracked({keyframe(0, 0, 0)})}, kTracked},
        {"offsetX -2", {tracked({keyframe(0, -2)})}, ""},
        {"offsetX -2.01", {tracked({keyframe(0, -2.01)})}, kTracked},
        {"negative anchor", {tracked({keyframe(0)}, -0.5)}, kTracked},
        {"negative seconds", {tracked({keyframe(-1)})}, kTracked},
        {"painted before tracked", {tracked({keyframe(2), keyframe(1)}), stroke({{"radius", 0}})}, kTracked},
        {"painted of a later stroke first",
         {stroke({{"radius", 0}}), tracked({keyframe(2), keyframe(1)})},
         kPainted},
        {"a stroke's painted limits first",
         {stroke({{"radius", 0}, {"track", track({keyframe(2), keyframe(1)})}})},
         kPainted},
    };
    for (const Case& c : cases) {
        auto decoded = decodeCorrections(payload(c.strokes));
        EXPECT_EQ(decoded ? "" : decoded.error().errorDescription(), c.message) << c.name;
        if (!decoded) {
            EXPECT_EQ(decoded.error().kind(), CutoutError::Kind::failed) << c.name;
        }
    }
}

TEST(Corrections, EncodedStrokesDecodeUnchanged) {
    const std::vector<CorrectionStroke> strokes{
        {CorrectionMode::restore, 0.12f, 0.3f, {{0.1f, 0.2f}, {0.3f, 0.4f}}, std::nullopt},
        {CorrectionMode::erase,
         0.05f,
         1.0f,
         {{1.0f, 0.0f}},
         CorrectionTrack{1.5, {{1.0, 0.1f, -0.2f, 1.5f, 0.75f}, {2.5, 0.0f, 0.0f, 1.0f, 1.0f}}}},
    };
    auto text = foundation::writeJson(toJson(strokes));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("\"track\""), text->rfind("\"track\"")) << "only the tracked stroke writes a track";
    auto decoded = decodeCorrections(base64Encode(*text, Base64Alphabet::url, false));
    ASSERT_TRUE(decoded) << messageOf(decoded);
    EXPECT_EQ(*decoded, strokes);
}

TEST(Corrections, FileArgument) {
    testsupport::TempDir dir;
    // About 200 KiB of payload: more than one program argument may carry.
    const json strokes = json::array({stroke({{"points", points(8000)}})});
    const std::string inlineText = payload(strokes);
    ASSERT_GT(inlineText.size(), 200u * 1024);
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.file(name), std::ios::binary) << text;
        return "@" + dir.file(name).string();
    };

    auto fromInline = correctionsFromArgument(inlineText);
    ASSERT_TRUE(fromInline) << messageOf(fromInline);
    for (const std::string ending : {"", "\n", "\r\n"}) {
        auto fromFile = correctionsFromArgument(write("payload.txt", inlineText + ending));
        ASSERT_TRUE(fromFile) << messageOf(fromFile);
        EXPECT_EQ(*fromFile, *fromInline);
    }
    EXPECT_EQ(messageOf(correctionsFromArgument(write("twice.txt", inlineText + "\n\n"))), kNotBase64)
        << "only one line break is dropped";
    EXPECT_EQ(messageOf(correctionsFromArgument(write("bad.txt", "W1 0\n"))), kNotBase64);

    const std::string missing = dir.file("missing.txt").string();
    auto unreadable = correctionsFromArgument("@" + missing);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(),
              CutoutError::failed("The corrections file cannot be read: " + missing + "."));
    EXPECT_EQ(messageOf(correctionsFromArgument("@" + dir.path().string())),
              "The corrections file is not a regular file: " + dir.path().string() + ".");
}

TEST(Corrections, Motion) {
    const auto at = [](std::vector<CorrectionKeyframe> keyframes, double seconds) {
        CorrectionStroke stroke{
            CorrectionMode::restore, 0.1f, 0, {{0, 0}}, CorrectionTrack{0, std::move(keyframes)}};
        return stroke.motion(seconds);
    };
    const std::vector<CorrectionKeyframe> two{{1, 0, 0, 1, 1}, {3, 0.2f, -0.4f, 2, 1}};
    struct Case {
        std::vector<CorrectionKeyframe> keyframes;
        double seconds;
        CorrectionMotion expected;
    };
    const Case cases[] = {
        {two, 2, {0.1f, -0.2f, 1.5f}},
        {two, 0, {0, 0, 1}},
        {two, 1, {0, 0, 1}},
        {two, 10, {0.2f, -0.4f, 2}},
        {two, 3, {0.2f, -0.4f, 2}},
        // Two keyframes at one time: that time takes the first of them...
        {{{1, 0, 0, 1, 1}, {2, 0.1f, 0, 1, 1}, {2, 0.5f, 0, 1, 1}, {4, 0.5f, 0, 1, 1}}, 2, {0.1f, 0, 1}},
        // ...except at the last keyframe's own time, which takes the last.
        {{{1, 0, 0, 1, 1}, {3, 0.1f, 0, 1, 1}, {3, 0.3f, 0, 3, 1}}, 3, {0.3f, 0, 3}},
        {{{1, 0.4f, 0, 1, 1}, {1, 0.6f, 0, 1, 1}}, 1, {0.4f, 0, 1}},
        {{}, 5, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        const CorrectionMotion motion = at(c.keyframes, c.seconds);
        EXPECT_FLOAT_EQ(motion.offsetX, c.expected.offsetX) << c.seconds;
        EXPECT_FLOAT_EQ(motion.offsetY, c.expected.offsetY) << c.seconds;
        EXPECT_FLOAT_EQ(motion.scale, c.expected.scale) << c.seconds;
    }
    const CorrectionStroke untracked{CorrectionMode::erase, 0.1f, 0, {{0, 0}}, std::nullopt};
    EXPECT_EQ(untracked.motion(-5), (CorrectionMotion{0, 0, 1}));
    EXPECT_EQ(untracked.motion(7), (CorrectionMotion{0, 0, 1}));
}

}  // namespace
}  // namespace kiv::cutout
