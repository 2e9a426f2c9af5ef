/*
 * Shows the camera's live picture in a floating rounded square that can be dragged. The capture
 * thread thins out and converts each frame while the window is shown, stores it as the newest
 * picture under a mutex, and posts at most one pending repaint to the main thread, where the
 * window paints whatever is newest by then. The first show() creates the window and installs the
 * session's preview handler; later calls only resize, move and raise that window. The shared
 * picture state is held weakly by the handler, so frames arriving after the panel is gone are
 * dropped.
 */
#include "kiv/recorder/panel/camera_preview_panel.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "kiv/foundation/fourcc.hpp"
#include "kiv/recorder/panel/recorder_panel_style.hpp"
#include "kiv/ui/floating_panel.hpp"
#include "kiv/ui/main_thread.hpp"

namespace kiv::recorder {

// Hangs the square from its top right corner, so a change of scale grows or shrinks it towards the
// lower left. Here y grows upwards, so the origin is the bottom left. The side never exceeds the
// area, which lets both edges be satisfied at once: with a side of 400 and a corner at x = 300 in
// an area starting at 0, x would be -100 and is moved to 0.
foundation::Rect CameraPreviewFrame::frame(int scale, foundation::Point topRight,
                                           const foundation::Rect& within) {
    const double side = std::min({within.height(), within.width(), scale * kSide});
    double x = topRight.x - side;
    if (x < within.minX()) x = within.minX();
    if (x + side > within.maxX()) x = within.maxX() - side;
    double y = topRight.y - side;
    if (y < within.minY()) y = within.minY();
    if (y + side > within.maxY()) y = within.maxY() - side;
    return foundation::Rect::make(x, y, side, side);
}

}  // namespace kiv::recorder

namespace kiv::recorder {
namespace {

constexpr const char* kPanelTitle = "Camera Preview";
// show() finds the control window by this exact title, to open the preview on the same screen.
constexpr const char* kControlWindowTitle = "Screen Recorder";

uint8_t clampByte(int value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// Every `step`th pixel of every `step`th row of a BGRA or 4:2:0 frame, as an RGB picture; a null
// picture for other formats and for planes that do not hold what they claim.
QImage pictureOf(const capture::VideoFrameView& frame, int step) {
    if (frame.planes.empty()) return {};
    const capture::FramePlane& first = frame.planes.front();
    const int width = first.width, height = first.height;
    // Each row must be present at its full stride, so the sampled rows below stay inside the
    // plane.
    if (!first.base || width <= 0 || height <= 0 || first.bytesPerRow * size_t(height) > first.byteSize)
        return {};
    step = std::max(step, 1);
    // Rounded up, so the last sample still lies in the picture: a width of 1921 with step 4 gives
    // 481 columns, the last at x = 1920.
    const int columns = (width + step - 1) / step, rows = (height + step - 1) / step;
    if (frame.pixelFormat == foundation::fourCharCode("BGRA")) {
        if (first.bytesPerRow < size_t(width) * 4) return {};
        // A pixel of this format is a 32-bit word 0xffRRGGBB, which a little-endian machine stores
        // as B, G, R and a fourth byte, so BGRA bytes are copied without conversion.
        QImage image(columns, rows, QImage::Format_RGB32);
        for (int row = 0; row < rows; ++row) {
            const uint8_t* line = first.base + size_t(row) * size_t(step) * first.bytesPerRow;
            if (step == 1) {
                // Only the pixels are copied, not the padding that bytesPerRow may include.
                std::copy_n(line, size_t(width) * 4, image.scanLine(row));
                continue;
            }
            auto* out = reinterpret_cast<uint32_t*>(image.scanLine(row));
            // Copied with memcpy because a source row need not be aligned for 32-bit reads.
            for (int column = 0; column < columns; ++column)
                std::memcpy(out + column, line + size_t(column) * size_t(step) * 4, 4);
        }
        return image;
    }
    // The two 4:2:0 formats differ in range: 420v keeps luma within 16 to 235, 420f uses 0 to 255,
    // hence the two sets of factors below.
    const bool videoRange = frame.pixelFormat == foundation::fourCharCode("420v");
    if (!videoRange && frame.pixelFormat != foundation::fourCharCode("420f")) return {};
    if (frame.planes.size() < 2 || first.bytesPerRow < size_t(width)) return {};
    const capture::FramePlane& chroma = frame.planes[1];
    // Chroma has half the rows and columns, rounded up for odd sizes: 1081 rows of luma need 541
    // of chroma.
    const int chromaRows = (height + 1) / 2;
    if (!chroma.base || chroma.bytesPerRow < size_t((width + 1) / 2) * 2 ||
        chroma.bytesPerRow * size_t(chromaRows) > chroma.byteSize) {
        return {};
    }
    QImage image(columns, rows, QImage::Format_RGB32);
    for (int row = 0; row < rows; ++row) {
        const int y = row * step;
        const uint8_t* luma = first.base + size_t(y) * first.bytesPerRow;
        const uint8_t* pairs = chroma.base + size_t(y / 2) * chroma.bytesPerRow;
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(row));
        for (int column = 0; column < columns; ++column) {
            const int x = column * step;
            // BT.601 in fixed point (scaled by 256).
            const int l = videoRange ? (luma[x] - 16) * 298 : luma[x] * 256;
            // Two neighbouring pixels share one Cb, Cr pair: x = 4 and x = 5 both read bytes 4 and
            // 5. The values are centred on 128.
            const int cb = pairs[(x / 2) * 2] - 128, cr = pairs[(x / 2) * 2 + 1] - 128;
            const int r = (l + (videoRange ? 409 : 359) * cr + 128) >> 8;
            const int g = (l - (videoRange ? 100 : 88) * cb - (videoRange ? 208 : 183) * cr + 128) >> 8;
            const int b = (l + (videoRange ? 516 : 454) * cb + 128) >> 8;
            // Strong colours overshoot a byte: video-range luma 235 with cr = 127 gives a red of
            // 458, which must become 255 and not wrap around.
            out[column] = qRgb(clampByte(r), clampByte(g), clampByte(b));
        }
    }
    return image;
}

// Screen rectangles with y growing upwards, mirrored about y = 0.
foundation::Rect upwards(const QRect& rect) {
    // The lower edge becomes the origin: y = 25 with height 1055 gives an origin of -1080 and a
    // top of -25. The sum is used because QRect::bottom() is one less.
    return foundation::Rect::make(rect.x(), -(rect.y() + rect.height()), rect.width(), rect.height());
}

}  // namespace

// The newest picture, shared with the capture thread that delivers it.
struct QtCameraPreviewPanel::Pictures {
    // Guards latest and window; the atomics below are read without it.
    std::mutex mutex;
    QImage latest;
    // Not owned. Set once the window exists and cleared by the panel's destructor, both under the
    // mutex.
    QWidget* window = nullptr;
    // A repaint is on its way: pictures that come meanwhile only replace the newest.
    std::atomic<bool> repaintPending = false;
    // While the window is hidden the camera's pictures are not converted: nobody would see them.
    std::atomic<bool> shown = false;
    // The window's side in device pixels. The window fills its square with the picture's shorter
    // side, so a picture is converted from every nth pixel that still leaves that side twice the
    // window's (the painter's smooth scaling does the rest): a camera's full picture, 4K at 30 a
    // second, would cost the capture thread more than the camera's encoder.
    std::atomic<int> side = int(CameraPreviewFrame::kSide);

