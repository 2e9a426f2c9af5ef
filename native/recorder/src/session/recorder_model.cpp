/*
 * Keeps the model's change observers and converts modes to raw strings and back. Registering an
 * observer returns the id that later removes it, and publishing a change calls the registered
 * observers in turn.
 */
#include "kiv/recorder/session/recorder_model.hpp"

#include <array>
#include <utility>

namespace kiv::recorder {
namespace {

constexpr std::array<std::pair<RecorderModel::Mode, std::string_view>, 3> kModeRawValues{{
    {RecorderModel::Mode::screenCamera, "screenCamera"},
    {RecorderModel::Mode::screen, "screen"},
    {RecorderModel::Mode::camera, "camera"},
}};

}  // namespace

RecorderModel::ChangeObserverID RecorderModel::observeChanges(std::function<void()> observer) {
    // Ids count upwards, so the lookup in publishChange does not take a new observer for a removed
    // one.
    const ChangeObserverID id = nextChangeObserver_++;
    // Shared ownership keeps the function alive while it runs, even if it removes itself.
    changeObservers_.emplace(id, std::make_shared<std::function<void()>>(std::move(observer)));
    return id;
}

void RecorderModel::removeChangeObserver(ChangeObserverID id) {
    changeObservers_.erase(id);
}

// An observer added during a round is first called in the next one.
void RecorderModel::publishChange() {
    // A copy, so that observers may come and go during the round; one removed meanwhile is skipped.
    const auto observers = changeObservers_;
    for (const auto& [id, observer] : observers) {
        if (changeObservers_.count(id) != 0) (*observer)();
    }
}

std::string_view recorderModeRawValue(RecorderModel::Mode mode) {
    for (const auto& [candidate, rawValue] : kModeRawValues) {
        if (candidate == mode) return rawValue;
    }
    return {};
}

std::optional<RecorderModel::Mode> recorderModeFromRawValue(std::string_view rawValue) {
    for (const auto& [mode, candidate] : kModeRawValues) {
        if (candidate == rawValue) return mode;
    }
    return std::nullopt;
}

}  // namespace kiv::recorder
