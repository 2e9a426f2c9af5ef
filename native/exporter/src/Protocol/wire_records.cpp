#include "kiv/exporter/Protocol/wire_records.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <utility>

#include "kiv/foundation/json.hpp"

namespace kiv::exporter {

using nlohmann::json;

namespace {

using Failure = std::optional<DecodingError>;

DecodingError failure(DecodingError::Kind kind, CodingPath path,
                      DecodingError::Expected expected = DecodingError::Expected::objectOrList) {
    return DecodingError{kind, std::move(path), expected};
}

DecodingError mismatch(const CodingPath& path, DecodingError::Expected expected) {
    return failure(DecodingError::Kind::typeMismatch, path, expected);
}

CodingPath appended(CodingPath path, CodingPathElement element) {
    path.push_back(std::move(element));
    return path;
}

Failure readString(const json& value, const CodingPath& path, std::string& out) {
    if (!value.is_string()) return mismatch(path, DecodingError::Expected::string);
    out = value.get<std::string>();
    return {};
}

// A whole number in the signed 64-bit range, whether the JSON text wrote it as 1920 or 1920.0.
Failure readInteger(const json& value, const CodingPath& path, int64_t& out) {
    if (value.is_number_unsigned()) {
        auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return failure(DecodingError::Kind::dataCorrupted, path);
        }
        out = static_cast<int64_t>(u);
        return {};
    }
    if (value.is_number_integer()) {
        out = value.get<int64_t>();
        return {};
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // 2^63 itself is out of range; -2^63 is in it.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -0x1p63 || d >= 0x1p63) {
            return failure(DecodingError::Kind::dataCorrupted, path);
        }
        out = static_cast<int64_t>(d);
        return {};
    }
    return mismatch(path, DecodingError::Expected::wholeNumber);
}

Failure readNumber(const json& value, const CodingPath& path, double& out) {
    if (!value.is_number()) return mismatch(path, DecodingError::Expected::number);
    out = value.get<double>();
    return {};
}

// The keys of one JSON object, read in the order its record lists them.
class ObjectReader {
  public:
    ObjectReader(const json& object, CodingPath path) : object_(object), path_(std::move(path)) {}

    template <class T, class Read>
    Failure required(const char* key, T& out, Read read) const {
        CodingPath path = appended(path_, std::string(key));
        auto it = object_.find(key);
        if (it == object_.end()) return failure(DecodingError::Kind::keyNotFound, std::move(path));
        if (it->is_null()) return failure(DecodingError::Kind::valueNotFound, std::move(path));
        return read(*it, path, out);
    }

    template <class T, class Read>
    Failure optional(const char* key, std::optional<T>& out, Read read) const {
        out.reset();
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return {};
        T value{};
        if (auto error = read(*it, appended(path_, std::string(key)), value)) return error;
        out = std::move(value);
        return {};
    }

  private:
    const json& object_;
    CodingPath path_;
};

// A nested record: the value must be an object, whose keys `fill` then reads.
template <class T, class Fill>
Failure readObject(const json& value, const CodingPath& path, T& out, Fill fill) {
    if (!value.is_object()) return mismatch(path, DecodingError::Expected::objectOrList);
    return fill(ObjectReader(value, path), out);
}

Failure fillEffect(const ObjectReader& reader, WireEffect& out) {
    if (auto e = reader.required("key", out.key, readString)) return e;
    return reader.optional("state", out.state, readString);
}

Failure readEffect(const json& value, const CodingPath& path, WireEffect& out) {
    return readObject(value, path, out, fillEffect);
}

Failure readEffectList(const json& value, const CodingPath& path, std::vector<WireEffect>& out) {
    if (!value.is_array()) return mismatch(path, DecodingError::Expected::objectOrList);
    out.clear();
    for (size_t i = 0; i < value.size(); ++i) {
        CodingPath elementPath = appended(path, i);
        if (value[i].is_null()) return failure(DecodingError::Kind::valueNotFound, std::move(elementPath));
        WireEffect effect;
        if (auto e = readEffect(value[i], elementPath, effect)) return e;
        out.push_back(std::move(effect));
    }
    return {};
}

