// Opens and closes one session through the process-wide budget, so a test can read the trace
// lines that the environment turns on.
#include <mutex>

#include "kiv/video_frames/decoder_session_budget.hpp"

namespace {
class Holder : public kiv::video_frames::DecoderSessionHolder {
  public:
    bool releaseSessionIfIdle() override { return false; }
};
}  // namespace

int main() {
    auto& budget = kiv::video_frames::DecoderSessionBudget::shared();
    auto holder = std::make_shared<Holder>();
    auto session = budget.makeSession(holder, []() -> kiv::video_core::CutoutResult<int> { return 1; });
    if (!session) return 1;
    budget.closed(holder.get());
    budget.forget(holder.get());
    return 0;
}
