/*
 * Checks how request bodies become typed records and back. A line of text is parsed to JSON, then
 * read into a record; a failure at either step becomes one sentence that names the path of the
 * offending value, such as chain[1].key. decodeText runs both steps and failureOf reduces the
 * outcome to its sentence, so the failure tests are tables of lines and sentences. The last test
 * goes the other way, writing records out and reading them back. Decoding judges presence and type
 * only: an empty target or a negative frame count passes.
 */
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "gtest/gtest.h"
#include "kiv/exporter/protocol/wire_records.hpp"
#include "kiv/foundation/json.hpp"
#include "kiv/foundation/json_record.hpp"

namespace kiv::exporter {
namespace {

// Parses the line first, as the server does: text that is not JSON fails as corrupted data with an
// empty path.
template <class Record>
Decoded<Record> decodeText(std::string_view line) {
    auto parsed = foundation::readJson(line);
    if (!parsed) return foundation::JsonReadError{foundation::JsonReadError::Kind::dataCorrupted, {}};
    // The parsed document stays alive in this scope while the record is read from it.
    return foundation::readRecord<Record>(*parsed);
}

// The sentence of a failed decoding, or "" when the body decoded.
template <class Record>
std::string failureOf(const std::string& line) {
    auto decoded = decodeText<Record>(line);
    // Comparing with an expected sentence therefore also fails when a line decodes that should
    // not.
    return decoded ? "" : describe(decoded.error());
}

TEST(WireRecordsTest, EncodeStartFailuresNameTheirPath) {
    // The members of a complete video object without its braces, so that a case can close the
    // object at once or first append one more member, as the bitrate case does.
    const std::string video =
        R"("codec":"h264","width":1920,"height":1080,"frameRateNumerator":30,"frameRateDenominator":1)";
    struct Case {
        std::string line;
        const char* sentence;
    };
    // Null counts as missing for a required key. Reading stops at the first failure in the
    // record's own order: with height absent and frameRateNumerator a string, only video.height is
    // reported. A string for a whole number is a wrong type, while a number that does not fit,
    // such as 1920.5 or 9223372036854775808 (one above the largest 64-bit integer), is "not
    // valid". For [1] the failure is at the top level, so the path is empty and the sentence
    // starts with a space.
    const Case cases[] = {
        {R"({"container":"mov","video":{)" + video + "}}", "missing output."},
        {R"({"output":null,"container":"mov","video":{)" + video + "}}", "missing output."},
        {R"({"output":5,"container":"mov","video":{)" + video + "}}",
         "output has the wrong type; expected a string."},
        {R"({"output":"/a","container":"mov","video":5})",
         "video has the wrong type; expected an object or a list."},
        {R"({"output":"/a","container":"mov","video":[]})",
         "video has the wrong type; expected an object or a list."},
        {R"({"output":"/a","container":"mov","video":{"codec":"h264","width":2,"frameRateNumerator":"x"}})",
         "missing video.height."},
        {R"({"output":"/a","container":"mov","video":{"codec":"h264","width":"1920"}})",
         "video.width has the wrong type; expected a whole number."},
        {R"({"output":"/a","container":"mov","video":{"codec":"h264","width":1920.5}})",
         "video.width is not valid."},
        {R"({"output":"/a","container":"mov","video":{"codec":"h264","width":1e19}})",
         "video.width is not valid."},
        {R"({"output":"/a","container":"mov","video":{"codec":"h264","width":9223372036854775808}})",
         "video.width is not valid."},
        {R"({"output":"/a","container":"mov","video":{)" + video + R"(,"bitrate":"fast"}})",
         "video.bitrate has the wrong type; expected a number."},
        {R"({"output":"/a","container":"mov","video":{)" + video + R"(},"audio":{"codec":"aac"}})",
         "missing audio.input."},
        {R"({"output":"/a","container":"mov","video":{)" + video + R"(},"audio":true})",
         "audio has the wrong type; expected an object or a list."},
        {R"({"output":)", "the request is not valid JSON."},
        {R"([1])", " has the wrong type; expected an object or a list."},
    };
    for (const auto& c : cases) EXPECT_EQ(failureOf<WireEncodeStart>(c.line), c.sentence) << c.line;
}

TEST(WireRecordsTest, EncodeStartReadsValuesAndOptionalKeys) {
    // Keys the record does not know are passed over: the top-level "frames" is a string and does
    // no harm, since only the one inside video is read. There it is null, which reads as absent
    // for an optional key. 1920.0 is accepted as a whole number because it has no fraction.
    auto decoded = decodeText<WireEncodeStart>(
        R"({"id":"1","command":"encode.start","frames":"ignored","output":"/m.mov","container":"mov",)"
        R"("video":{"codec":"h264","width":1920.0,"height":1080,"frameRateNumerator":30000,)"
        R"("frameRateDenominator":1001,"bitrate":8e6,"keyFrameIntervalSeconds":2.5,"frames":null,"extra":1},)"
        R"("audio":{"input":"/a.wav","codec":"aac","bitrate":128000}})");
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(decoded) << describe(decoded.error());
    const auto& wire = *decoded;
    EXPECT_EQ(wire.output, "/m.mov");
    EXPECT_EQ(wire.container, "mov");
    EXPECT_EQ(wire.video.codec, "h264");
    EXPECT_EQ(wire.video.width, 1920);
    EXPECT_EQ(wire.video.height, 1080);
    EXPECT_EQ(wire.video.frameRateNumerator, 30000);
    EXPECT_EQ(wire.video.frameRateDenominator, 1001);
    EXPECT_EQ(wire.video.bitrate, 8000000.0);
    EXPECT_EQ(wire.video.keyFrameIntervalSeconds, 2.5);
    EXPECT_EQ(wire.video.frames, std::nullopt);
    ASSERT_TRUE(wire.audio);
    EXPECT_EQ(wire.audio->input, "/a.wav");
    EXPECT_EQ(wire.audio->bitrate, 128000.0);

    // Leaving audio out and giving it as null must come to the same thing.
    for (const char* audio : {"", R"(,"audio":null)"}) {
        auto withoutAudio = decodeText<WireEncodeStart>(
            std::string(
                R"({"output":"/m.mov","container":"mov","video":{"codec":"h264","width":2,"height":2,)"
                R"("frameRateNumerator":1,"frameRateDenominator":1})") +
            audio + "}");
        ASSERT_TRUE(withoutAudio);
        EXPECT_FALSE(withoutAudio->audio);
    }
}

TEST(WireRecordsTest, AudioProcessChainAndChannels) {
    struct Case {
        const char* line;
        const char* sentence;
    };
    // List positions count from 0, so the second effect is chain[1]. A null entry is reported as
    // missing, a 5 as a wrong type, and an effect without its key by the path down to that key. An
    // object given for chain is refused even though the shared sentence mentions objects.
    const Case failures[] = {
        {R"({"input":"/a","output":"/b","chain":[{"key":"aufx/nbeq/appl"},{"state":"AA=="}]})",
         "missing chain[1].key."},
        {R"({"input":"/a","output":"/b","chain":[{"key":"k"},null]})", "missing chain[1]."},
        {R"({"input":"/a","output":"/b","chain":[{"key":"k"},5]})",
         "chain[1] has the wrong type; expected an object or a list."},
        {R"({"input":"/a","output":"/b","chain":[{"key":7}]})",
         "chain[0].key has the wrong type; expected a string."},
        {R"({"input":"/a","output":"/b","chain":{"key":"k"}})",
         "chain has the wrong type; expected an object or a list."},
        {R"({"input":"/a","output":"/b","channels":2.5})", "channels is not valid."},
        {R"({"output":"/b"})", "missing input."},
    };
    for (const auto& c : failures) EXPECT_EQ(failureOf<WireAudioProcess>(c.line), c.sentence) << c.line;

    // An empty chain is not an absent one: the optional holds a value, which is an empty list.
    // Code that tests only whether chain is set will see the two differently.
    auto empty = decodeText<WireAudioProcess>(R"({"input":"/a","output":"/b","chain":[]})");
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->chain);
    EXPECT_TRUE(empty->chain->empty());
    for (const char* line :
         {R"({"input":"/a","output":"/b","chain":null})", R"({"input":"/a","output":"/b"})"}) {
        auto absent = decodeText<WireAudioProcess>(line);
        ASSERT_TRUE(absent);
        EXPECT_FALSE(absent->chain);
        EXPECT_FALSE(absent->channels);
    }
    auto full = decodeText<WireAudioProcess>(
        R"({"input":"/a","output":"/b","channels":2,"chain":[{"key":"a/b/c","state":"AA=="},{"key":"d","state":null}]})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->channels, 2);
    ASSERT_EQ(full->chain->size(), 2u);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((*full->chain)[0], (WireEffect{"a/b/c", "AA=="}));
    EXPECT_EQ((*full->chain)[1], (WireEffect{"d", std::nullopt}));
}

TEST(WireRecordsTest, SmallBodies) {
    EXPECT_EQ(failureOf<WireEffectsEdit>(R"({"effect":{}})"), "missing effect.key.");
    EXPECT_EQ(failureOf<WireEffectsEdit>(R"({"effect":"aufx/nbeq/appl"})"),
              "effect has the wrong type; expected an object or a list.");
    auto edit = decodeText<WireEffectsEdit>(R"({"effect":{"key":"aufx/nbeq/appl"}})");
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->effect, (WireEffect{"aufx/nbeq/appl", std::nullopt}));

