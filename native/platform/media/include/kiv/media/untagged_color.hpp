#pragma once
// The colour of pictures whose stream does not say.
#include <cstdint>

#include "kiv/media/color.hpp"

namespace kiv::media {

// The matrix of a picture whose stream names none, by the convention of decoders and players:
// BT.601 (as bt470bg) for standard definition, 576 lines or fewer, and BT.709 above.
inline YCbCrMatrix untaggedMatrix(int32_t height) {
    return height <= 576 ? YCbCrMatrix::bt470bg : YCbCrMatrix::bt709;
}

}  // namespace kiv::media
