/*
 * Checks the settings store through files in temporary folders: typed values written and read
 * back, hand-written and damaged files, refused text, the file chosen for a domain and two
 * processes writing at once. Keys are set through one SettingsStore and checked there or through a
 * second store on the same file. The domain test changes process-wide environment variables and
 * puts them back at its end.
 */
#include "kiv/foundation/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "helper_program.hpp"
#include "kiv/foundation/process.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace fs = std::filesystem;

namespace kiv::foundation {
namespace {

void writeSettingsFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The argument's own type selects the kind of setting, which is why callers spell out int64_t{3}
// or std::string("3") instead of passing a bare literal.
SettingValue v(auto value) {
    return SettingValue{std::move(value)};
}

TEST(Settings, EveryTypeComesBackAsItWent) {
    testsupport::TempDir dir;
    SettingsStore store(dir.file("kiv/domain.json"));  // the folder is made on the first write
    const std::vector<std::pair<std::string, SettingValue>> cases{
        {"bool", v(true)},
        {"int", v(int64_t{1})},
        {"whole double", v(1.0)},
        {"negative zero", v(-0.0)},
        {"int64 extremes",
         v(SettingArray{v(std::numeric_limits<int64_t>::min()), v(std::numeric_limits<int64_t>::max())})},
        {"doubles", v(SettingArray{v(0.1), v(1e300), v(-std::numeric_limits<double>::infinity()),
                                   v(std::numeric_limits<double>::infinity()), v(5e-324)})},
        {"text", v(std::string("Grüße \"quoted\"\n\ttab"))},
        {"text like a tag", v(std::string("{\"double\": 1}"))},
        {"empty text", v(std::string())},
        {"bytes", v(SettingBytes{0, 1, 2, 0xfe, 0xff})},
        {"empty bytes", v(SettingBytes{})},
        {"recorder.camera",
         v(SettingDictionary{{"id", v(std::string("usb-0001"))}, {"name", v(std::string("Cam"))}})},
        {"dictionary like a tag", v(SettingDictionary{{"double", v(std::string("nan"))}})},
        {"nested",
         v(SettingArray{v(SettingDictionary{{"a/b:c", v(SettingArray{v(false), v(SettingBytes{7})})}}),
                        v(SettingArray{}), v(SettingDictionary{})})},
        {"recorder.cameraDelay.v1.dXNi.bWlj/with:colon", v(int64_t{-120})},
    };
    for (const auto& [key, value] : cases) ASSERT_TRUE(store.set(key, value).ok()) << key;
    // A second store on the same file, so the comparison covers the written text and its parsing
    // and not just what the first store may hold in memory.
    const SettingsStore reopened(store.file());
    for (const auto& [key, value] : cases) EXPECT_EQ(reopened.value(key), value) << key;

    // NaN is unequal to itself, so it cannot sit in the table above. It is written after
    // `reopened` was constructed, so an open store must also see another store's later writes.
    ASSERT_TRUE(store.set("nan", v(std::numeric_limits<double>::quiet_NaN())).ok());
    EXPECT_TRUE(std::isnan(*reopened.doubleValue("nan")));
    // -0.0 == 0.0 holds, so the equality check above would pass with the sign lost; only the sign
    // bit tells them apart.
    EXPECT_TRUE(std::signbit(*reopened.doubleValue("negative zero")));
}

TEST(Settings, TypedReadsConvertOnlyBetweenNumbers) {
    testsupport::TempDir dir;
    SettingsStore store(dir.file("d.json"));
    ASSERT_TRUE(store.set("int", v(int64_t{3})).ok());
    ASSERT_TRUE(store.set("whole", v(4.0)).ok());
    ASSERT_TRUE(store.set("half", v(4.5)).ok());
    // 1e19 is whole but above the int64_t maximum of about 9.22e18, so the integer read below must
    // give nothing instead of a clamped or wrapped number.
    ASSERT_TRUE(store.set("huge", v(1e19)).ok());
    ASSERT_TRUE(store.set("bool", v(true)).ok());
    ASSERT_TRUE(store.set("text", v(std::string("3"))).ok());
    ASSERT_TRUE(store.set("bytes", v(SettingBytes{3})).ok());

    EXPECT_EQ(store.intValue("int"), 3);
    EXPECT_EQ(store.intValue("whole"), 4);
    EXPECT_EQ(store.intValue("half"), std::nullopt);
    EXPECT_EQ(store.intValue("huge"), std::nullopt);
    EXPECT_EQ(store.intValue("bool"), std::nullopt);
    EXPECT_EQ(store.intValue("text"), std::nullopt);
    EXPECT_EQ(store.doubleValue("int"), 3.0);
    EXPECT_EQ(store.doubleValue("half"), 4.5);
    EXPECT_EQ(store.doubleValue("text"), std::nullopt);
    EXPECT_EQ(store.boolValue("bool"), true);
    EXPECT_EQ(store.boolValue("int"), std::nullopt);
    EXPECT_EQ(store.stringValue("text"), "3");
    EXPECT_EQ(store.stringValue("bytes"), std::nullopt);
    EXPECT_EQ(store.bytesValue("bytes"), SettingBytes{3});
    EXPECT_EQ(store.bytesValue("text"), std::nullopt);
    EXPECT_EQ(store.value("missing"), std::nullopt);

    ASSERT_TRUE(store.remove("int").ok());
    ASSERT_TRUE(store.remove("never there").ok());
    EXPECT_EQ(store.value("int"), std::nullopt);
    EXPECT_EQ(store.intValue("whole"), 4);
}

// The file format is read back by other builds of the programs: this pins it.
TEST(Settings, ReadsTheDocumentedFileFormatAndSkipsBadEntries) {
    testsupport::TempDir dir;
    writeSettingsFile(dir.file("d.json"), R"({
        "b": true, "i": -7, "d": {"double": 2}, "inf": {"double": "-inf"}, "t": "x",
        "bytes": {"bytes": "AAH/"},
        "a": [1, {"double": 1.5}],
        "dict": {"dictionary": {"k": "v"}},
        "untagged object": {"k": "v"}, "two tags": {"double": 1, "bytes": ""},
        "bad base64": {"bytes": "!!"}, "null": null, "bad in array": [1, null],
        "huge": 18446744073709551615
    })");
    const SettingsStore store(dir.file("d.json"));
    EXPECT_EQ(store.value("b"), v(true));
    EXPECT_EQ(store.value("i"), v(int64_t{-7}));
    // The tag decides the type, not the digits: 2 inside "double" comes back as the double 2.0,
    // while the untagged -7 is an integer.
    EXPECT_EQ(store.value("d"), v(2.0));
    EXPECT_EQ(store.value("inf"), v(-std::numeric_limits<double>::infinity()));
    EXPECT_EQ(store.value("t"), v(std::string("x")));
    EXPECT_EQ(store.value("bytes"), v(SettingBytes{0, 1, 0xff}));
    EXPECT_EQ(store.value("a"), v(SettingArray{v(int64_t{1}), v(1.5)}));
    EXPECT_EQ(store.value("dict"), v(SettingDictionary{{"k", v(std::string("v"))}}));
    // Each of these is dropped alone while its neighbours still load. One null drops its whole
    // array, and 18446744073709551615 (2^64 - 1) exceeds int64_t, so it is skipped instead of
    // turning into -1.
    for (const char* bad : {"untagged object", "two tags", "bad base64", "null", "bad in array", "huge"}) {
        EXPECT_EQ(store.value(bad), std::nullopt) << bad;
    }
}

TEST(Settings, MissingOrDamagedFilesHoldNothingAndTakeNewValues) {
    testsupport::TempDir dir;
    // "truncated" has a readable "a" before the cut, yet none of it may be taken. "too deep" nests
    // 100000 arrays, enough to exhaust the stack of a parser that recurses without a limit.
    // "binary" passes its length because it starts with a NUL, where the literal alone would give
    // an empty string.
    const std::vector<std::pair<std::string, std::string>> files{
        {"empty", ""},
        {"not json", "recorder.area = 3"},
        {"truncated", R"({"a": 1, "b": )"},
        {"too deep", "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
        {"array", "[1, 2]"},
        {"number", "42"},
        {"binary", std::string("\0\xff\xfe{", 4)},
    };
    EXPECT_EQ(SettingsStore(dir.file("absent.json")).value("a"), std::nullopt);
    for (const auto& [name, text] : files) {
        const auto path = dir.file(name + ".json");
        writeSettingsFile(path, text);
        SettingsStore store(path);
        EXPECT_EQ(store.value("a"), std::nullopt) << name;
        ASSERT_TRUE(store.set("b", v(int64_t{2})).ok()) << name;
        EXPECT_EQ(store.intValue("b"), 2) << name;
    }
    // A folder where the file should be: reads give nothing, writes fail with a sentence.
    fs::create_directory(dir.file("folder.json"));
    SettingsStore folder(dir.file("folder.json"));
    EXPECT_EQ(folder.value("a"), std::nullopt);
    const auto status = folder.set("a", v(true));
    ASSERT_FALSE(status.ok());
    // rfind from position 0 can match only at the beginning, so this pins the opening sentence and
    // leaves what follows it open.
    EXPECT_EQ(status.error().message.rfind("The setting \"a\" could not be stored. ", 0), 0u)
        << status.error().message;
}

TEST(Settings, RefusesTextThatIsNotUtf8) {
    testsupport::TempDir dir;
    SettingsStore store(dir.file("d.json"));
    ASSERT_TRUE(store.set("kept", v(true)).ok());
    // 0xff occurs nowhere in UTF-8, and the 0xc3 used as a key below opens a two-byte sequence
    // that lacks its second byte. A refusal must leave stored keys as they were.
    EXPECT_FALSE(store.set("bad", v(std::string("\xff"))).ok());
    EXPECT_FALSE(store.set(std::string("\xc3"), v(true)).ok());
    EXPECT_EQ(store.value("kept"), v(true));
}

TEST(Settings, DomainFileFollowsTheEnvironment) {
    // Copies the value, because a later setenv may invalidate the pointer from getenv. An unset
    // variable gives nullopt, distinct from one set to empty text, so restore can unset it again.
    const auto keep = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto restore = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    };
    const auto testDir = keep("KIV_TEST_SETTINGS_DIR"), config = keep("XDG_CONFIG_HOME"), home = keep("HOME");

    ::setenv("KIV_TEST_SETTINGS_DIR", "/srv/kiv-settings", 1);
    // The override folder holds the domain file directly; the configuration folders below get a
    // kiv subfolder.
    EXPECT_EQ(SettingsStore::forDomain("works.kiv.video.recorder").file(),
              "/srv/kiv-settings/works.kiv.video.recorder.json");
    ::unsetenv("KIV_TEST_SETTINGS_DIR");
    ::setenv("XDG_CONFIG_HOME", "/home/u/conf", 1);
    EXPECT_EQ(SettingsStore::forDomain("d").file(), "/home/u/conf/kiv/d.json");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);  // only absolute folders count
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(SettingsStore::forDomain("d").file(), "/home/u/.config/kiv/d.json");

