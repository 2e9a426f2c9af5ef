/*
 * Matches Qt's screens with those the capture side lists, and reports changes to either.
 * ScreenChanges listens to the provider's watch, which calls from its own thread, and to Qt's
 * screen signals. Both end in State::post, which merges bursts into one queued call of the
 * callback on the thread the state was made on.
 */
#include "kiv/ui/screens.hpp"

#include <QGuiApplication>
#include <QMetaObject>
#include <QObject>
#include <QScreen>

#include <atomic>

namespace kiv::ui {

GlobalCoordinates qtScreenCoordinates() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    // With no screens the coordinates rest on an empty rectangle.
    if (screens.isEmpty()) return GlobalCoordinates(foundation::Rect{});
    const QRect first = screens.constFirst()->geometry();
    return GlobalCoordinates(foundation::Rect::make(first.x(), first.y(), first.width(), first.height()));
}

std::optional<capture::ScreenInfo> screenInfo(const QScreen& screen,
                                              const std::vector<capture::ScreenInfo>& screens) {
    const std::string name = screen.name().toStdString();
    // A name match anywhere in the list beats a frame match, hence two passes. A screen without a
    // name goes by its geometry alone.
    for (const auto& info : screens) {
        if (!name.empty() && info.localizedName == name) return info;
    }
    const QRect geometry = screen.geometry();
    const auto frame =
        foundation::Rect::make(geometry.x(), geometry.y(), geometry.width(), geometry.height());
    for (const auto& info : screens) {
        if (info.frame == frame) return info;
    }
    return std::nullopt;
}

std::optional<uint32_t> displayID(const QScreen& screen, const std::vector<capture::ScreenInfo>& screens) {
    const auto info = screenInfo(screen, screens);
    // Empty both when no entry matches and when the matching entry has no ID.
    return info ? info->displayID : std::nullopt;
}

// Lives on the main thread; the provider's watch reaches it through a weak reference from its own
// thread, so a late call after the owner is gone finds nothing.
class ScreenChanges::State : public std::enable_shared_from_this<State> {
  public:
    explicit State(std::function<void()> changed) : changed_(std::move(changed)) {}

    void post() {
        // The exchange returns the old value, so only the first caller queues a call: three
        // signals before the loop gets to it lead to one callback.
        if (pending_.exchange(true)) return;
        std::weak_ptr<State> weak = weak_from_this();
        // The context object decides the thread the call runs on, and Qt drops the queued call if
        // that object is destroyed first.
        QMetaObject::invokeMethod(
            &context_,
            [weak] {
                if (const auto self = weak.lock()) {
                    // Cleared before the callback, so a change that arrives while it runs queues
                    // another round and is not lost.
                    self->pending_ = false;
                    self->changed_();
                }
            },
            Qt::QueuedConnection);
    }

    // Called on the main thread, once the state is shared.
    void watchQt() {
        // Covers the screens present now; later ones are picked up through screenAdded.
        for (QScreen* screen : QGuiApplication::screens()) watchScreen(screen);
        auto* app = qGuiApp;
        if (!app) return;
        std::weak_ptr<State> weak = weak_from_this();
        QObject::connect(app, &QGuiApplication::screenAdded, &context_, [weak](QScreen* screen) {
            if (const auto self = weak.lock()) {
                self->watchScreen(screen);
                self->post();
            }
        });
        QObject::connect(app, &QGuiApplication::screenRemoved, &context_, teller());
        QObject::connect(app, &QGuiApplication::primaryScreenChanged, &context_, teller());
    }

  private:
    std::function<void()> teller() {
        std::weak_ptr<State> weak = weak_from_this();
        return [weak] {
            if (const auto self = weak.lock()) self->post();
        };
    }
    // These connections end when either the screen or the context object is destroyed, so a
    // removed screen needs no clean-up.
    void watchScreen(QScreen* screen) {
        QObject::connect(screen, &QScreen::geometryChanged, &context_, teller());
        QObject::connect(screen, &QScreen::availableGeometryChanged, &context_, teller());
    }

    std::function<void()> changed_;
    std::atomic<bool> pending_{false};
    QObject context_;
};

ScreenChanges::ScreenChanges(capture::ShareableContentProvider& provider, std::function<void()> changed)
    : state_(std::make_shared<State>(std::move(changed))) {
    std::weak_ptr<State> weak = state_;
    // The watch holds the state weakly, so it cannot keep the state alive past its owner.
    watch_ = provider.watchScreens([weak] {
        if (const auto self = weak.lock()) self->post();
    });
    // Not done in State's constructor, where weak_from_this would still be empty and each reaction
    // would find nothing.
    state_->watchQt();
}

// The watch goes first: it may be calling into the state on its own thread until then.
ScreenChanges::~ScreenChanges() {
    watch_.reset();
    state_.reset();
}

}  // namespace kiv::ui
