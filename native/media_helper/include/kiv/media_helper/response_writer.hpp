#pragma once
// The one writer of reply and progress lines on standard output, and the diagnostic lines on
// standard error.
#include <mutex>
#include <string>
#include <string_view>

#include "kiv/media_helper/messages.hpp"

namespace kiv::media_helper {

class ResponseWriter {
  public:
    // Writes to standard output; tests pass a pipe's descriptor.
    explicit ResponseWriter(int fd = 1) : fd_(fd) {}
    ResponseWriter(const ResponseWriter&) = delete;
    ResponseWriter& operator=(const ResponseWriter&) = delete;

    // Writes the reply as one line. A success reply that cannot be encoded (a number in its result
    // that is not finite, as a damaged file can produce) is answered instead with a failure reply
    // carrying `failureCode` and the encoder's sentence, so the request is never left without a
    // reply. A failure reply too large to encode in the memory left is answered with its own code
    // and that sentence. Without a failure code (the reply of a cancel or a shutdown, which
    // succeed whatever happens), one that cannot be encoded is tried once more, once the first try
    // has given back what it took. A reply that cannot be made at all goes out as
    // sendWithoutMemory() writes it.
    void send(const Response& response, std::string_view failureCode = {});

    // Writes a reply without allocating, for when the memory has run out: the failure with the code
    // and the message, or, without a code, an empty success ({"id":…,"ok":true,"result":null}).
    void sendWithoutMemory(std::string_view id, std::string_view failureCode,
                           std::string_view message) noexcept;

    // Writes {"id":…,"progress":…} with the fraction to three decimals; nothing when the fraction
    // is not finite.
    void progress(std::string_view id, double fraction);

  private:
    void writeLine(const std::string& line);

    std::mutex lock_;
    int fd_;
};

// The prefix of every line the helper writes on standard error, libraries' messages included.
inline constexpr std::string_view kLogPrefix = "[kiv-media] ";

// Writes the prefix, the message and a line feed to standard error in one write.
void log(std::string_view message) noexcept;

}  // namespace kiv::media_helper
