#pragma once
// Request dispatch: every line taken from the queue becomes a request of its own, decoded, run and
// answered; replies come in the order the requests finish. Requests that read files run a few at a
// time on the request pool's threads, those that wait on the main loop on threads of their own, and
// the cheap ones (handshake, cancel, shutdown) right away on the dispatching thread. A line counts
// as read ahead in the queue until its request begins.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/media_helper/job_registry.hpp"
#include "kiv/media_helper/line_queue.hpp"
#include "kiv/media_helper/messages.hpp"
#include "kiv/media_helper/request_pool.hpp"
#include "kiv/media_helper/response_writer.hpp"

namespace kiv::media_helper {

inline constexpr int64_t kProtocolVersion = 1;

struct DispatcherOptions {
    // A pause before every cancellation check of "thumbnails", so tests can hold such a request
    // running for as long as they need (zero in normal runs).
    std::chrono::milliseconds thumbnailTickDelay{0};
    // How many requests that read files run at once; 0 takes the number of cores.
    std::size_t concurrentRequests = 0;
    // Called with the method as each request's work begins; what it throws, the work throws (a test
    // hook; empty in normal runs).
    std::function<void(const std::string& method)> workBegins;
    // Starts the request threads; empty in normal runs (tests put in one that fails).
    ThreadStarter startThread;
};

// What is logged for a line that is no request: not a JSON object with a string id and a string
// method, or one that could not be kept (longer than a request line may be, or too large for the
// memory left) without an id at its head.
inline constexpr std::string_view kDroppedLine = "dropped an unparseable line";

// What a request fails with when its work stops on an error that is neither a refusal of its own
// nor the memory running out (a fault in a library or in the helper), which is logged.
inline constexpr std::string_view kRequestStopped = "An internal error stopped this request.";

class Dispatcher {
  public:
    Dispatcher(ResponseWriter& writer, JobRegistry& registry, LineQueue& lines,
               DispatcherOptions options = {});
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Starts a request for every line until the queue ends (end of input or "shutdown"), then
    // returns once every request has replied. Nothing running is cancelled.
    void run();

    // Decodes one line, runs its method and writes its one reply; or logs "dropped an unparseable
    // line" when the line is not a JSON object with a string id and a string method. Work that throws
    // (runs out of memory, or anything else) fails with its method's failure code.
    void handle(std::string_view line);

  private:
    // Answers the entry at once, or hands its request over to the pool's threads.
    void dispatch(LineQueue::Entry entry, RequestPool& requests);
    // A line the reader could not keep: fails the request its head names, or is logged as dropped.
    void answerUnread(const foundation::DroppedLine& line);
    // A request that no thread can take fails as that request, with its method's failure. `marked`:
    // it counts as running for the cancellation marks.
    void answerWithoutThread(const RequestEnvelope& envelope, bool marked);
    // Fails a request that cannot be served as it is with `failureCode` and `message`; a cancel
    // succeeds (marking nothing) and a shutdown shuts down, whatever kept them from being read.
    void answerFailure(const std::string& id, std::string_view method, std::string_view failureCode,
                       std::string_view message);
    // handle() with the line's envelope read already.
    void answer(std::string_view line, const std::optional<RequestEnvelope>& envelope);
    Response respond(const std::string& id, const std::string& method, std::string_view line);
    static Response badRequest(const std::string& id, std::string_view message);
    Response probe(const std::string& id, std::string_view line);
    Response thumbnails(const std::string& id, std::string_view line);
    Response finderPreview(const std::string& id);
    Response photosPick(const std::string& id, std::string_view line);
    Response audioEnvelope(const std::string& id, std::string_view line);
    Response cancel(const std::string& id, std::string_view line);
    Response shutdown(const std::string& id);

    ResponseWriter& writer_;
    JobRegistry& registry_;
    LineQueue& lines_;
    DispatcherOptions options_;
    // The pool of the running run(); a cancel hands its job over to start at once.
    RequestPool* requests_ = nullptr;
};

}  // namespace kiv::media_helper
