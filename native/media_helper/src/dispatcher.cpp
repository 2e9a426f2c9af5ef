#include "kiv/media_helper/dispatcher.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/foundation/dispatch.hpp"
#include "kiv/media_helper/finder_drag.hpp"
#include "kiv/media_helper/loudness.hpp"
#include "kiv/media_helper/photo_picker.hpp"
#include "kiv/media_helper/probe.hpp"
#include "kiv/media_helper/request_pool.hpp"
#include "kiv/media_helper/thumbnails.hpp"
#include "kiv/ui/main_thread.hpp"
#include "kiv/ui/task.hpp"

namespace kiv::media_helper {

using foundation::Completion;
using foundation::Result;

namespace {

// Runs `work` on the main thread and waits for its value; nothing when there is no main loop.
template <class T, class F>
std::optional<T> onMainThread(F work) {
    auto done = std::make_shared<Completion<T>>();
    if (!ui::postToMainThread([done, work = std::move(work)]() mutable { done->resolve(work()); })) {
        return std::nullopt;
    }
    return done->wait();
}

using PickedFiles = Result<std::vector<PhotoExportedFile>>;

ui::Task<> pickInto(std::shared_ptr<Completion<PickedFiles>> done, std::filesystem::path directory) {
    done->resolve(co_await PhotoPicker::shared().pick(std::move(directory)));
}

// The envelope of a line, or nothing when it cannot be read, running out of memory included.
std::optional<RequestEnvelope> readEnvelope(std::string_view line) {
    try {
        return decodeRequestEnvelope(line);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// The code of a method's failures; empty for the methods that cannot fail.
std::string_view failureCodeOf(std::string_view method) {
    if (method == "probe") return code::kProbeFailed;
    if (method == "thumbnails") return code::kThumbnailsFailed;
    if (method == "photos.pick") return code::kPhotosPickFailed;
    if (method == "audio.envelope") return code::kEnvelopeFailed;
    return {};
}

bool looksAtMarks(std::string_view method) {
    return method == "thumbnails" || method == "audio.envelope";
}

// The failure code of a request that cannot be served as it is: its method's, or "bad-request" for
// a method that has none.
std::string_view codeOf(std::string_view method) {
    const std::string_view own = failureCodeOf(method);
    return own.empty() ? code::kBadRequest : own;
}

void logFailure(const char* reason) noexcept {
    try {
        log(std::string("a request failed: ") + reason);
    } catch (const std::bad_alloc&) {
        log("a request failed");
    }
}

// Called in a catch block: the text that the request whose work threw the exception being handled
// fails with. Running out of memory, and a thread that the system has no room for, say so; whatever
// else a library or ours throws is logged with its own reason, and the request told that it stopped.
std::string_view failureOfCurrentException() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return foundation::kRequestOutOfMemory;
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::resource_unavailable_try_again ||
            error.code() == std::errc::not_enough_memory)
            return foundation::kRequestOutOfMemory;
        logFailure(error.what());
    } catch (const std::exception& error) {
        logFailure(error.what());
    } catch (...) {
        log("a request failed");
    }
    return kRequestStopped;
}

// No exception leaves a request: one that escapes its request is logged, and the process goes on
// serving the others.
template <class Work>
void contained(Work&& work) noexcept {
    try {
        work();
    } catch (const std::exception& error) {
        logFailure(error.what());
    } catch (...) {
        log("a request failed");
    }
}

}  // namespace

Dispatcher::Dispatcher(ResponseWriter& writer, JobRegistry& registry, LineQueue& lines,
                       DispatcherOptions options)
    : writer_(writer), registry_(registry), lines_(lines), options_(std::move(options)) {}

void Dispatcher::run() {
    RequestPool requests(options_.concurrentRequests, options_.startThread);
    requests_ = &requests;
    while (auto entry = lines_.pop()) dispatch(std::move(*entry), requests);
    requests.waitUntilIdle();
    requests_ = nullptr;
}