    // The division rounds down, so the thinned side does not fall below the target: for 3840 by
    // 2160 and a side of 300 the step is 2160 / 600 = 3, which leaves 720. A picture smaller than
    // the target is taken whole, with step 1.
    int stepFor(const capture::VideoFrameView& frame) const {
        if (frame.planes.empty()) return 1;
        const int shorter = std::min(frame.planes.front().width, frame.planes.front().height);
        return std::max(1, shorter / std::max(1, 2 * side.load()));
    }
};

class QtCameraPreviewPanel::Window final : public QWidget {
  public:
    explicit Window(std::shared_ptr<Pictures> pictures) : pictures_(std::move(pictures)) {
        setWindowTitle(QString::fromUtf8(kPanelTitle));
        // Above ordinary windows, below the control panel's level, on every desktop, and never
        // taking the focus.
        ui::FloatingPanelOptions options;
        options.level = 2;
        options.takesFocus = false;
        options.onAllDesktops = true;
        ui::makeFloatingPanel(*this, options);
        setFocusPolicy(Qt::NoFocus);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QImage picture;
        {
            // Held only for the copy, which shares the pixels, so painting does not hold up the
            // capture thread.
            std::lock_guard lock(pictures_->mutex);
            picture = pictures_->latest;
        }
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF bounds = rect();
        QPainterPath rounded;
        rounded.addRoundedRect(bounds, kCornerRadius, kCornerRadius);
        painter.fillPath(rounded, QColor::fromRgbF(0, 0, 0, kBackingOpacity));
        if (!picture.isNull()) {
            // Fill the square and crop what sticks out.
            const double scale =
                std::max(bounds.width() / picture.width(), bounds.height() / picture.height());
            // A 1920 by 1080 picture in a square of 300 is scaled by 300 / 1080 and drawn about
            // 533 wide, so about 117 is cropped at each side.
            const QSizeF drawn(picture.width() * scale, picture.height() * scale);
            const QRectF target(bounds.center().x() - drawn.width() / 2,
                                bounds.center().y() - drawn.height() / 2, drawn.width(), drawn.height());
            painter.save();
            painter.setClipPath(rounded);
            painter.drawImage(target, picture);
            painter.restore();
        }
        // Stroked inside the border: the pen's middle runs half its width in.
        QColor border = RecorderPanelPalette::surface.resolved(*this);
        border.setAlphaF(float(kBorderOpacity));
        const double inset = kBorderWidth / 2;
        QPainterPath stroke;
        stroke.addRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), kCornerRadius - inset,
                              kCornerRadius - inset);
        painter.setPen(QPen(border, kBorderWidth));
        painter.drawPath(stroke);
    }

    void mousePressEvent(QMouseEvent* event) override {
        // The offset from the window's corner to the pointer is kept, so the window does not jump
        // to the pointer when a drag begins.
        if (event->button() == Qt::LeftButton) dragOffset_ = event->globalPosition().toPoint() - pos();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (dragOffset_ && (event->buttons() & Qt::LeftButton))
            move(event->globalPosition().toPoint() - *dragOffset_);
    }
    void mouseReleaseEvent(QMouseEvent*) override { dragOffset_.reset(); }
    // The shape is built from the window's size, so it has to be set anew whenever that changes.
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
        ui::setFloatingPanelShape(*this, rounded);
    }

  private:
    std::shared_ptr<Pictures> pictures_;
    std::optional<QPoint> dragOffset_;
};