    // The checks above are EXPECT, which carry on after a failure, so these lines are still
    // reached and later tests in the process see the original environment.
    restore("KIV_TEST_SETTINGS_DIR", testDir);
    restore("XDG_CONFIG_HOME", config);
    restore("HOME", home);
}

// Two processes write 500 keys each into one file at the same time; the lock and the re-read before
// every write lose none of them.
TEST(Settings, TwoWritingProcessesLoseNothing) {
    testsupport::TempDir dir;
    const auto file = dir.file("shared.json");
    constexpr int kCount = 500;
    std::vector<ChildProcess> writers;
    for (const char* prefix : {"first", "second"}) {
        SpawnOptions options;
        options.argv = {testing::helperProgram().string(), "settings-writer", file.string(), prefix,
                        std::to_string(kCount)};
        auto child = spawnProcess(options);
        ASSERT_TRUE(child.ok()) << child.error().message;
        writers.push_back(std::move(child).value());
    }
    for (auto& writer : writers) EXPECT_TRUE(writer.wait().success());

    const SettingsStore store(file);
    int found = 0;
    for (const char* prefix : {"first", "second"}) {
        for (int i = 0; i < kCount; ++i) {
            // Must match the keys the helper's settings-writer mode stores, with the index as the
            // value; a missing key reads as nullopt and is not counted.
            const auto key = std::string(prefix) + "/" + std::to_string(i) + ":key";
            if (store.intValue(key) == i) ++found;
        }
    }
    EXPECT_EQ(found, 2 * kCount);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so sort before comparing. Only the settings file and its
    // lock may remain, so a temporary file left behind by a write fails the test.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"shared.json", "shared.json.lock"}));
}

}  // namespace
}  // namespace kiv::foundation