    EXPECT_EQ(failureOf<WireAudioCancel>(R"({"target":3})"), "target has the wrong type; expected a string.");
    // An empty target is still a string, so it decodes; whether it names a job is not decided
    // here.
    auto cancel = decodeText<WireAudioCancel>(R"({"target":""})");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->target, "");

    EXPECT_EQ(failureOf<WireEncodeFinish>(R"({"id":"a"})"), "missing frames.");
    EXPECT_EQ(failureOf<WireEncodeFinish>(R"({"frames":null})"), "missing frames.");
    // A number in quotes is not converted: "10" is refused as a string, while 2.5 below has the
    // right kind but is not whole.
    EXPECT_EQ(failureOf<WireEncodeFinish>(R"({"frames":"10"})"),
              "frames has the wrong type; expected a whole number.");
    EXPECT_EQ(failureOf<WireEncodeFinish>(R"({"frames":2.5})"), "frames is not valid.");
    auto finish = decodeText<WireEncodeFinish>(R"({"frames":2147483647})");
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->frames, 2147483647);
    // The lowest 64-bit value must arrive exactly, without passing through a double or being
    // refused for its sign.
    auto negative = decodeText<WireEncodeFinish>(R"({"frames":-9223372036854775808})");
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->frames, INT64_MIN);
}

