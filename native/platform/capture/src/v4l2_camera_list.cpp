#include "kiv/capture/v4l2_camera_list.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "kiv/foundation/dispatch.hpp"

namespace kiv::capture {
namespace {

class KernelV4l2Io final : public V4l2Io {
  public:
    explicit KernelV4l2Io(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path deviceFolder() const override { return folder_; }
    int open(const std::filesystem::path& node) override {
        return ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    int ioctl(int fd, unsigned long request, void* argument) override {
        int result = 0;
        do {
            result = ::ioctl(fd, request, argument);
        } while (result < 0 && errno == EINTR);
        return result;
    }
    void close(int fd) override { ::close(fd); }

  private:
    std::filesystem::path folder_;
};

// The descriptor of one open node, closed through the layer that opened it.
class OpenNode {
  public:
    OpenNode(V4l2Io& io, int fd) : io_(io), fd_(fd) {}
    OpenNode(const OpenNode&) = delete;
    OpenNode& operator=(const OpenNode&) = delete;
    ~OpenNode() {
        if (fd_ >= 0) io_.close(fd_);
    }
    bool valid() const { return fd_ >= 0; }
    template <class T>
    bool query(unsigned long request, T& argument) {
        return io_.ioctl(fd_, request, &argument) >= 0;
    }

  private:
    V4l2Io& io_;
    int fd_;
};

// Text of a fixed-size, possibly unterminated byte field of a V4L2 structure.
template <size_t N>
std::string fieldText(const uint8_t (&field)[N]) {
    const auto* begin = reinterpret_cast<const char*>(field);
    return std::string(begin, strnlen(begin, N));
}

// Frames per second of a frame interval in seconds; none for an interval of zero.
std::optional<double> rateOf(const v4l2_fract& interval) {
    if (interval.numerator == 0 || interval.denominator == 0) return std::nullopt;
    return double(interval.denominator) / double(interval.numerator);
}

std::vector<FrameRateRange> frameRateRanges(OpenNode& node, uint32_t pixelFormat, uint32_t width,
                                            uint32_t height) {
    std::vector<FrameRateRange> ranges;
    // A driver lists at most a few dozen intervals; the bound keeps a faulty one from looping.
    for (uint32_t index = 0; index < 1024; ++index) {
        v4l2_frmivalenum interval{};
        interval.index = index;
        interval.pixel_format = pixelFormat;
        interval.width = width;
        interval.height = height;
        if (!node.query(VIDIOC_ENUM_FRAMEINTERVALS, interval)) break;
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            if (const auto rate = rateOf(interval.discrete)) ranges.push_back({*rate, *rate});
            continue;
        }
        // Stepwise and continuous intervals are one range, given once: the longest interval is
        // the lowest rate.
        const auto lowest = rateOf(interval.stepwise.max);
        const auto highest = rateOf(interval.stepwise.min);
        if (lowest && highest) ranges.push_back({std::min(*lowest, *highest), std::max(*lowest, *highest)});
        break;
    }
    return ranges;
}

struct FrameSize {
    uint32_t width;
    uint32_t height;
    bool operator==(const FrameSize&) const = default;
};

// The sizes a stepwise or continuous size range offers: its two ends and the common recording
// sizes that lie on its steps. Listing every step would give thousands of formats.
std::vector<FrameSize> sizesOfRange(const v4l2_frmsize_stepwise& range) {
    std::vector<FrameSize> sizes{{range.min_width, range.min_height}};
    const auto onSteps = [](uint32_t value, uint32_t min, uint32_t max, uint32_t step) {
        return value >= min && value <= max && (step == 0 || (value - min) % step == 0);
    };
    for (FrameSize common : {FrameSize{1280, 720}, FrameSize{1920, 1080}, FrameSize{3840, 2160}}) {
        if (onSteps(common.width, range.min_width, range.max_width, range.step_width) &&
            onSteps(common.height, range.min_height, range.max_height, range.step_height)) {
            sizes.push_back(common);
        }
    }
    sizes.push_back({range.max_width, range.max_height});
    std::vector<FrameSize> distinct;
    for (const auto& size : sizes) {
        if (size.width > 0 && size.height > 0 &&
            std::find(distinct.begin(), distinct.end(), size) == distinct.end())
            distinct.push_back(size);
    }
    return distinct;
}

std::vector<CameraFormat> formatsOf(OpenNode& node) {
    std::vector<CameraFormat> formats;
    for (uint32_t formatIndex = 0; formatIndex < 1024; ++formatIndex) {
        v4l2_fmtdesc description{};
        description.index = formatIndex;
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (!node.query(VIDIOC_ENUM_FMT, description)) break;
        std::vector<FrameSize> sizes;
        for (uint32_t sizeIndex = 0; sizeIndex < 1024; ++sizeIndex) {
            v4l2_frmsizeenum size{};
            size.index = sizeIndex;
            size.pixel_format = description.pixelformat;
            if (!node.query(VIDIOC_ENUM_FRAMESIZES, size)) break;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                sizes.push_back({size.discrete.width, size.discrete.height});
                continue;
            }
            sizes = sizesOfRange(size.stepwise);
            break;
        }
        for (const auto& size : sizes) {
            // Sizes beyond int32 are no picture a camera delivers.
            if (size.width > INT32_MAX || size.height > INT32_MAX) continue;
            formats.push_back({v4l2MediaSubtype(description.pixelformat), int32_t(size.width),
                               int32_t(size.height),
                               frameRateRanges(node, description.pixelformat, size.width, size.height)});
        }
    }
    return formats;
}

std::optional<CameraFormat> activeFormatOf(OpenNode& node, const std::vector<CameraFormat>& formats) {
    v4l2_format current{};
    current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (!node.query(VIDIOC_G_FMT, current)) return std::nullopt;
    const uint32_t subtype = v4l2MediaSubtype(current.fmt.pix.pixelformat);
    for (const auto& format : formats) {
        if (format.mediaSubtype == subtype && uint32_t(format.width) == current.fmt.pix.width &&
            uint32_t(format.height) == current.fmt.pix.height)
            return format;
    }
    return std::nullopt;
}

// udev's by-id names of the nodes, by the node each link points at.
std::map<std::filesystem::path, std::string> byIdNames(const std::filesystem::path& deviceFolder) {
    std::map<std::filesystem::path, std::string> names;
    std::error_code error;
    const auto folder = deviceFolder / "v4l" / "by-id";
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code resolveError;
        const auto target = std::filesystem::canonical(it->path(), resolveError);
        if (resolveError) continue;
        const std::string name = it->path().filename().string();
        // Several links may point at one node; the smallest name is taken, so the choice is stable.
        auto [entry, inserted] = names.emplace(target, name);
        if (!inserted && name < entry->second) entry->second = name;
    }
    return names;
}

std::optional<CameraDescription> describe(V4l2Io& io, const std::filesystem::path& path,
                                          const std::map<std::filesystem::path, std::string>& byId) {
    OpenNode node(io, io.open(path));
    if (!node.valid()) return std::nullopt;
    v4l2_capability capability{};
    if (!node.query(VIDIOC_QUERYCAP, capability)) return std::nullopt;
    const uint32_t caps =
        (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
    // Metadata nodes (V4L2_CAP_META_CAPTURE) and output or radio nodes carry no pictures to record.
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) return std::nullopt;

    CameraDescription camera;
    camera.localizedName = fieldText(capability.card);
    camera.devicePath = path.string();
    std::error_code error;
    const auto canonical = std::filesystem::canonical(path, error);
    const auto link = error ? byId.end() : byId.find(canonical);
    camera.uniqueID =
        link != byId.end() ? link->second : fieldText(capability.bus_info) + ":" + camera.localizedName;
    camera.formats = formatsOf(node);
    camera.activeFormat = activeFormatOf(node, camera.formats);
    return camera;
}

}  // namespace

