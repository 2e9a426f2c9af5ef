/*
 * Pins down the JSON lines exchanged with the helper, in both directions. Replies and progress are
 * encoded and compared with literal text, so key order, number format and escaping are all part of
 * the check. Requests are decoded in two stages: decodeRequestEnvelope reads the id and method,
 * then decodeRequest reads the same line again for the parameters of one known type. The last test
 * writes records and reads them back, which covers the path the literal lines do not.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "kiv/media_helper/messages.hpp"

namespace kiv::media_helper {
namespace {

// A failed encoding is reported here with its error text and then gives an empty string, which the
// caller's comparison also rejects, so a bad reply cannot pass unnoticed or stop the remaining
// cases.
std::string line(const Response& response) {
    auto text = encodeResponse(response);
    EXPECT_TRUE(text.ok()) << text.error().message;
    return text.ok() ? *text : std::string();
}

TEST(Messages, GoldenReplyLines) {
    ProbeResult audioOnly;
    audioOnly.durationTicks = 1500000;
    audioOnly.audio = AudioStream{2, 48000, "aac"};
    audioOnly.isPlayable = true;

    ProbeResult movie;
    movie.durationTicks = 333333;
    // The exact rate is the fraction 30000/1001, while the nominal rate is a single precision
    // 29.97 widened to double. The golden line expects all its digits, so the writer must not
    // shorten it.
    movie.video = VideoStream{1080, 1920, 30000, 1001, 29.969999313354492, "avc1", 90, true};
    movie.isPlayable = true;

    FinderDragResult drag;
    // The first item has no thumbnail and the second has one, which shows that an empty optional
    // leaves its key out of the line instead of writing null.
    drag.items.push_back(FinderDragItem{"a.wav", "audio", 10, std::nullopt});
    drag.items.push_back(FinderDragItem{"b.mov", "video", 20, std::string("data:image/jpeg;base64,AA==")});

    PhotoExportResult photos;
    photos.files.push_back(
        PhotoExportedFile{"UUID", "/tmp/x/Photo from Photos 1.jpg", "Photo from Photos 1.jpg"});

    // 250 windows of 0.01 s make the 2.5 s of the duration. The whole number -40 is written
    // without a decimal point.
    EnvelopeResult envelope{0.01, 250, 2.5, -23.5, -40};

    // The base64 text holds slashes of its own, and they are escaped in the line like the one in
    // image/jpeg.
    ThumbnailsResult thumbnails;
    thumbnails.thumbnails.push_back(Thumbnail{0, 33367, "data:image/jpeg;base64,/9j/"});

    struct Case {
        Response response;
        const char* expected;
    };
    // A success carries a result and a failure carries an error with code and message, never both.
    // EmptyResult still writes its key, as null, and a line break inside a message becomes \n, so
    // that one reply stays on one line of output.
    const Case cases[] = {
        {Response::success("1", Handshake{}),
         R"({"id":"1","ok":true,"result":{"protocolVersion":1,"backend":"avfoundation","capabilities":{"probe":true,)"
         R"("thumbnails":true,"exactFrames":true,"hevc":false,"prores":false,"photos":true,"loudness":true}}})"},
        {Response::failure("7", code::kProbeFailed,
                           "The media file \"a.mov\" could not be opened: No such file."),
         R"({"id":"7","ok":false,"error":{"code":"probe-failed","message":"The media file \"a.mov\" could not be opened: No such file."}})"},
        {Response::failure("x", code::kUnknownMethod, "No method named Probe."),
         R"({"id":"x","ok":false,"error":{"code":"unknown-method","message":"No method named Probe."}})"},
        {Response::failure("b", code::kBadRequest, "thumbnails needs a path and ticks."),
         R"({"id":"b","ok":false,"error":{"code":"bad-request","message":"thumbnails needs a path and ticks."}})"},
        {Response::success("c", EmptyResult{}), R"({"id":"c","ok":true,"result":null})"},
        {Response::success("p", audioOnly),
         R"({"id":"p","ok":true,"result":{"durationTicks":1500000,"audio":{"channels":2,"sampleRate":48000,"codec":"aac"},"isPlayable":true}})"},
        {Response::success("m", movie),
         R"({"id":"m","ok":true,"result":{"durationTicks":333333,"video":{"width":1080,"height":1920,)"
         R"("frameRateNumerator":30000,"frameRateDenominator":1001,"nominalFrameRate":29.969999313354492,)"
         R"("codec":"avc1","rotationDegrees":90,"hasNonIdentityTransform":true},"isPlayable":true}})"},
        {Response::success("t", thumbnails),
         R"({"id":"t","ok":true,"result":{"thumbnails":[{"requestedTicks":0,"actualTicks":33367,"dataUrl":"data:image\/jpeg;base64,\/9j\/"}]}})"},
        {Response::success("d", drag),
         R"({"id":"d","ok":true,"result":{"items":[{"name":"a.wav","kind":"audio","durationTicks":10},)"
         R"({"name":"b.mov","kind":"video","durationTicks":20,"thumbnail":"data:image\/jpeg;base64,AA=="}]}})"},
        {Response::success("f", photos),
         R"({"id":"f","ok":true,"result":{"files":[{"id":"UUID","path":"\/tmp\/x\/Photo from Photos 1.jpg","filename":"Photo from Photos 1.jpg"}]}})"},
        {Response::success("e", envelope),
         R"({"id":"e","ok":true,"result":{"window":0.01,"windows":250,"durationSeconds":2.5,"meanDb":-23.5,"suggestedThresholdDb":-40}})"},
        {Response::failure("n", code::kEnvelopeFailed, "line one\nline two"),
         R"({"id":"n","ok":false,"error":{"code":"envelope-failed","message":"line one\nline two"}})"},
    };
    // The comparison is by text and not by parsed value, so reordering the fields of a record
    // fails here even though the JSON would mean the same.
    for (const Case& c : cases) EXPECT_EQ(line(c.response), c.expected);
}

TEST(Messages, ProgressHasThreeDecimals) {
    struct Case {
        double fraction;
        const char* expected;
    };
    // Fractions are rounded to thousandths and trailing zeros are dropped: 0.9996 becomes 1 and
    // 0.2494 becomes 0.249. A small negative value gives 0 and not -0, and 1.5 comes out as it is,
    // so keeping fractions within 0 to 1 is left to the caller.
    for (const Case& c :
         {Case{0.9996, R"({"id":"j","progress":1})"}, Case{0.0004, R"({"id":"j","progress":0})"},
          Case{0.0125, R"({"id":"j","progress":0.013})"}, Case{0.2494, R"({"id":"j","progress":0.249})"},
          Case{-0.0004, R"({"id":"j","progress":0})"}, Case{1.5, R"({"id":"j","progress":1.5})"}}) {
        auto text = encodeProgress("j", c.fraction);
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, c.expected) << c.fraction;
    }
    // JSON has no way to write NaN or infinity, so the encoder returns an error instead of a line
    // that the reader could not parse.
    EXPECT_FALSE(encodeProgress("j", std::numeric_limits<double>::quiet_NaN()).ok());
    EXPECT_FALSE(encodeProgress("j", std::numeric_limits<double>::infinity()).ok());
}

TEST(Messages, NonFiniteNumbersCannotBeEncoded) {
    ProbeResult damaged;
    damaged.video = VideoStream{};
    // One bad number deep inside a result is enough to fail the whole reply; it is not replaced by
    // null or left out.
    damaged.video->nominalFrameRate = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(encodeResponse(Response::success("1", damaged)).ok());
}

TEST(Messages, DecodesTheEnvelope) {
    struct Case {
        const char* line;
        bool decodes;
    };
    // The id and method must both be present and be strings, and the top level must be an object.
    // Other keys, such as params or extra, are ignored at this stage, which lets an unknown method
    // still be answered under its id.
    const Case cases[] = {
        {R"({"id":"1","method":"probe","params":{"path":"/a"}})", true},
        {R"({"id":"1","method":"handshake","extra":[1,2]})", true},
        {R"({"id":1,"method":"probe"})", false},
        {R"({"id":"1"})", false},
        {R"({"id":"1","method":null})", false},
        {R"(["id","method"])", false},
        {"   ", false},
        {"not json", false},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeRequestEnvelope(c.line).has_value(), c.decodes) << c.line;
    // The keys may come in either order and \/ is read as a plain slash. The method name is handed
    // over as written, so "Probe" with a capital decodes here and has to be refused later by
    // whoever looks the name up.
    auto envelope = decodeRequestEnvelope(R"({"method":"Probe","id":"a\/b"})");
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->id, "a/b");
    EXPECT_EQ(envelope->method, "Probe");
}

TEST(Messages, DecodesParams) {
    struct Case {
        const char* line;
        bool decodes;
    };
    // Whole numbers are accepted however they are spelled, so 160.0 and 9e1 are fine while 1.5 is
    // not. 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit tick, and 1e400 is
    // beyond a double. Negative sizes are refused while decoding, and exact must be a real
    // boolean, so 1 does not count as true.
    const Case thumbnails[] = {
        {R"({"id":"1","params":{"path":"/m.mov","ticks":[0,1000000],"width":160,"height":90,"exact":true}})",
         true},
        {R"({"id":"1","params":{"path":"/m.mov","ticks":[],"width":160.0,"height":9e1,"exact":false}})",
         true},
        {R"({"id":"1","params":{"path":"/m.mov","ticks":[0],"width":160,"height":90}})", false},
        {R"({"id":"1","params":{"path":"/m.mov","ticks":[0],"width":160,"height":90,"exact":1}})", false},
        {R"({"id":"1","params":{"path":"/m.mov","ticks":[0.5],"width":160,"height":90,"exact":true}})",
         false},
        {R"({"id":"1","params":{"path":"/m.mov","ticks":["0"],"width":160,"height":90,"exact":true}})",
         false},
        {R"({"id":"1","params":{"path":"/m.mov","ticks":[18446744073709551615],"width":1,"height":1,"exact":true}})",
         false},
        {R"({"id":"1","params":{"path":"/m.mov","ticks":[0],"width":-160,"height":90,"exact":true}})", false},
        {R"({"id":"1","params":{"path":"/m.mov","ticks":[0],"width":160,"height":-1,"exact":true}})", false},
        {R"({"id":"1","params":{"path":"/m.mov","ticks":[0],"width":1.5,"height":90,"exact":true}})", false},
        {R"({"id":"1","params":{"path":"/m.mov","ticks":[0],"width":1e400,"height":90,"exact":true}})",
         false},
        {R"({"id":"1","params":{"ticks":[0],"width":160,"height":90,"exact":true}})", false},
        {R"({"params":{"path":"/m.mov","ticks":[0],"width":160,"height":90,"exact":true}})", false},
    };
    for (const Case& c : thumbnails)
        EXPECT_EQ(decodeRequest<ThumbnailParams>(c.line).has_value(), c.decodes) << c.line;

    // Ticks keep their order and repeats, and a negative one is allowed, unlike a negative size. A
    // height of 0 is valid too.
    auto t = decodeRequest<ThumbnailParams>(
        R"({"id":"q","method":"thumbnails","params":{"path":"\/m.mov","ticks":[5,-3,5],"width":160.0,"height":0,"exact":true}})");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, "q");
    EXPECT_EQ(t->params.path, "/m.mov");
    EXPECT_EQ(t->params.ticks, (std::vector<int64_t>{5, -3, 5}));
    EXPECT_EQ(t->params.width, 160);
    EXPECT_EQ(t->params.height, 0);
    EXPECT_TRUE(t->params.exact);

    // Missing params, a missing path and a null path are all refused, since a required field has
    // no default to fall back on.
    EXPECT_FALSE(decodeRequest<ProbeParams>(R"({"id":"1","method":"probe"})"));
    EXPECT_FALSE(decodeRequest<ProbeParams>(R"({"id":"1","params":{}})"));
    EXPECT_FALSE(decodeRequest<ProbeParams>(R"({"id":"1","params":{"path":null}})"));
    // The line has no method key: this stage needs the id and the params, and the caller has
    // already chosen the type.
    EXPECT_EQ(decodeRequest<ProbeParams>(R"({"id":"1","params":{"path":"a"}})")->params.path, "a");
    EXPECT_FALSE(decodeRequest<PhotoPickParams>(R"({"id":"1","params":{"directory":3}})"));
    EXPECT_FALSE(decodeRequest<CancelParams>(R"({"id":"1"})"));
    EXPECT_EQ(decodeRequest<CancelParams>(R"({"id":"1","params":{"jobId":"7"}})")->params.jobId, "7");

    // The two ends of the range are optional, but path and cachePath are not, as the last line of
    // this test shows.
    auto bare = decodeRequest<EnvelopeParams>(R"({"id":"1","params":{"path":"a","cachePath":"b"}})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->params.fromSeconds);
    EXPECT_FALSE(bare->params.toSeconds);
    // An explicit null means the same as a missing key, and the integer 1 is read as the double
    // 1.0. The string "1" below is not converted.
    auto ranged = decodeRequest<EnvelopeParams>(
        R"({"id":"1","params":{"path":"a","cachePath":"b","fromSeconds":1,"toSeconds":null}})");
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->params.fromSeconds, 1.0);
    EXPECT_FALSE(ranged->params.toSeconds);
    EXPECT_FALSE(decodeRequest<EnvelopeParams>(
        R"({"id":"1","params":{"path":"a","cachePath":"b","fromSeconds":"1"}})"));
    EXPECT_FALSE(decodeRequest<EnvelopeParams>(R"({"id":"1","params":{"path":"a"}})"));
}

// A record written in the reply lines' mode, then read back by its own field list.
template <class Record>
void expectReadsBack(const Record& record, std::string_view what) {
    // Writer and reader share one field list, so a misspelled key would pass this round trip; the
    // golden lines are what hold the names fixed.
    auto text = foundation::writeJson(foundation::writeRecord(record), lineOptions());
    ASSERT_TRUE(text.ok()) << what;
    auto document = foundation::readJson(*text);
    ASSERT_TRUE(document.ok()) << what;
    auto read = foundation::readRecord<Record>(*document);
    // On failure the path of the JSON value that could not be read is printed, which points at the
    // field at fault.
    ASSERT_TRUE(read) << what << ": " << foundation::jsonPathText(read.error().path);
    EXPECT_EQ(*read, record) << what << ": " << *text;
}

TEST(Messages, RequestsAndRepliesReadBackWhatIsWritten) {
    // A Request holds an id and params but no method, so the written line has none either and
    // still decodes.
    const Request<ThumbnailParams> thumbnails{"1", {"/m.mov", {0, 1000000}, 160, 90, true}};
    const auto line = foundation::writeJson(foundation::writeRecord(thumbnails), lineOptions());
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(
        *line,
        R"({"id":"1","params":{"path":"\/m.mov","ticks":[0,1000000],"width":160,"height":90,"exact":true}})");
    EXPECT_EQ(decodeRequest<ThumbnailParams>(*line), thumbnails);

    // The parameter type is taken from the request passed in, with const and reference stripped,
    // so that decodeRequest is called for the same type that was written.
    const auto requestReadsBack = [](const auto& request) {
        using Params = std::decay_t<decltype(request.params)>;
        const auto text = foundation::writeJson(foundation::writeRecord(request), lineOptions());
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(decodeRequest<Params>(*text), request) << *text;
    };
    requestReadsBack(Request<ProbeParams>{"p", {"/a b/c.mov"}});
    requestReadsBack(Request<PhotoPickParams>{"f", {"/tmp/x"}});
    // Written once without a range and once with both ends. 0.5 and 12.25 have exact binary forms,
    // so comparing the doubles for equality is sound here.
    requestReadsBack(Request<EnvelopeParams>{"e", {"/a.wav", std::nullopt, std::nullopt, "/c"}});
    requestReadsBack(Request<EnvelopeParams>{"e", {"/a.wav", 0.5, 12.25, "/c"}});
    requestReadsBack(Request<CancelParams>{"c", {"job-7"}});
    // This one is written with the default options instead of those of the reply lines; decoding
    // must not depend on which were used.
    EXPECT_EQ(
        decodeRequestEnvelope(*foundation::writeJson(foundation::writeRecord(RequestEnvelope{"i", "probe"}))),
        (RequestEnvelope{"i", "probe"}));

    expectReadsBack(Handshake{}, "handshake");
    // Each of these two results lacks one stream, so a key that was left out has to come back as
    // an empty optional for the records to be equal.
    expectReadsBack(ProbeResult{1500000, std::nullopt, AudioStream{2, 48000, "aac"}, true}, "audio only");
    expectReadsBack(ProbeResult{333333, VideoStream{1080, 1920, 30000, 1001, 29.97, "avc1", 90, true},
                                std::nullopt, false},
                    "video only");
    expectReadsBack(ThumbnailsResult{{Thumbnail{0, 33367, "data:image/jpeg;base64,/9j/"}}}, "thumbnails");
    expectReadsBack(FinderDragResult{{FinderDragItem{"a.wav", "audio", 10, std::nullopt},
                                      FinderDragItem{"b.mov", "video", 20, "data:image/jpeg;base64,AA=="}}},
                    "drag");
    expectReadsBack(PhotoExportResult{{PhotoExportedFile{"UUID", "/tmp/x/1.jpg", "1.jpg"}}}, "photos");
    expectReadsBack(EnvelopeResult{0.01, 250, 2.5, -23.5, -40}, "envelope");
    // The line break checks that escaping is undone on the way back.
    expectReadsBack(ErrorBody{"bad-request", "line one\nline two"}, "error");
}

}  // namespace
}  // namespace kiv::media_helper