TEST(WireRecordsTest, RecordsReadBackWhatIsWritten) {
    // The values are given in the order of the members, so reordering the fields of a record
    // changes what these braces mean.
    const WireEncodeStart start{"/m.mov",
                                "mov",
                                {"h264", 1920, 1080, 30000, 1001, 8e6, 2.5, 300},
                                WireEncodeStart::Audio{"/a.wav", "aac", 128000}};
    const auto text = foundation::writeJson(foundation::writeRecord(start));
    ASSERT_TRUE(text.ok());
    // The text is compared as a whole, so the order of the keys counts as well as their values.
    // The bitrate of 8e6 is written as 8000000, without exponent or fraction.
    EXPECT_EQ(*text,
              R"({"output":"/m.mov","container":"mov","video":{"codec":"h264","width":1920,"height":1080,)"
              R"("frameRateNumerator":30000,"frameRateDenominator":1001,"bitrate":8000000,)"
              R"("keyFrameIntervalSeconds":2.5,"frames":300},"audio":{"input":"/a.wav","codec":"aac",)"
              R"("bitrate":128000}})");

    // Writes a record, decodes the text and expects an equal record. A failed ASSERT leaves only
    // this lambda, so the records after it are still tried.
    const auto readsBack = [](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        // decltype of the parameter is a const reference; decay_t reduces it to the plain record
        // type that decodeText needs.
        const auto line = foundation::writeJson(foundation::writeRecord(record));
        ASSERT_TRUE(line.ok());
        const auto decoded = decodeText<Record>(*line);
        ASSERT_TRUE(decoded) << describe(decoded.error());
        EXPECT_EQ(*decoded, record) << *line;
    };
    readsBack(start);
    // The three empty braces are the optional bitrate, key frame interval and frame count; however
    // they are written, they must read back as absent, as must the missing audio.
    readsBack(WireEncodeStart{"/m.mov", "mp4", {"hevc", 2, 2, 1, 1, {}, {}, {}}, std::nullopt});
    // Covers a list whose entries differ: one effect with a state and one without.
    readsBack(WireAudioProcess{"/a", "/b", std::vector<WireEffect>{{"a/b/c", "AA=="}, {"d", {}}}, 2});
    readsBack(WireAudioProcess{"/a", "/b", std::nullopt, std::nullopt});
    readsBack(WireEffectsEdit{{"aufx/nbeq/appl", std::nullopt}});
    readsBack(WireAudioCancel{"7"});
    readsBack(WireEncodeFinish{2147483646});
}

}  // namespace
}  // namespace kiv::exporter
