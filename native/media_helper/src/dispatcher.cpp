#include "kiv/media_helper/dispatcher.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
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

}  // namespace

Dispatcher::Dispatcher(ResponseWriter& writer, JobRegistry& registry, LineQueue& lines,
                       DispatcherOptions options)
    : writer_(writer), registry_(registry), lines_(lines), options_(options) {}

void Dispatcher::run() {
    RequestPool requests(options_.concurrentRequests);
    requests_ = &requests;
    while (auto line = lines_.pop()) {
        const auto envelope = decodeRequestEnvelope(*line);
        const std::string method = envelope ? envelope->method : std::string();
        auto request = [this, line = std::move(*line)] {
            // No exception leaves a request's thread: one that escapes its request is logged, and
            // the process goes on serving the others.
            try {
                handle(line);
            } catch (const std::exception& error) {
                log(std::string("a request failed: ") + error.what());
            }
        };
        if (method == "probe" || method == "thumbnails" || method == "audio.envelope") {
            // A request that looks at cancellation marks counts as running from here, while it
            // waits for its turn too: a cancel for it is kept until it ends.
            if (method != "probe") registry_.begin(envelope->id);
            // The requests that read and decode files take their turn.
            requests.run(envelope->id, std::move(request));
        } else if (method == "photos.pick" || method == "finder.preview") {
            // These wait on the main loop (the picker for the user) and must hold no turn.
            requests.runAtOnce(std::move(request));
        } else {
            // Handshake, cancel, shutdown, unknown methods and dropped lines answer at once here.
            request();
        }
    }
    requests.waitUntilIdle();
    requests_ = nullptr;
}

void Dispatcher::handle(std::string_view line) {
    const auto envelope = decodeRequestEnvelope(line);
    if (!envelope) {
        log("dropped an unparseable line");
        return;
    }
    const std::string& id = envelope->id;
    const std::string& method = envelope->method;
    if (method == "handshake") {
        // Any params are ignored.
        writer_.send(Response::success(id, Handshake{}));
    } else if (method == "finder.preview") {
        finderPreview(id);
    } else if (method == "probe") {
        probe(id, line);
    } else if (method == "thumbnails") {
        thumbnails(id, line);
    } else if (method == "photos.pick") {
        photosPick(id, line);
    } else if (method == "audio.envelope") {
        audioEnvelope(id, line);
    } else if (method == "cancel") {
        cancel(id, line);
    } else if (method == "shutdown") {
        shutdown(id);
    } else {
        writer_.send(Response::failure(id, code::kUnknownMethod, "No method named " + method + "."));
    }
}

void Dispatcher::badRequest(const std::string& id, std::string_view message) {
    writer_.send(Response::failure(id, code::kBadRequest, std::string(message)));
}

void Dispatcher::probe(const std::string& id, std::string_view line) {
    const auto request = decodeRequest<ProbeParams>(line);
    if (!request) return badRequest(id, "probe needs a path.");
    auto result = Probe::run(request->params.path);
    if (!result) return writer_.send(Response::failure(id, code::kProbeFailed, result.error().message));
    writer_.send(Response::success(id, std::move(*result)), code::kProbeFailed);
}

void Dispatcher::thumbnails(const std::string& id, std::string_view line) {
    const auto request = decodeRequest<ThumbnailParams>(line);
    if (!request) {
        registry_.release(id);
        return badRequest(id, "thumbnails needs a path and ticks.");
    }
    const ThumbnailParams& params = request->params;
    const auto isCancelled = [this, &id] {
        if (options_.thumbnailTickDelay.count() > 0) std::this_thread::sleep_for(options_.thumbnailTickDelay);
        return registry_.isCancelled(id);
    };
    auto made =
        makeThumbnails(params.path, params.ticks, params.width, params.height, params.exact, isCancelled);
    registry_.release(id);
    if (!made) return writer_.send(Response::failure(id, code::kThumbnailsFailed, made.error().message));
    writer_.send(Response::success(id, ThumbnailsResult{std::move(*made)}), code::kThumbnailsFailed);
}

void Dispatcher::finderPreview(const std::string& id) {
    // The drag belongs to the user interface, so its paths are read on the main thread; the files
    // are then looked at here.
    auto paths = onMainThread<std::vector<std::string>>([] { return FinderDrag::paths(); });
    writer_.send(Response::success(id, FinderDrag::preview(paths.value_or(std::vector<std::string>{}))));
}

void Dispatcher::photosPick(const std::string& id, std::string_view line) {
    const auto request = decodeRequest<PhotoPickParams>(line);
    if (!request) return badRequest(id, "photos.pick needs a directory.");
    auto done = std::make_shared<Completion<PickedFiles>>();
    // The picker's window lives on the main thread; this request waits here while the main loop
    // goes on serving the picker and every other request keeps running on its own thread.
    const bool started = ui::startTask([done, directory = std::filesystem::path(request->params.directory)] {
        return pickInto(done, directory);
    });
    if (!started) {
        return writer_.send(Response::failure(id, code::kPhotosPickFailed,
                                              "The photo picker cannot be shown without the main loop."));
    }
    PickedFiles files = done->wait();
    if (!files) return writer_.send(Response::failure(id, code::kPhotosPickFailed, files.error().message));
    writer_.send(Response::success(id, PhotoExportResult{std::move(*files)}), code::kPhotosPickFailed);
}

void Dispatcher::audioEnvelope(const std::string& id, std::string_view line) {
    const auto request = decodeRequest<EnvelopeParams>(line);
    if (!request) {
        registry_.release(id);
        return badRequest(id, "audio.envelope needs a path and a cachePath.");
    }
    auto result = Loudness::run(request->params, id, writer_, registry_);
    registry_.release(id);
    if (!result) return writer_.send(Response::failure(id, code::kEnvelopeFailed, result.error().message));
    writer_.send(Response::success(id, std::move(*result)), code::kEnvelopeFailed);
}

void Dispatcher::cancel(const std::string& id, std::string_view line) {
    // "cancel" never answers "bad-request": params it cannot read mark nothing and still succeed.
    if (const auto request = decodeRequest<CancelParams>(line)) {
        registry_.cancel(request->params.jobId);
        // A request still waiting for its turn starts now, sees the mark and answers at once.
        if (requests_ != nullptr) requests_->startNow(request->params.jobId);
    }
    writer_.send(Response::success(id, EmptyResult{}));
}

void Dispatcher::shutdown(const std::string& id) {
    // The queue closes before the reply is written, so no line the host sends after seeing the reply
    // is handled. The running requests then finish and answer while the dispatcher drains; this
    // reply still comes before theirs.
    lines_.close();
    writer_.send(Response::success(id, EmptyResult{}));
}

}  // namespace kiv::media_helper
