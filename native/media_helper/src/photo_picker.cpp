// "photos.pick": one pick at a time through the picker window, then each item copied into a folder
// of its own inside the host's directory.
#include "kiv/media_helper/photo_picker.hpp"

#include <coroutine>
#include <system_error>
#include <utility>

#include "kiv/foundation/files.hpp"
#include "kiv/foundation/identity.hpp"
#include "kiv/media_helper/response_writer.hpp"
#include "kiv/ui/main_thread.hpp"

namespace kiv::media_helper {

using foundation::Error;
using foundation::Result;

namespace {

void resumeOnMainThread(std::coroutine_handle<> handle) {
    // Without a main loop (no application) the waiting coroutine goes on where it is.
    if (!ui::postToMainThread([handle] { handle.resume(); })) handle.resume();
}

// Copies one handed-over file into `folder` under `fileName`. The copy is written to a hidden
// partial file and renamed into place, so a failed copy leaves no half file behind.
foundation::Status copyInto(const std::filesystem::path& source, const std::filesystem::path& folder,
                            const std::filesystem::path& destination) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return Error{error.message()};
    foundation::HiddenPartialFile partial(destination);
    foundation::MadeFile made = partial.file();
    if (!made) return Error{std::generic_category().message(made.error())};
    if (auto copied = foundation::copyFileInto(source, made.value().get(), destination); !copied)
        return copied;
    return partial.commit();
}

struct CopyPlan {
    std::filesystem::path folder;
    std::string folderId;
    std::optional<std::string> name;
};

std::optional<PhotoExportedFile> copyItem(PickedItem& item, const CopyPlan& plan) {
    std::optional<PhotoExportedFile> copied;
    bool answered = false;
    item.loadFile([&](const Result<std::filesystem::path>& file) {
        if (answered) return;
        answered = true;
        if (!file) {
            const std::string& reason = file.error().message;
            log("photos: an item could not be read: " + (reason.empty() ? std::string("no file") : reason));
            return;
        }
        std::string fileName = PhotoPickerModel::fileName(plan.name, *file);
        const std::filesystem::path destination = plan.folder / fileName;
        if (const auto status = copyInto(*file, plan.folder, destination); !status) {
            log("photos: an item could not be copied: " + status.error().message);
            return;
        }
        copied = PhotoExportedFile{plan.folderId, destination.string(), std::move(fileName)};
    });
    if (!answered) log("photos: an item could not be read: no file");
    return copied;
}

}  // namespace

// The waiting present(): filled by finish(), which then resumes it.
struct PhotoPicker::PickWait {
    PickedItems results;
    bool done = false;
    std::coroutine_handle<> handle;
};

namespace {

// Suspends until the pick has ended; goes straight on when it ended already. It holds only a
// reference, as the coroutine machinery may copy an awaiter.
struct PickEnded {
    bool& done;
    std::coroutine_handle<>& handle;
    bool await_ready() const noexcept { return done; }
    void await_suspend(std::coroutine_handle<> waiting) noexcept { handle = waiting; }
    void await_resume() const noexcept {}
};

}  // namespace

// Runs the copy on the copier's thread and resumes on the main thread.
struct PhotoPicker::CopyAwaiter {
    foundation::SerialQueue& queue;
    std::function<void()> work;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        queue.async([work = work, handle] {
            work();
            resumeOnMainThread(handle);
        });
    }
    void await_resume() const noexcept {}
};

PhotoPicker& PhotoPicker::shared() {
    static PhotoPicker picker(&makeQtPickerWindow);
    return picker;
}

PhotoPicker::PhotoPicker(PickerWindowFactory makeWindow) : makeWindow_(std::move(makeWindow)) {}

PhotoPicker::~PhotoPicker() {
    if (window_) window_->close();
}

ui::Task<Result<std::vector<PhotoExportedFile>>> PhotoPicker::pick(std::filesystem::path directory) {
    std::error_code error;
    // The host's directory may be relative; the copies are reported with full paths.
    directory = directory.empty() ? std::filesystem::current_path(error)
                                  : std::filesystem::absolute(directory, error);
    auto picked = co_await present();
    if (!picked) co_return picked.error();
    std::vector<PhotoExportedFile> files;
    int64_t position = 0;
    for (auto& item : *picked) {
        ++position;
        if (auto file = co_await copy(std::move(item), directory, position))
            files.push_back(std::move(*file));
    }
    co_return files;
}

ui::Task<Result<PickedItems>> PhotoPicker::present() {
    // The first pick goes on undisturbed; a second one while it shows gets nothing.
    if (picking_) co_return PickedItems{};
    auto window = makeWindow_();
    if (!window) co_return Error{"The photo picker cannot be shown."};
    PickWait wait;
    picking_ = true;
    picked_ = &wait;
    const auto shown = window->show([this](PickedItems items) { finish(std::move(items)); });
    if (!shown) {
        picking_ = false;
        picked_ = nullptr;
        co_return shown.error();
    }
    if (picking_) window_ = std::move(window);
    co_await PickEnded{wait.done, wait.handle};
    co_return std::move(wait.results);
}

void PhotoPicker::finish(PickedItems results) {
    // A second end of the same pick (a cancel that also closes the window) is ignored.
    if (!picking_) return;
    picking_ = false;
    PickWait* wait = std::exchange(picked_, nullptr);
    wait->results = std::move(results);
    wait->done = true;
    if (auto window = std::move(window_)) window->close();
    // Resumed from the main loop rather than from inside the window's own callback.
    if (wait->handle) resumeOnMainThread(wait->handle);
}

ui::Task<std::optional<PhotoExportedFile>> PhotoPicker::copy(std::shared_ptr<PickedItem> item,
                                                             std::filesystem::path directory,
                                                             int64_t position) {
    const PickedItemKind kind = item->kind();
    if (kind == PickedItemKind::other) co_return std::nullopt;
    CopyPlan plan;
    plan.name = item->suggestedName();
    if (!plan.name) plan.name = PhotoPickerModel::fallbackName(kind == PickedItemKind::movie, position);
    plan.folderId = foundation::makeUuid();
    plan.folder = directory / plan.folderId;
    std::optional<PhotoExportedFile> copied;
    // A named awaiter: GCC 12 destroys a temporary awaiter with a non-trivial destructor twice.
    CopyAwaiter copying{copier_, [&] { copied = copyItem(*item, plan); }};
    co_await copying;
    co_return copied;
}

}  // namespace kiv::media_helper
