/*
 * Writes planar float audio to WAV files in a temporary directory and checks the result at two
 * levels: the raw header bytes, and the samples as the project's own reader returns them. The
 * first test drives one writer through create, two writes and two closes, and looks at the file
 * only after the close. The second takes the refusals and compares their whole message text, so a
 * change of wording there has to be made in both places.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "kiv/media/audio_reader.hpp"
#include "kiv/media/audio_wav_writer.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::media {
namespace {

std::vector<uint8_t> bytesOf(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
    // vector, which the callers' size checks then catch.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    // WAV numbers are little-endian. Only the top byte needs the cast: the others promote to int
    // and fit, but a top byte of 0x80 or more shifted by 24 would not.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

TEST(AudioWavWriter, WritesFloatWavThatReadsBackExactly) {
    testsupport::TempDir dir;
    struct Case {
        uint32_t channels;
        uint16_t formatTag;
        size_t headerBytes;
    };
    // The sizes add up from the chunks: 12 for RIFF/WAVE, 8 + 18 for fmt, 12 for fact and 8 for
    // the data header make 58. Above two channels the fmt body is the 40-byte extensible form,
    // which makes 80.
    for (const Case c : {Case{1, 3, 58}, Case{2, 3, 58}, Case{6, 0xFFFE, 80}}) {
        SCOPED_TRACE(c.channels);
        const auto path = dir.file("out" + std::to_string(c.channels) + ".wav");
        auto writer = AudioWavWriter::create(path, 44100, c.channels);
        ASSERT_TRUE(writer.ok()) << writer.error().message;
        // 300000 frames: more than one internal flush; written in two uneven pieces from an offset.
        const size_t frames = 300000;
        // Seven extra samples lead each channel. They must not reach the file, so a writer that
        // ignored the offset would fail the comparison at the end.
        std::vector<std::vector<float>> data(c.channels, std::vector<float>(frames + 7));
        for (uint32_t ch = 0; ch < c.channels; ++ch)
            for (size_t i = 0; i < data[ch].size(); ++i)
                data[ch][i] = float(ch + 1) * 0.01f + float(i) * 1e-6f;
        std::vector<const float*> pointers;
        for (auto& d : data) pointers.push_back(d.data());
        ASSERT_TRUE(writer.value()->write(pointers, 7, 1000).ok());
        std::vector<const float*> later;
        // The first write took samples 7 to 1006. Moving the pointers by 1000 and keeping the
        // offset of 7 starts this one at 1007, and 299000 frames end exactly at the end of the
        // data.
        for (auto& d : data) later.push_back(d.data() + 1000);
        ASSERT_TRUE(writer.value()->write(later, 7, frames - 1000).ok());
        EXPECT_EQ(writer.value()->framesWritten(), int64_t(frames));
        ASSERT_TRUE(writer.value()->close().ok());
        ASSERT_TRUE(writer.value()->close().ok());  // a second close does nothing

        const auto bytes = bytesOf(path);
        const size_t dataBytes = frames * c.channels * 4;
        ASSERT_EQ(bytes.size(), c.headerBytes + dataBytes);
        EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
        // The RIFF size leaves out its own tag and size field: for one channel, 58 + 1200000 - 8 =
        // 1200050.
        EXPECT_EQ(u32(bytes, 4), bytes.size() - 8);
        EXPECT_EQ(bytes[20] | bytes[21] << 8, c.formatTag);
        EXPECT_EQ(u32(bytes, 24), 44100u);
        EXPECT_EQ(bytes[34], 32);  // bits per sample
        if (c.channels > 2) {
            EXPECT_EQ(u32(bytes, 40), 0u);  // no speaker positions
        }
        EXPECT_EQ(u32(bytes, c.headerBytes - 12), frames);  // fact: the length in frames
        EXPECT_EQ(u32(bytes, c.headerBytes - 4), dataBytes);

        auto opened = AudioReader::open(path);
        ASSERT_TRUE(opened.ok()) << opened.error().reason;
        auto* reader = &opened.value();
        EXPECT_EQ((*reader)->track().codec, "pcm_f32le");
        EXPECT_EQ((*reader)->channels(), int(c.channels));
        // Room for one frame more than was written, and a request for as many, so that a stray
        // frame at the end would show in the count.
        std::vector<std::vector<float>> back(c.channels, std::vector<float>(frames + 1));
        std::vector<float*> out;
        for (auto& b : back) out.push_back(b.data());
        auto got = (*reader)->read(out, frames + 1);
        ASSERT_TRUE(got.ok());
        ASSERT_EQ(*got, frames);
        for (uint32_t ch = 0; ch < c.channels; ++ch)
            EXPECT_EQ(std::memcmp(back[ch].data(), data[ch].data() + 7, frames * 4), 0);
    }
}

TEST(AudioWavWriter, RefusalsSayWhy) {
    testsupport::TempDir dir;
    EXPECT_EQ(AudioWavWriter::create(dir.file("a.wav"), 44100.5, 2).error().message,
              "A WAV file cannot be written at 44100.5 Hz.");
    EXPECT_EQ(AudioWavWriter::create(dir.file("a.wav"), 48000, 0).error().message,
              "A WAV file cannot hold 0 channels.");
    EXPECT_EQ(AudioWavWriter::create(dir.file("none/a.wav"), 48000, 2).error().message,
              "Could not create " + dir.file("none/a.wav").string() + ": No such file or directory");
    // Written under a hidden name for another path: the errors name that path.
    EXPECT_EQ(
        AudioWavWriter::create(dir.file("none/.a.0A1B2C3D.partial.wav"), 48000, 2, dir.file("none/a.wav"))
            .error()
            .message,
        "Could not create " + dir.file("none/a.wav").string() + ": No such file or directory");

    // A refused write leaves the writer usable: the close after it succeeds and the file holds the
    // 58 header bytes and no samples.
    auto writer = AudioWavWriter::create(dir.file("b.wav"), 48000, 2);
    ASSERT_TRUE(writer.ok());
    const float sample = 0;
    const float* one[1] = {&sample};
    EXPECT_EQ(writer.value()->write(one, 0, 1).error().message,
              "A block of 1 channels cannot go into a WAV file of 2.");
    ASSERT_TRUE(writer.value()->close().ok());
    EXPECT_EQ(bytesOf(dir.file("b.wav")).size(), 58u);  // an empty file is a valid header
}

}  // namespace
}  // namespace kiv::media