void* V4l2Io::map(int fd, size_t length, int64_t offset) {
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
}

void V4l2Io::unmap(void* address, size_t length) {
    ::munmap(address, length);
}

int V4l2Io::poll(int fd, short events, int timeoutMilliseconds) {
    pollfd descriptor{fd, events, 0};
    int result = 0;
    do {
        result = ::poll(&descriptor, 1, timeoutMilliseconds);
    } while (result < 0 && errno == EINTR);
    return result <= 0 ? result : descriptor.revents;
}

std::shared_ptr<V4l2Io> kernelV4l2Io(std::filesystem::path deviceFolder) {
    return std::make_shared<KernelV4l2Io>(std::move(deviceFolder));
}

std::optional<int> videoNodeNumber(const std::string& name) {
    constexpr std::string_view kPrefix = "video";
    if (name.size() <= kPrefix.size() || name.size() > kPrefix.size() + 6 || !name.starts_with(kPrefix))
        return std::nullopt;
    int number = 0;
    for (size_t i = kPrefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

uint32_t v4l2MediaSubtype(uint32_t pixelFormat) {
    // V4L2 packs 'YUYV' as 'Y' | 'U' << 8 | 'Y' << 16 | 'V' << 24.
    return (pixelFormat >> 24) | ((pixelFormat >> 8) & 0xFF00) | ((pixelFormat << 8) & 0xFF0000) |
           (pixelFormat << 24);
}

std::vector<CameraDescription> enumerateV4l2Cameras(V4l2Io& io) {
    const auto folder = io.deviceFolder();
    std::vector<std::pair<int, std::filesystem::path>> nodes;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (const auto number = videoNodeNumber(it->path().filename().string()))
            nodes.emplace_back(*number, it->path());
    }
    std::sort(nodes.begin(), nodes.end());
    const auto byId = byIdNames(folder);
    std::vector<CameraDescription> cameras;
    for (const auto& [number, path] : nodes) {
        if (auto camera = describe(io, path, byId)) cameras.push_back(std::move(*camera));
    }
    return cameras;
}

V4l2CameraList::V4l2CameraList(std::shared_ptr<V4l2Io> io)
    : io_(std::move(io)),
      inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    // Watch before the first look, so a camera plugged in between is not missed.
    if (inotify_ && wake_) {
        deviceWatch_ = inotify_add_watch(inotify_.get(), io_->deviceFolder().c_str(),
                                         IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB);
    }
    if (deviceWatch_ >= 0) {
        watcher_ = foundation::Worker("kiv-camera-list", [this] { watch(); });
    } else {
        inotify_.reset();
    }
    refresh();
}

