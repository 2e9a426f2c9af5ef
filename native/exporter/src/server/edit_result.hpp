#pragma once
// The answer to effects.edit: the effect's state when its editor closed.
#include <optional>
#include <string>
#include <string_view>

#include "kiv/foundation/json.hpp"

namespace kiv::exporter {

struct EditResult {
    static constexpr std::string_view kTypeName = "EditResult";

    std::optional<std::string> state;  // base64; none when the effect has no state

    // {"state":...}: the key is always there, null without a state.
    foundation::JsonValue toJson() const {
        return foundation::JsonValue::object().set("state", state ? foundation::JsonValue(*state) : nullptr);
    }
};

}  // namespace kiv::exporter
