#pragma once
// The shared checks of request parameters. Each takes the value and the field's JSON path as the
// host wrote it ("output", "video.width") and either gives the value back, converted where that
// applies, or a ValidationError whose sentence names the field.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kiv/foundation/result.hpp"

namespace kiv::exporter {

struct ValidationError {
    std::string message;  // a complete sentence, no line feed

    bool operator==(const ValidationError&) const = default;
};

template <class T>
using Validated = foundation::Expected<T, ValidationError>;
// A check that gives nothing back.
using ValidationStatus = Validated<void>;

struct IntegerRange {
    int64_t lower = 0;
    int64_t upper = 0;  // included
};

// The cases of an enumeration that `choice` accepts, with their raw values, in declaration order:
// specialise with `static constexpr std::array<std::pair<E, std::string_view>, N> cases`.
template <class E>
struct ChoiceCases;

struct Validate {
    Validate() = delete;

    // A path beginning with "/" and without NUL that names more than the root folder; given back in
    // standard form, without "." and ".." components, repeated or trailing slashes. The file need not
    // exist.
    static Validated<std::filesystem::path> absolutePath(std::string_view path, std::string_view field);

    static Validated<int64_t> integer(int64_t value, std::string_view field, IntegerRange range);

    // Finite and above zero.
    static Validated<double> positive(double value, std::string_view field);

    // An entry that exists (links followed) and is not a folder.
    static ValidationStatus existingFile(const std::filesystem::path& file, std::string_view field);

    // The folder that would hold `file` exists and is a folder.
    static ValidationStatus existingFolder(const std::filesystem::path& file, std::string_view field);

    // The refusal of `choice`: the field, the text in quotes and every raw value in quotes.
    static std::string choiceMessage(std::string_view text, std::string_view field,
                                     std::span<const std::string_view> rawValues);

    // The case whose raw value is exactly `text` (case-sensitive).
    template <class E>
    static Validated<E> choice(std::string_view text, std::string_view field) {
        constexpr const auto& kCases = ChoiceCases<E>::kCases;
        std::array<std::string_view, kCases.size()> rawValues{};
        for (size_t i = 0; i < kCases.size(); ++i) {
            if (kCases[i].second == text) return kCases[i].first;
            rawValues[i] = kCases[i].second;
        }
        return ValidationError{choiceMessage(text, field, rawValues)};
    }
};

}  // namespace kiv::exporter