V4l2CameraList::~V4l2CameraList() {
    if (watcher_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        watcher_.join();
    }
}

void V4l2CameraList::refresh() {
    std::lock_guard lock(refreshMutex_);
    // udev makes a camera's by-id link a moment after its node, and the folders of the links only
    // with the first camera: each folder is watched from the look that first finds it, before that
    // look reads it, so the camera's id settles on its link whatever the order of events.
    if (inotify_) {
        const auto links = io_->deviceFolder() / "v4l";
        if (v4lWatch_ < 0)
            v4lWatch_ = inotify_add_watch(inotify_.get(), links.c_str(), IN_CREATE | IN_MOVED_TO);
        if (byIdWatch_ < 0) {
            byIdWatch_ = inotify_add_watch(inotify_.get(), (links / "by-id").c_str(),
                                           IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO);
        }
    }
    update(enumerateV4l2Cameras(*io_));
}

void V4l2CameraList::watch() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        bool relevant = false;
        std::vector<std::string> gone;
        for (;;) {
            const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
            if (length <= 0) break;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += ssize_t(sizeof(inotify_event) + event->len);
                if (event->wd != deviceWatch_) {
                    // A folder of links: any change may change an id. A folder that went (with the
                    // last camera) is watched again once it is back.
                    if (event->mask & IN_IGNORED) {
                        std::lock_guard lock(refreshMutex_);
                        if (event->wd == v4lWatch_) v4lWatch_ = -1;
                        if (event->wd == byIdWatch_) byIdWatch_ = -1;
                    }
                    relevant = true;
                    continue;
                }
                if (event->len == 0) continue;
                if (std::string_view(event->name) == "v4l") {
                    relevant = true;
                    continue;
                }
                if (!videoNodeNumber(event->name)) continue;
                relevant = true;
                if (event->mask & (IN_DELETE | IN_MOVED_FROM))
                    gone.push_back((io_->deviceFolder() / event->name).string());
            }
        }
        if (!relevant) continue;
        // A node that went takes its camera with it, even when a camera is back on the same node
        // by the time we look: that is a new plug-in and gets a new object.
        if (!gone.empty()) {
            remove([&](const CameraDevice& device) {
                return std::find(gone.begin(), gone.end(), device.devicePath()) != gone.end();
            });
        }
        refresh();
    }
}

}  // namespace kiv::capture