void Dispatcher::dispatch(LineQueue::Entry entry, RequestPool& requests) {
    // The entry counts as read ahead until its request begins, or is answered without one.
    const std::size_t count = LineQueue::countOf(entry);
    if (const auto* unread = std::get_if<foundation::DroppedLine>(&entry)) {
        lines_.begun(count);
        contained([&] { answerUnread(*unread); });
        return;
    }
    const std::string& text = std::get<std::string>(entry);
    std::optional<RequestEnvelope> envelope;
    try {
        envelope = decodeRequestEnvelope(text);
    } catch (const std::bad_alloc&) {
        // Too large to read in the memory left: answered as such by the id at its head.
        lines_.begun(count);
        contained([&] {
            const auto unread =
                foundation::DroppedLine::of(text, foundation::DroppedLine::Reason::outOfMemory, "method");
            entry = std::string();
            answerUnread(unread);
        });
        return;
    }
    bool handedOver = false;
    bool marked = false;
    try {
        // Copies that may run out of memory too: the request then fails as one without a thread.
        const std::string method = envelope ? envelope->method : std::string();
        const std::string id = envelope ? envelope->id : std::string();
        auto request = [this, count, line = std::move(std::get<std::string>(entry)), envelope] {
            lines_.begun(count);
            contained([&] { answer(line, envelope); });
        };
        if (method == "probe" || looksAtMarks(method)) {
            // A request that looks at cancellation marks counts as running from here, while it
            // waits for its turn too: a cancel for it is kept until it ends.
            if (looksAtMarks(method)) {
                registry_.begin(id);
                marked = true;
            }
            // The requests that read and decode files take their turn; those of long lines, which
            // they copy a few times over, one at a time.
            handedOver = requests.run(id, std::move(request), count);
        } else if (method == "photos.pick" || method == "finder.preview") {
            // These wait on the main loop (the picker for the user) and must hold no turn.
            handedOver = requests.runAtOnce(std::move(request));
        } else {
            // Handshake, cancel, shutdown, unknown methods and dropped lines answer at once here.
            request();
            return;
        }
    } catch (const std::bad_alloc&) {
        handedOver = false;
    }
    if (handedOver) return;
    lines_.begun(count);
    // A line without an envelope has no request to fail.
    if (!envelope) {
        log(kDroppedLine);
        return;
    }
    contained([&] { answerWithoutThread(*envelope, marked); });
}

void Dispatcher::answerUnread(const foundation::DroppedLine& line) {
    if (!line.id) {
        log(kDroppedLine);
        return;
    }
    const std::string_view method = line.name ? std::string_view(*line.name) : std::string_view();
    // One too large for the memory left fails as work that runs out of memory does; one too long is
    // a request that cannot be taken, whatever its method.
    const bool tooLong = line.why == foundation::DroppedLine::Reason::tooLong;
    answerFailure(*line.id, method, tooLong ? code::kBadRequest : codeOf(method), line.text());
}

void Dispatcher::answerWithoutThread(const RequestEnvelope& envelope, bool marked) {
    // The drag preview cannot fail and reads nothing of its line: it is answered here instead.
    if (envelope.method == "finder.preview") {
        answer({}, envelope);
        return;
    }
    if (marked) registry_.release(envelope.id);
    answerFailure(envelope.id, envelope.method, codeOf(envelope.method), foundation::kRequestOutOfMemory);
}

void Dispatcher::answerFailure(const std::string& id, std::string_view method, std::string_view failureCode,
                               std::string_view message) {
    // A cancel and a shutdown need nothing of their line to do what the host asks: a cancel whose
    // params cannot be read marks nothing and still succeeds, a shutdown still shuts down.
    try {
        if (method == "cancel") {
            writer_.send(Response::success(id, EmptyResult{}));
        } else if (method == "shutdown") {
            writer_.send(shutdown(id));
        } else {
            writer_.send(Response::failure(id, failureCode, std::string(message)));
        }
    } catch (const std::bad_alloc&) {
        // The reply could not even be made: it goes out without memory, so the request is answered.
        if (method == "shutdown") lines_.close();
        const bool succeeds = method == "cancel" || method == "shutdown";
        writer_.sendWithoutMemory(id, succeeds ? std::string_view() : failureCode,
                                  succeeds ? std::string_view() : message);
    }
}

void Dispatcher::handle(std::string_view line) {
    answer(line, readEnvelope(line));
}

void Dispatcher::answer(std::string_view line, const std::optional<RequestEnvelope>& envelope) {
    if (!envelope) {
        log(kDroppedLine);
        return;
    }
    const std::string& id = envelope->id;
    const std::string& method = envelope->method;
    // A reply that cannot be made in the memory left fails with the method's code, "bad-request" for
    // a method without one; only a cancel and a shutdown, which do what they are asked all the same,
    // still succeed.
    const bool succeeds = method == "cancel" || method == "shutdown";
    const std::string_view failureCode = succeeds ? std::string_view() : codeOf(method);
    std::optional<Response> response;
    std::string_view failure;
    try {
        if (options_.workBegins) options_.workBegins(method);
        response = respond(id, method, line);
    } catch (...) {
        // Whatever the work throws fails its own request only, with its method's failure code.
        response.reset();
        failure = failureOfCurrentException();
    }
    // A request that looked at its cancellation mark ends, whatever its outcome, before it replies.
    if (looksAtMarks(method)) registry_.release(id);
    if (!response) {
        answerFailure(id, method, codeOf(method), failure);
        return;
    }
    writer_.send(*response, failureCode);
}

