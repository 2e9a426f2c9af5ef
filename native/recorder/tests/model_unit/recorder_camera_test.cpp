/*
 * Checks how a chosen camera, its delay and its supported modes are turned into stored settings
 * and read back. The tests on storage work on a settings file in a temporary folder, partly
 * through the classes under test and partly by planting raw values under their keys, so that
 * malformed records can be tried too. The remaining tests call pure functions with tables of
 * inputs. For the mode cache, a counting scan callback shows whether an answer came from the store
 * or from a new scan, and the stored text is compared afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "kiv/foundation/json.hpp"
#include "kiv/recorder/capture/recorder_camera.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::recorder {
namespace {

using foundation::SettingBytes;
using foundation::SettingDictionary;
using foundation::SettingValue;
using Q = CameraQuality;
using Modes = CameraSupportedModes;

// GoogleTest builds a new fixture for each test, so each one starts with an empty folder and
// store. The folder is declared first because the store's path is taken from it.
class StoredCameras : public ::testing::Test {
  protected:
    testsupport::TempDir folder_;
    foundation::SettingsStore defaults_{folder_.file("recorder.json")};

    // Puts text under a key without passing through encode(), which makes malformed entries
    // possible. A failed ASSERT here leaves only this helper; the calling test runs on.
    void storeBytes(const std::string& key, const std::string& text) {
        ASSERT_TRUE(defaults_.set(key, {SettingBytes(text.begin(), text.end())}).ok());
    }
    std::optional<std::string> storedText(const std::string& key) const {
        const auto bytes = defaults_.bytesValue(key);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }
};

TEST_F(StoredCameras, PreferenceSavesReadsAndRefusesIncompleteRecords) {
    EXPECT_EQ(RecorderCameraPreference::read(defaults_), std::nullopt);
    RecorderCameraPreference::save(RecorderCamera{"cam-1", "Desk Webcam"}, defaults_);
    EXPECT_EQ(RecorderCameraPreference::read(defaults_), (RecorderCamera{"cam-1", "Desk Webcam"}));
    // Reading the raw value fixes the stored form, a dictionary of two strings, which a save and
    // read through the same class would not reveal.
    const auto stored = defaults_.value("recorder.camera");
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::get<SettingDictionary>(stored->value),
              (SettingDictionary{{"id", SettingValue{std::string("cam-1")}},
                                 {"name", SettingValue{std::string("Desk Webcam")}}}));
    RecorderCameraPreference::save(std::nullopt, defaults_);
    EXPECT_EQ(defaults_.value("recorder.camera"), std::nullopt);

    const SettingValue text{std::string("x")};
    // Both entries must be present, be strings and be non-empty. The list tries no entries, an
    // empty name, a numeric id, a missing name, an empty id, and a plain string in place of the
    // dictionary.
    const SettingValue cases[] = {
        {SettingDictionary{}},
        {SettingDictionary{{"id", text}, {"name", SettingValue{std::string()}}}},
        {SettingDictionary{{"id", SettingValue{int64_t{7}}}, {"name", text}}},
        {SettingDictionary{{"id", text}}},
        {SettingDictionary{{"id", SettingValue{std::string()}}, {"name", text}}},
        {std::string("cam-1")},
    };
    for (const auto& value : cases) {
        ASSERT_TRUE(defaults_.set("recorder.camera", value).ok());
        EXPECT_EQ(RecorderCameraPreference::read(defaults_), std::nullopt);
    }
    // An unknown extra entry does no harm; the record is still read from its id and name.
    ASSERT_TRUE(
        defaults_.set("recorder.camera", {SettingDictionary{{"id", text}, {"name", text}, {"x", text}}})
            .ok());
    EXPECT_EQ(RecorderCameraPreference::read(defaults_), (RecorderCamera{"x", "x"}));
}

TEST(RecorderCamera, PrintsAsIdAndName) {
    // The slash stays unescaped here, unlike in the line RecorderCameraSettings prints, where it
    // becomes \/.
    EXPECT_EQ(foundation::writeJson(RecorderCamera{"a/b", "Cam"}.json()).value(),
              R"({"id":"a/b","name":"Cam"})");
    capture::ScriptedCameraList list;
    list.plug({"id-1", "One", {}, {}, {}, {}});
    const auto devices = RecorderCamera::devices(list);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(RecorderCamera::of(*devices[0]), (RecorderCamera{"id-1", "One"}));
}

TEST(RecorderCameraPreference, SelectsTheFirstAvailableCandidateElseTheFirstCamera) {
    using Id = std::optional<std::string>;
    struct Case {
        std::vector<std::string> available;
        Id current, preferred, system, expected;
    };
    // Candidates are tried in the order current, preferred, system, and one that is not available
    // is passed over. In the first row "x" is missing, so the preferred "b" wins although the
    // system's "a" is available too. If none matches, the first available camera is taken, and an
    // empty list gives no selection.
    const Case cases[] = {
        {{"a", "b"}, "x", "b", "a", "b"},
        {{"a", "b"}, "a", "b", "a", "a"},
        {{"a", "b"}, std::nullopt, std::nullopt, "b", "b"},
        {{"a", "b"}, "x", "y", "z", "a"},
        {{"a", "b"}, std::nullopt, std::nullopt, std::nullopt, "a"},
        {{}, "a", "b", "c", std::nullopt},
        {{"A"}, "a", std::nullopt, std::nullopt, "A"},  // exact text only
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecorderCameraPreference::selectionID(c.available, c.current, c.preferred, c.system),
                  c.expected)
            << c.current.value_or("-") << " " << c.preferred.value_or("-") << " " << c.system.value_or("-");
    }
}

TEST(RecorderCameraDelay, ParsesPlainDigitsUpToThreeSeconds) {
    // The limit applies to the value, not to the length: a long run of zeros before 3000 is
    // accepted. The twenty-digit number is larger than an int64_t can hold and must be refused,
    // not wrapped into range. White space is trimmed at the ends only, so "1 000" fails.
    const std::pair<std::string, std::optional<int64_t>> cases[] = {
        {"0", 0},
        {" 3000\n", 3000},
        {"007", 7},
        {"\t250\r\n", 250},
        {"\u00A0120\u3000", 120},  // Unicode spaces trim too
        {"3001", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {"2.5", std::nullopt},
        {"1 000", std::nullopt},
        {"", std::nullopt},
        {" \n ", std::nullopt},
        {"\u0661\u0662", std::nullopt},  // Arabic-Indic digits
        {"12345678901234567890", std::nullopt},
        {"00000000000000000000000003000", 3000},
        {"5\xff", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(RecorderCameraDelay::parse(text), expected) << text;
}

TEST(RecorderCameraDelay, KeysEncodeTheCameraAndMicrophoneIds) {
    // Each ID is written in Base64, "ABC" as QUJD and "abc" as YWJj, with a dot between them.
    // Base64 has no dot in its alphabet, so the two parts cannot run into each other. No
    // microphone and an empty microphone ID share one key.
    EXPECT_EQ(RecorderCameraDelay::key("ABC", std::nullopt), "recorder.cameraDelay.v1.QUJD.");
    EXPECT_EQ(RecorderCameraDelay::key("ABC", "abc"), "recorder.cameraDelay.v1.QUJD.YWJj");
    EXPECT_EQ(RecorderCameraDelay::key("ABC", ""), "recorder.cameraDelay.v1.QUJD.");
    // These IDs bring out the standard alphabet with its "+" and the "=" padding; a URL-safe or
    // unpadded variant would give other keys and lose sight of stored delays.
    EXPECT_EQ(RecorderCameraDelay::key("a?>", "ab"), "recorder.cameraDelay.v1.YT8+.YWI=");
    EXPECT_NE(RecorderCameraDelay::key("ABC", "abc"), RecorderCameraDelay::key("ABC", "abd"));
}

TEST(RecorderCameraFormatCache, DecodesPairsInAnyOrderAndRefusesWhatIsNotSuchAList) {
    const Modes full{{Q::hd720, {24, 25, 30, 50, 60}}, {Q::hd1080, {24, 25, 30}}, {Q::uhd4K, {}}};
    EXPECT_EQ(
        RecorderCameraFormatCache::decode(R"(["hd1080",[24,25,30],"hd720",[24,25,30,50,60],"uhd4K",[]])"),
        full);
    EXPECT_EQ(
        RecorderCameraFormatCache::decode(R"(["uhd4K",[],"hd720",[24,25,30,50,60],"hd1080",[24,25,30]])"),
        full);
    // When a quality is repeated the later pair wins, here 30 over 24, and qualities not named are
    // filled in with no rates.
    EXPECT_EQ(RecorderCameraFormatCache::decode(R"(["hd1080",[24],"hd1080",[30]])"),
              (Modes{{Q::hd720, {}}, {Q::hd1080, {30}}, {Q::uhd4K, {}}}));
    EXPECT_EQ(RecorderCameraFormatCache::decode(RecorderCameraFormatCache::encode(full)), full);
    EXPECT_EQ(RecorderCameraFormatCache::encode(full),
              R"(["hd720",[24,25,30,50,60],"hd1080",[24,25,30],"uhd4K",[]])");

    // One bad item refuses the whole list, even behind a good pair, as with "hd1080" lacking its
    // rates. Rates must be whole numbers from the known set, so 29 is refused as well as 999.
    for (const char* refused :
         {R"([999])", R"(["hd720"])", R"(["hd720",[30],"hd1080"])", R"(["hd480",[30]])",
          R"(["hd720",[30.5]])", R"(["hd720",["30"]])", R"(["hd720",[999]])", R"(["hd720",[29]])",
          R"({"hd720":[30]})", R"(["hd720",30])", "", "not json"}) {
        EXPECT_EQ(RecorderCameraFormatCache::decode(refused), std::nullopt) << refused;
    }
}

class FormatCache : public StoredCameras {
  protected:
    const std::string key_ = RecorderCameraFormatCache::key("cam/1");
    int scans_ = 0;

    // Runs the cache for one fixed camera. The callback counts its calls, so scans_ tells whether
    // the store was enough.
    Modes modes(bool reload, const Modes& scanned) {
        return RecorderCameraFormatCache::modes("cam/1", reload, defaults_, [&] {
            ++scans_;
            return scanned;
        });
    }
};

TEST_F(FormatCache, ScansOnceThenAnswersFromTheStoreUntilReload) {
    EXPECT_EQ(key_, "recorder.cameraFormats.v1.cam/1");
    const Modes first{{Q::hd720, {30}}, {Q::hd1080, {24, 25, 30}}, {Q::uhd4K, {}}};
    EXPECT_EQ(modes(false, first), first);
    EXPECT_EQ(scans_, 1);
    EXPECT_EQ(storedText(key_), RecorderCameraFormatCache::encode(first));

    const Modes second{{Q::hd720, {60}}, {Q::hd1080, {}}, {Q::uhd4K, {}}};
    // The callback would now give other modes, so getting the first ones back proves that the
    // answer came from the store.
    EXPECT_EQ(modes(false, second), first);
    EXPECT_EQ(scans_, 1);
    EXPECT_EQ(modes(true, second), second);
    EXPECT_EQ(scans_, 2);
    EXPECT_EQ(storedText(key_), RecorderCameraFormatCache::encode(second));
}

TEST_F(FormatCache, ScansAgainWhatHoldsNoUsableModes) {
    const Modes scanned{{Q::hd720, {24}}, {Q::hd1080, {}}, {Q::uhd4K, {}}};
    // The first entry is well formed but has no rate in any quality, which counts as nothing
    // stored. The others cannot be decoded.
    for (const char* stored : {R"(["hd720",[],"hd1080",[],"uhd4K",[]])", "[999]", R"(["hd720",[24],"uhd4K"])",
                               R"(["hd1080",[999]])"}) {
        storeBytes(key_, stored);
        // The loop runs within one fixture, so the count has to start again for each entry.
        scans_ = 0;
        EXPECT_EQ(modes(false, scanned), scanned) << stored;
        EXPECT_EQ(scans_, 1) << stored;
        EXPECT_EQ(storedText(key_), RecorderCameraFormatCache::encode(scanned)) << stored;
    }
}

TEST_F(FormatCache, AScanWithoutModesRemovesTheEntry) {
    storeBytes(key_, R"(["hd720",[24]])");
    const Modes none{{Q::hd720, {}}, {Q::hd1080, {}}, {Q::uhd4K, {}}};
    EXPECT_EQ(modes(true, none), none);
    EXPECT_EQ(defaults_.value(key_), std::nullopt);
    // Since nothing was stored, a call without reload has to scan again, which brings the count to
    // 2.
    EXPECT_EQ(modes(false, none), none);
    EXPECT_EQ(scans_, 2);
    EXPECT_EQ(defaults_.value(key_), std::nullopt);
}

TEST_F(FormatCache, AReloadThatFindsTheStoredModesLeavesTheFileUntouched) {
    // Stored in another pair order than the scan would write it, and without the empty quality.
    storeBytes(key_, R"(["hd1080",[24,25,30],"hd720",[30]])");
    struct stat before {};
    ASSERT_EQ(stat(defaults_.file().c_str(), &before), 0);
    std::stringstream beforeText;
    beforeText << std::ifstream(defaults_.file()).rdbuf();

    const Modes scanned{{Q::hd720, {30}}, {Q::hd1080, {24, 25, 30}}, {Q::uhd4K, {}}};
    // The comparison is between modes, not texts. The stored text decodes to the scanned modes
    // once uhd4K is filled in as empty, while encode(scanned) would start with "hd720" and so
    // differ from it.
    EXPECT_EQ(modes(true, scanned), scanned);
    EXPECT_EQ(scans_, 1);

    struct stat after {};
    ASSERT_EQ(stat(defaults_.file().c_str(), &after), 0);
    std::stringstream afterText;
    afterText << std::ifstream(defaults_.file()).rdbuf();
    EXPECT_EQ(before.st_ino, after.st_ino);  // a write replaces the file
    // Equal text also rules out a write in place, which would keep the same inode.
    EXPECT_EQ(beforeText.str(), afterText.str());
}

}  // namespace
}  // namespace kiv::recorder