Failure fillVideo(const ObjectReader& reader, WireEncodeStart::Video& out) {
    if (auto e = reader.required("codec", out.codec, readString)) return e;
    if (auto e = reader.required("width", out.width, readInteger)) return e;
    if (auto e = reader.required("height", out.height, readInteger)) return e;
    if (auto e = reader.required("frameRateNumerator", out.frameRateNumerator, readInteger)) return e;
    if (auto e = reader.required("frameRateDenominator", out.frameRateDenominator, readInteger)) return e;
    if (auto e = reader.optional("bitrate", out.bitrate, readNumber)) return e;
    if (auto e = reader.optional("keyFrameIntervalSeconds", out.keyFrameIntervalSeconds, readNumber))
        return e;
    return reader.optional("frames", out.frames, readInteger);
}

Failure readVideo(const json& value, const CodingPath& path, WireEncodeStart::Video& out) {
    return readObject(value, path, out, fillVideo);
}

Failure fillAudio(const ObjectReader& reader, WireEncodeStart::Audio& out) {
    if (auto e = reader.required("input", out.input, readString)) return e;
    if (auto e = reader.required("codec", out.codec, readString)) return e;
    return reader.optional("bitrate", out.bitrate, readNumber);
}

Failure readAudio(const json& value, const CodingPath& path, WireEncodeStart::Audio& out) {
    return readObject(value, path, out, fillAudio);
}

Failure fillEffectsEdit(const ObjectReader& reader, WireEffectsEdit& out) {
    return reader.required("effect", out.effect, readEffect);
}

Failure fillAudioProcess(const ObjectReader& reader, WireAudioProcess& out) {
    if (auto e = reader.required("input", out.input, readString)) return e;
    if (auto e = reader.required("output", out.output, readString)) return e;
    if (auto e = reader.optional("chain", out.chain, readEffectList)) return e;
    return reader.optional("channels", out.channels, readInteger);
}

Failure fillAudioCancel(const ObjectReader& reader, WireAudioCancel& out) {
    return reader.required("target", out.target, readString);
}

Failure fillEncodeStart(const ObjectReader& reader, WireEncodeStart& out) {
    if (auto e = reader.required("output", out.output, readString)) return e;
    if (auto e = reader.required("container", out.container, readString)) return e;
    if (auto e = reader.required("video", out.video, readVideo)) return e;
    return reader.optional("audio", out.audio, readAudio);
}

Failure fillEncodeFinish(const ObjectReader& reader, WireEncodeFinish& out) {
    return reader.required("frames", out.frames, readInteger);
}

template <class T, class Fill>
Decoded<T> decodeRecord(const json& line, Fill fill) {
    T record{};
    if (auto error = readObject(line, CodingPath{}, record, fill)) return *error;
    return record;
}

template <class T, class Fill>
Decoded<T> decodeRecordText(std::string_view text, Fill fill) {
    auto parsed = foundation::readJson(text);
    if (!parsed) return failure(DecodingError::Kind::dataCorrupted, CodingPath{});
    return decodeRecord<T>(*parsed, fill);
}

}  // namespace

Decoded<WireEffectsEdit> WireEffectsEdit::decode(const json& line) {
    return decodeRecord<WireEffectsEdit>(line, fillEffectsEdit);
}
Decoded<WireEffectsEdit> WireEffectsEdit::decodeText(std::string_view line) {
    return decodeRecordText<WireEffectsEdit>(line, fillEffectsEdit);
}

Decoded<WireAudioProcess> WireAudioProcess::decode(const json& line) {
    return decodeRecord<WireAudioProcess>(line, fillAudioProcess);
}
Decoded<WireAudioProcess> WireAudioProcess::decodeText(std::string_view line) {
    return decodeRecordText<WireAudioProcess>(line, fillAudioProcess);
}

Decoded<WireAudioCancel> WireAudioCancel::decode(const json& line) {
    return decodeRecord<WireAudioCancel>(line, fillAudioCancel);
}
Decoded<WireAudioCancel> WireAudioCancel::decodeText(std::string_view line) {
    return decodeRecordText<WireAudioCancel>(line, fillAudioCancel);
}

Decoded<WireEncodeStart> WireEncodeStart::decode(const json& line) {
    return decodeRecord<WireEncodeStart>(line, fillEncodeStart);
}
Decoded<WireEncodeStart> WireEncodeStart::decodeText(std::string_view line) {
    return decodeRecordText<WireEncodeStart>(line, fillEncodeStart);
}

Decoded<WireEncodeFinish> WireEncodeFinish::decode(const json& line) {
    return decodeRecord<WireEncodeFinish>(line, fillEncodeFinish);
}
Decoded<WireEncodeFinish> WireEncodeFinish::decodeText(std::string_view line) {
    return decodeRecordText<WireEncodeFinish>(line, fillEncodeFinish);
}

}  // namespace kiv::exporter