Response Dispatcher::respond(const std::string& id, const std::string& method, std::string_view line) {
    if (method == "handshake") return Response::success(id, Handshake{});  // any params are ignored
    if (method == "finder.preview") return finderPreview(id);
    if (method == "probe") return probe(id, line);
    if (method == "thumbnails") return thumbnails(id, line);
    if (method == "photos.pick") return photosPick(id, line);
    if (method == "audio.envelope") return audioEnvelope(id, line);
    if (method == "cancel") return cancel(id, line);
    if (method == "shutdown") return shutdown(id);
    return Response::failure(id, code::kUnknownMethod, "No method named " + method + ".");
}

Response Dispatcher::badRequest(const std::string& id, std::string_view message) {
    return Response::failure(id, code::kBadRequest, std::string(message));
}

Response Dispatcher::probe(const std::string& id, std::string_view line) {
    const auto request = decodeRequest<ProbeParams>(line);
    if (!request) return badRequest(id, "probe needs a path.");
    auto result = Probe::run(request->params.path);
    if (!result) return Response::failure(id, code::kProbeFailed, result.error().message);
    return Response::success(id, std::move(*result));
}

Response Dispatcher::thumbnails(const std::string& id, std::string_view line) {
    const auto request = decodeRequest<ThumbnailParams>(line);
    if (!request) return badRequest(id, "thumbnails needs a path and ticks.");
    const ThumbnailParams& params = request->params;
    const auto isCancelled = [this, &id] {
        if (options_.thumbnailTickDelay.count() > 0) std::this_thread::sleep_for(options_.thumbnailTickDelay);
        return registry_.isCancelled(id);
    };
    auto made =
        makeThumbnails(params.path, params.ticks, params.width, params.height, params.exact, isCancelled);
    if (!made) return Response::failure(id, code::kThumbnailsFailed, made.error().message);
    return Response::success(id, ThumbnailsResult{std::move(*made)});
}

Response Dispatcher::finderPreview(const std::string& id) {
    // The drag belongs to the user interface, so its paths are read on the main thread; the files
    // are then looked at here.
    auto paths = onMainThread<std::vector<std::string>>([] { return FinderDrag::paths(); });
    return Response::success(id, FinderDrag::preview(paths.value_or(std::vector<std::string>{})));
}

Response Dispatcher::photosPick(const std::string& id, std::string_view line) {
    const auto request = decodeRequest<PhotoPickParams>(line);
    if (!request) return badRequest(id, "photos.pick needs a directory.");
    auto done = std::make_shared<Completion<PickedFiles>>();
    // The picker's window lives on the main thread; this request waits here while the main loop
    // goes on serving the picker and every other request keeps running on its own thread.
    const bool started = ui::startTask([done, directory = std::filesystem::path(request->params.directory)] {
        return pickInto(done, directory);
    });
    if (!started) {
        return Response::failure(id, code::kPhotosPickFailed,
                                 "The photo picker cannot be shown without the main loop.");
    }
    PickedFiles files = done->wait();
    if (!files) return Response::failure(id, code::kPhotosPickFailed, files.error().message);
    return Response::success(id, PhotoExportResult{std::move(*files)});
}

Response Dispatcher::audioEnvelope(const std::string& id, std::string_view line) {
    const auto request = decodeRequest<EnvelopeParams>(line);
    if (!request) return badRequest(id, "audio.envelope needs a path and a cachePath.");
    auto result = Loudness::run(request->params, id, writer_, registry_);
    if (!result) return Response::failure(id, code::kEnvelopeFailed, result.error().message);
    return Response::success(id, std::move(*result));
}

Response Dispatcher::cancel(const std::string& id, std::string_view line) {
    // "cancel" never answers "bad-request" and always answers: params it cannot read, or a mark
    // there is no memory for, mark nothing and still succeed.
    try {
        if (const auto request = decodeRequest<CancelParams>(line)) {
            registry_.cancel(request->params.jobId);
            // A request still waiting for its turn starts now (or, without a thread for it, in its
            // turn), sees the mark and answers at once.
            if (requests_ != nullptr) requests_->startNow(request->params.jobId);
        }
    } catch (const std::bad_alloc&) {
    }
    return Response::success(id, EmptyResult{});
}

Response Dispatcher::shutdown(const std::string& id) {
    // The queue closes before the reply is written, so no line the host sends after seeing the reply
    // is handled. The running requests then finish and answer while the dispatcher drains; this
    // reply still comes before theirs.
    lines_.close();
    return Response::success(id, EmptyResult{});
}

}  // namespace kiv::media_helper
