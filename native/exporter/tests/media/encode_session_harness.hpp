#pragma once
// The host's side of an encode for the session and controller tests: a socket pair standing in
// for descriptor 3, tiny RGBA frames, the request's settings, what the messenger and the log wrote,
// and the listing of the output folder.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/exporter/encode/frame_pipe.hpp"
#include "kiv/exporter/protocol/encode_settings.hpp"
#include "kiv/exporter/protocol/line_sink.hpp"
#include "kiv/exporter/support/log.hpp"
#include "kiv/foundation/unique_fd.hpp"
#include "kiv/media/movie_writer.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::exporter::encodetest {

constexpr int64_t kWidth = 64;
constexpr int64_t kHeight = 48;
constexpr size_t kFrameBytes = size_t(kWidth * kHeight * 4);

// Frame i: a red ramp across, green down, blue moving with i, opaque.
inline std::vector<uint8_t> rgbaFrames(int first, int count) {
    std::vector<uint8_t> bytes(kFrameBytes * size_t(count));
    for (int i = 0; i < count; ++i) {
        uint8_t* frame = bytes.data() + kFrameBytes * size_t(i);
        for (int64_t p = 0; p < kWidth * kHeight; ++p) {
            frame[p * 4 + 0] = uint8_t((p % kWidth) * 4);
            frame[p * 4 + 1] = uint8_t((p / kWidth) * 5);
            frame[p * 4 + 2] = uint8_t(40 + (first + i) * 7);
            frame[p * 4 + 3] = 255;
        }
    }
    return bytes;
}

// Polls `condition` for up to `seconds`.
template <class Condition>
bool eventually(Condition condition, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The frame pipe: the exporter reads one end, the test writes the other as the host would.
class FrameHost {
  public:
    FrameHost() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        exporterEnd_.reset(ends[0]);
        hostEnd_.reset(ends[1]);
        pipe_ = std::make_shared<FramePipe>(exporterEnd_.get());
    }

    const std::shared_ptr<FramePipe>& pipe() const { return pipe_; }

    // Writes everything, blocking while the exporter reads.
    void write(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count = ::write(hostEnd_.get(), bytes.data() + done, bytes.size() - done);
            if (count < 0 && errno == EINTR) continue;
            ASSERT_GT(count, 0) << "the frame pipe took no more bytes";
            done += size_t(count);
        }
    }
    void writeFrames(int first, int count) { write(rgbaFrames(first, count)); }
    // Frames and then `extra` bytes of a further frame, in one write.
    void writeFramesAndPart(int count, size_t extra) {
        auto bytes = rgbaFrames(0, count + 1);
        bytes.resize(kFrameBytes * size_t(count) + extra);
        write(bytes);
    }
    // Waits until the exporter has read every byte written so far (none waits on its end), so that
    // what a test does next comes after those reads. False when that does not happen in 10 s.
    bool waitUntilRead() const {
        return eventually([&] {
            int waiting = 0;
            return ::ioctl(exporterEnd_.get(), FIONREAD, &waiting) == 0 && waiting == 0;
        });
    }
    void close() { hostEnd_.reset(); }
    // The exporter's own descriptor goes away under the pump.
    void closeExporterEnd() { exporterEnd_.reset(); }

  private:
    foundation::UniqueFd exporterEnd_, hostEnd_;
    std::shared_ptr<FramePipe> pipe_;
};

inline EncodeSettings movieSettings(const std::filesystem::path& output, FrameRate rate = {30000, 1001},
                                    VideoCodec codec = VideoCodec::h264) {
    EncodeSettings settings;
    settings.output = output;
    settings.container = Container::mov;
    settings.video.codec = codec;
    settings.video.width = kWidth;
    settings.video.height = kHeight;
    settings.video.frameRate = rate;
    return settings;
}

inline media::MovieWriterOptions softwareWriter(media::MovieWriterTestHooks hooks = {}) {
    media::MovieWriterOptions options;
    options.allowHardwareEncoder = false;
    options.testHooks = hooks;
    return options;
}

// The names in a folder, sorted: a partial file left behind shows up here.
inline std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps every line the messenger writes.
class CollectingSink final : public LineSink {
  public:
    foundation::Status write(std::string_view line) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        return {};
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Collects what Log::info writes while it lives.
class CapturedLog {
  public:
    CapturedLog() {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        readEnd_.reset(ends[0]);
        writeEnd_.reset(ends[1]);
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ssize_t count = ::read(readEnd_.get(), buffer, sizeof buffer);
                if (count > 0) {
                    text_.append(buffer, size_t(count));
                } else if (count == 0 || errno != EINTR) {
                    return;
                }
            }
        });
        Log::setDescriptorForTesting(writeEnd_.get());
    }
    ~CapturedLog() { finish(); }

    std::string finish() {
        Log::setDescriptorForTesting(2);
        writeEnd_.reset();
        if (reader_.joinable()) reader_.join();
        return text_;
    }

  private:
    foundation::UniqueFd readEnd_, writeEnd_;
    std::thread reader_;
    std::string text_;
};

}  // namespace kiv::exporter::encodetest