QtCameraPreviewPanel::QtCameraPreviewPanel() : pictures_(std::make_shared<Pictures>()) {}

QtCameraPreviewPanel::~QtCameraPreviewPanel() {
    // A repaint task already posted must find no window, so the pointer is cleared under the lock
    // before the members are destroyed.
    std::lock_guard lock(pictures_->mutex);
    pictures_->window = nullptr;
}

QWidget* QtCameraPreviewPanel::panel() const {
    return window_.get();
}

// The flag goes first, so that conversion stops at once. The handler and the last picture stay for
// the next show().
void QtCameraPreviewPanel::hide() {
    pictures_->shown = false;
    if (window_) window_->hide();
}

void QtCameraPreviewPanel::show(capture::CaptureSession& session, int scale) {
    QWidget* control = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->windowTitle() == QString::fromUtf8(kControlWindowTitle)) {
            control = widget;
            break;
        }
    }
    // A window already placed keeps to its own screen; otherwise the control window's screen is
    // used, then the primary one. With no screen at all, nothing is changed.
    QScreen* screen = nullptr;
    if (window_) screen = window_->screen();
    if (!screen && control) screen = control->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;

    const foundation::Rect visible = upwards(screen->availableGeometry());
    foundation::Point topRight{visible.maxX(), visible.maxY()};
    if (window_) {
        const QRect current = window_->geometry();
        // The window's present corner is the anchor, so a place the user dragged it to survives a
        // change of scale.
        topRight = {double(current.x() + current.width()), double(-current.y())};
    }
    const foundation::Rect frame = CameraPreviewFrame::frame(scale, topRight, visible);
    // Turns the square back to y growing downwards: an origin of -325 with height 300 becomes y =
    // 25.
    const QRect geometry(int(frame.origin.x), int(-(frame.origin.y + frame.size.height)),
                         int(frame.size.width), int(frame.size.height));
    // In device pixels: a square of 300 on a screen with ratio 1.5 makes 450, and the capture
    // thread then thins the frames less.
    pictures_->side = std::max(1, int(std::ceil(frame.size.width * screen->devicePixelRatio())));
    pictures_->shown = true;

    if (!window_) {
        window_ = std::make_unique<Window>(pictures_);
        window_->setGeometry(geometry);
        {
            // Published before the handler is installed, so the first repaint already has a window
            // to reach.
            std::lock_guard lock(pictures_->mutex);
            pictures_->window = window_.get();
        }
        // The window keeps showing this session: the recorder has only the one.
        session.setPreviewHandler(
            [weak = std::weak_ptr<Pictures>(pictures_)](const capture::VideoFrameView& frame) {
                const auto pictures = weak.lock();
                if (!pictures || !pictures->shown) return;
                // Converted outside the lock, so a paint need not wait for it. A frame that cannot
                // be converted leaves the previous picture in place.
                QImage picture = pictureOf(frame, pictures->stepFor(frame));
                if (picture.isNull()) return;
                {
                    std::lock_guard lock(pictures->mutex);
                    pictures->latest = std::move(picture);
                }
                // Tested after the picture is stored: if a repaint is already pending, it will
                // find this picture.
                if (pictures->repaintPending.exchange(true)) return;
                ui::postToMainThread([weak] {
                    const auto shown = weak.lock();
                    if (!shown) return;
                    // Cleared before the update is requested, so a picture coming from here on
                    // posts a task of its own.
                    shown->repaintPending = false;
                    std::lock_guard lock(shown->mutex);
                    // This must stay update(), which paints later: an immediate repaint() would
                    // enter paintEvent with the mutex held and lock it a second time.
                    if (shown->window) shown->window->update();
                });
            });
        window_->show();
        return;
    }
    window_->setGeometry(geometry);
    if (!window_->isVisible()) window_->show();
    window_->raise();
}

}  // namespace kiv::recorder
