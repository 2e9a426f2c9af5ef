// Times the placement of a 15 s AAC side copy in a 17 s segment movie: the envelope reads, the lag
// search and the whole placement, beside the ffmpeg program decoding the same 32 s to float PCM.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.hpp"
#include "kiv/recorder/audio/audio_match.hpp"
#include "kiv/recorder/audio/copy_placement.hpp"

namespace {

using kiv::bench::Clock;
using kiv::bench::runOrReport;
using kiv::bench::secondsSince;
namespace fs = std::filesystem;
using kiv::recorder::AudioMatch;
using kiv::recorder::CopyPlacement;

// Noise bursts that come and go at two unrelated rates, like speech with pauses.
const char* const kSpeechLike =
    "aevalsrc=0.4*(2*random(0)-1)*gt(sin(2*PI*1.3*t)*sin(2*PI*0.37*t)\\,0.05)|"
    "0.4*(2*random(1)-1)*gt(sin(2*PI*1.3*t)*sin(2*PI*0.37*t)\\,0.05):s=48000:d=18";

// The best of `runs` timings of `work`.
template <class Work>
double best(int runs, Work&& work) {
    // The start value is larger than a real timing in seconds, so the first run replaces it. The
    // runs share what `work` captures, so a result it stores is that of the last run, while the
    // time returned is that of the fastest.
    double fastest = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        fastest = std::min(fastest, secondsSince(start));
    }
    return fastest;
}

}  // namespace

int main() {
    // The process id in the folder name keeps two benches running at once out of each other's
    // files.
    const fs::path dir = fs::temp_directory_path() / ("bench_placement_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path source = dir / "source.wav";
    const fs::path segment = dir / "segment.mov";
    const fs::path copy = dir / "copy.m4a";
    // The order matters: the segment and the copy are both cut from source.wav, and `&&` stops at
    // the first command that fails. The segment holds the source's first 17 s and the copy holds
    // 0.3 s to 15.3 s, so the copy lies wholly inside the segment, and the offset to be found is
    // about 0.3 s.
    const bool made = runOrReport({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", kSpeechLike, "-c:a",
                                   "pcm_f32le", source.string()}) &&
                      runOrReport({"ffmpeg",
                                   "-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=320x240:rate=30:duration=17",
                                   "-i",
                                   source.string(),
                                   "-map",
                                   "0",
                                   "-map",
                                   "1",
                                   "-t",
                                   "17",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-c:a",
                                   "aac",
                                   segment.string()}) &&
                      runOrReport({"ffmpeg", "-v", "error", "-y", "-ss", "0.3", "-i", source.string(), "-t",
                                   "15", "-c:a", "aac", copy.string()});
    if (!made) return 1;

    constexpr int kRuns = 5;
    std::vector<float> fileEnvelope, copyEnvelope;
    // The envelopes are kept outside the lambdas because the lag search below works on both of
    // them; these two timings have to come before it.
    const double fileRead = best(kRuns, [&] { fileEnvelope = AudioMatch::envelope(segment, 17).value(); });
    const double copyRead = best(kRuns, [&] { copyEnvelope = AudioMatch::envelope(copy, 15).value(); });
    std::optional<AudioMatch::Match> match;
    // A limit of 2000 to either side gives 2 * 2000 + 1 = 4001 lags, the number named in the
    // printed label. Change the two together.
    const double search = best(kRuns, [&] { match = AudioMatch::bestLag(fileEnvelope, copyEnvelope, 2000); });
    std::optional<CopyPlacement::Position> position;
    // This call gets the two paths, not the envelopes read above, so its time stands for a
    // placement from the files on disk.
    const double placement =
        best(kRuns, [&] { position = CopyPlacement::copyPosition(copy, segment, std::nullopt); });
    // Both decodes fall into one timing, 17 s + 15 s = 32 s of sound, and the start of two
    // processes is counted with them. `-vn` leaves the segment's pictures out, so that sound alone
    // is compared.
    const double ffmpeg = best(kRuns, [&] {
        runOrReport({"ffmpeg", "-v", "error", "-nostdin", "-i", segment.string(), "-t", "17", "-vn", "-ar",
                     "48000", "-ac", "2", "-f", "f32le", "-y", "/dev/null"});
        runOrReport({"ffmpeg", "-v", "error", "-nostdin", "-i", copy.string(), "-t", "15", "-ar", "48000",
                     "-ac", "2", "-f", "f32le", "-y", "/dev/null"});
    });

    std::printf("envelope of the segment (17 s)  %8.1f ms\n", fileRead * 1000);
    std::printf("envelope of the copy (15 s)     %8.1f ms\n", copyRead * 1000);
    std::printf("best lag (4001 lags)            %8.1f ms\n", search * 1000);
    std::printf("whole placement                 %8.1f ms\n", placement * 1000);
    std::printf("ffmpeg program, same 32 s       %8.1f ms\n", ffmpeg * 1000);
    // A ratio of two times: below 1 the placement was the faster. For example, 20 ms against 80 ms
    // prints 0.25.
    std::printf("placement / ffmpeg              %8.2f\n", placement / ffmpeg);
    // Both results are optional, and their lines are left out when nothing was found. They let a
    // reader check the timed work against the 0.3 s cut.
    if (match) std::printf("lag %d ms, score %.4f\n", match->lag, double(match->score));
    if (position)
        std::printf("position %.4f s by %s\n", position->seconds,
                    std::string(CopyPlacement::label(position->method)).c_str());
    fs::remove_all(dir);
    return 0;
}
