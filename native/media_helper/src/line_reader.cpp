#include "kiv/media_helper/line_reader.hpp"

#include "kiv/foundation/json.hpp"
#include "kiv/foundation/line_reader.hpp"

namespace kiv::media_helper {

void readLines(int fd, const std::function<void(std::string)>& emit) {
    foundation::LineReader reader(fd);
    while (auto line = reader.next()) {
        if (!line->text.empty()) emit(foundation::repairUtf8(line->text));
    }
}

}  // namespace kiv::media_helper
