/*
 * Tests the camera lists at three levels: synthetic cameras named by words, a list scripted by
 * hand, and the V4L2 enumeration with its folder watching. The V4L2 tests need no hardware. A fake
 * io layer answers the ioctls from described nodes, while real files in a temporary folder decide
 * which nodes can be found. The tests pin down stable ids, object identity across plugging, the
 * order of devices, and how frame intervals become rate ranges.
 */
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "kiv/capture/camera_list.hpp"
#include "kiv/capture/v4l2_camera_list.hpp"
#include "kiv/foundation/fourcc.hpp"
#include "kiv/testsupport/testsupport.hpp"

namespace kiv::capture {
namespace {

using foundation::fourCharCode;
using foundation::fourCharCodeText;

// Keeps the order of the list, so comparing two results checks the order as well as the ids.
std::vector<std::string> idsOf(const CameraList& list) {
    std::vector<std::string> ids;
    for (const auto& device : list.devices()) ids.push_back(device->uniqueID());
    return ids;
}

TEST(SyntheticCameras, ListTheKindsInOrderWithStableIdsAndTheirFormats) {
    auto first = ScriptedCameraList::synthetic("pattern,black");
    auto second = ScriptedCameraList::synthetic("pattern,black");
    ASSERT_EQ(first->devices().size(), 2u);
    // The two lists were built independently, so equal ids show that an id depends on the words
    // given and not on the instance.
    EXPECT_EQ(idsOf(*first), idsOf(*second));
    EXPECT_NE(idsOf(*first)[0], idsOf(*first)[1]);
    // Compares pointers: the default must be the very object in the list, not an equal copy.
    EXPECT_EQ(first->defaultDevice(), first->devices()[0]);

    const auto pattern = first->devices()[0];
    EXPECT_EQ(pattern->synthetic(), SyntheticCameraKind::pattern);
    EXPECT_NE(pattern->localizedName().find("pattern"), std::string::npos) << pattern->localizedName();
    EXPECT_NE(first->devices()[1]->localizedName().find("black"), std::string::npos);
    EXPECT_TRUE(pattern->isConnected());
    const auto formats = pattern->formats();
    ASSERT_EQ(formats.size(), 3u);
    // The last pair is the lowest and highest frame rate, here 1 to 60 frames per second.
    EXPECT_EQ(formats[1], (CameraFormat{fourCharCode("420v"), 1920, 1080, {{1, 60}}}));
    EXPECT_EQ(formats[2], (CameraFormat{fourCharCode("420v"), 3840, 2160, {{1, 30}}}));
    EXPECT_TRUE(pattern->activeFormat().has_value());
}

TEST(SyntheticCameras, ComeFromTheEnvironmentSwitchAndReportUnknownWords) {
    const char* saved = std::getenv("KIV_TEST_CAMERA");
    // Copied into a string, because the setenv calls below may invalidate the pointer that getenv
    // returned.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;

    setenv("KIV_TEST_CAMERA", "pattern,black", 1);
    EXPECT_EQ(idsOf(*CameraList::system()), idsOf(*CameraList::system()));
    EXPECT_EQ(CameraList::system()->devices().size(), 2u);
    setenv("KIV_TEST_CAMERA", "frozen,none,never-starts", 1);
    auto listed = CameraList::system();
    // Each of the three words yields a device, "none" included, so the last word is found at index
    // 2.
    ASSERT_EQ(listed->devices().size(), 3u);
    EXPECT_EQ(listed->devices()[2]->synthetic(), SyntheticCameraKind::neverStarts);
    // A variable that is set but empty means no cameras at all.
    setenv("KIV_TEST_CAMERA", "", 1);
    EXPECT_TRUE(CameraList::system()->devices().empty());

    // Puts back the earlier state, including the difference between a variable that was empty and
    // one that was not set.
    if (previous) {
        setenv("KIV_TEST_CAMERA", previous->c_str(), 1);
    } else {
        unsetenv("KIV_TEST_CAMERA");
    }

    std::vector<std::string> unknown;
    // Blanks around a word are trimmed and the empty word between the two commas is skipped
    // without a report. Only "sparkly" ends up in unknown, and the valid words around it still
    // count.
    auto list = ScriptedCameraList::synthetic(" pattern , sparkly,,black", &unknown);
    EXPECT_EQ(list->devices().size(), 2u);
    EXPECT_EQ(unknown, std::vector<std::string>{"sparkly"});
}

TEST(ScriptedCameraList, KeepsObjectsWhilePluggedAndSignalsComingGoingAndFormats) {
    ScriptedCameraList list;
    int changes = 0;
    // The counter is checked right after each call, so the list has to notify its observers before
    // plug, unplug or changeFormats returns.
    list.observeChanges([&] { ++changes; });
    const CameraFormat hd{fourCharCode("YUYV"), 1280, 720, {{30, 30}}};

    auto a = list.plug({"a", "Camera A", {hd}, hd, {}, {}});
    // Has formats but no active one, which a device may report.
    auto b = list.plug({"b", "Camera B", {hd}, std::nullopt, {}, {}});
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(idsOf(list), (std::vector<std::string>{"a", "b"}));

    int formatChanges = 0;
    a->observeFormats([&] { ++formatChanges; });
    const CameraFormat full{fourCharCode("YUYV"), 1920, 1080, {{5, 30}}};
    list.changeFormats("a", {hd, full}, full);
    EXPECT_EQ(formatChanges, 1);
    EXPECT_EQ(changes, 2);  // the same cameras: no list change
    // A change of formats updates the existing object; code that holds the device must not have to
    // look it up again.
    EXPECT_EQ(list.device("a"), a);
    EXPECT_EQ(a->formats().size(), 2u);
    EXPECT_EQ(a->activeFormat(), full);

    list.unplug("a");
    EXPECT_EQ(changes, 3);
    // The test's pointer keeps the removed device alive, and that object must now report itself as
    // disconnected.
    EXPECT_FALSE(a->isConnected());
    // The default was a, the first device, and moves on to the one that remains.
    EXPECT_EQ(list.defaultDevice(), b);
    EXPECT_EQ(list.device("a"), nullptr);

    auto again = list.plug({"a", "Camera A", {hd}, hd, {}, {}});
    // Plugging the same id in again makes a new object. The old one stays disconnected for good,
    // so a holder can tell that its camera went away in between.
    EXPECT_NE(again, a);
    EXPECT_TRUE(again->isConnected());
    EXPECT_FALSE(a->isConnected());
    EXPECT_EQ(changes, 4);
}

// A scripted V4L2 layer: the nodes are files of a temporary device folder, and each opened node
// answers the ioctls as the driver described by its Node would.
struct Interval {
    // Selects which of the two members below the fake copies into its answer; the other one is
    // ignored.
    uint32_t type = V4L2_FRMIVAL_TYPE_DISCRETE;
    v4l2_fract discrete{};
    v4l2_frmival_stepwise stepwise{};
};

// One frame size, or one range of sizes, with the intervals offered for it. As in V4L2, the type
// says whether discrete or stepwise applies.
struct Size {
    uint32_t type = V4L2_FRMSIZE_TYPE_DISCRETE;
    v4l2_frmsize_discrete discrete{};
    v4l2_frmsize_stepwise stepwise{};
    std::vector<Interval> intervals;
};

struct PixelFormat {
    uint32_t code = 0;
    std::vector<Size> sizes;
};

struct Node {
    std::string card;
    std::string busInfo;
    // What this one node can do, as opposed to the whole device. By default it is a streaming
    // video capture node; the metadata test overrides it.
    uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::vector<PixelFormat> formats;
    // A currentCode of 0 means the node has no current format, and VIDIOC_G_FMT then fails.
    uint32_t currentCode = 0, currentWidth = 0, currentHeight = 0;
};

// Nodes are keyed by their full path and opened ones by a made-up descriptor. The mutex covers all
// of this state, because a camera list may call in from a watching thread while the test adds
// nodes.
class ScriptedV4l2 final : public V4l2Io {
  public:
    explicit ScriptedV4l2(std::filesystem::path folder) : folder_(std::move(folder)) {}

    void add(const std::string& name, Node node) {
        std::lock_guard lock(mutex_);
        // The description is stored before the file is created, so whoever notices the new file
        // can already open the node.
        nodes_[folder_ / name] = std::move(node);
        std::ofstream(folder_ / name).put('\n');
    }

    std::filesystem::path deviceFolder() const override { return folder_; }
    int open(const std::filesystem::path& path) override {
        std::lock_guard lock(mutex_);
        // Looks at the descriptions, not at the files. Deleting a file therefore hides a node from
        // the folder listing without making it unknown here, which is how the tests unplug a
        // camera.
        if (!nodes_.count(path)) {
            errno = ENOENT;
            return -1;
        }
        // Descriptors count up from 101 and are not real ones; they mean something only to this
        // object's ioctl and close.
        open_[++lastFd_] = path;
        return lastFd_;
    }
    void close(int fd) override {
        std::lock_guard lock(mutex_);
        open_.erase(fd);
    }
    int ioctl(int fd, unsigned long request, void* argument) override {
        std::lock_guard lock(mutex_);
        // An unknown or already closed descriptor makes at throw, so a use after close shows up as
        // a failed test.
        const Node& node = nodes_.at(open_.at(fd));
        switch (request) {
            case VIDIOC_QUERYCAP: {
                auto& cap = *static_cast<v4l2_capability*>(argument);
                copyText(cap.card, node.card);
                copyText(cap.bus_info, node.busInfo);
                cap.device_caps = node.deviceCaps;
                // This field covers the whole device and claims video capture for every node. Code
                // that read it instead of device_caps would mistake the metadata node for a
                // camera.
                cap.capabilities =
                    node.deviceCaps | V4L2_CAP_META_CAPTURE | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_DEVICE_CAPS;
                return 0;
            }
            case VIDIOC_ENUM_FMT: {
                auto& description = *static_cast<v4l2_fmtdesc*>(argument);
                // EINVAL past the last index is how V4L2 ends an enumeration; the size and
                // interval requests below end the same way.
                if (description.type != V4L2_BUF_TYPE_VIDEO_CAPTURE ||
                    description.index >= node.formats.size())
                    return fail(EINVAL);
                description.pixelformat = node.formats[description.index].code;
                return 0;
            }
            case VIDIOC_ENUM_FRAMESIZES: {
                auto& size = *static_cast<v4l2_frmsizeenum*>(argument);
                const PixelFormat* format = find(node, size.pixel_format);
                if (!format || size.index >= format->sizes.size()) return fail(EINVAL);
                const Size& scripted = format->sizes[size.index];
                size.type = scripted.type;
                if (scripted.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                    size.discrete = scripted.discrete;
                } else {
                    size.stepwise = scripted.stepwise;
                }
                return 0;
            }
            case VIDIOC_ENUM_FRAMEINTERVALS: {
                auto& interval = *static_cast<v4l2_frmivalenum*>(argument);
                // Intervals belong to a pixel format and a size together, so the same format can
                // offer different rates at 1280x720 and 1920x1080.
                const Size* size = find(node, interval.pixel_format, interval.width, interval.height);
                if (!size || interval.index >= size->intervals.size()) return fail(EINVAL);
                const Interval& scripted = size->intervals[interval.index];
                interval.type = scripted.type;
                if (scripted.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                    interval.discrete = scripted.discrete;
                } else {
                    interval.stepwise = scripted.stepwise;
                }
                return 0;
            }
            case VIDIOC_G_FMT: {
                auto& format = *static_cast<v4l2_format*>(argument);
                if (node.currentCode == 0) return fail(EINVAL);
                format.fmt.pix.pixelformat = node.currentCode;
                format.fmt.pix.width = node.currentWidth;
                format.fmt.pix.height = node.currentHeight;
                return 0;
            }
            default:
                // The error the kernel gives for an ioctl that a driver does not implement.
                return fail(ENOTTY);
        }
    }

  private:
    // Drivers fill the whole field and may leave no terminating zero.
    template <size_t N>
    static void copyText(uint8_t (&field)[N], const std::string& text) {
        // Cuts the text at the field's length. A shorter text leaves the remaining bytes as the
        // caller set them, so the caller has to pass a zeroed structure.
        std::memcpy(field, text.data(), std::min(text.size(), N));
    }
    static int fail(int error) {
        errno = error;
        return -1;
    }
    static const PixelFormat* find(const Node& node, uint32_t code) {
        for (const auto& format : node.formats)
            if (format.code == code) return &format;
        return nullptr;
    }
    // A stepwise size answers for every size it was asked about, as drivers do.
    static const Size* find(const Node& node, uint32_t code, uint32_t width, uint32_t height) {
        const PixelFormat* format = find(node, code);
        if (!format) return nullptr;
        for (const auto& size : format->sizes) {
            // The first match wins. A discrete size must match both dimensions exactly.
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE ||
                (size.discrete.width == width && size.discrete.height == height))
                return &size;
        }
        return nullptr;
    }

    std::filesystem::path folder_;
    std::mutex mutex_;
    std::map<std::filesystem::path, Node> nodes_;
    std::map<int, std::filesystem::path> open_;
    int lastFd_ = 100;
};

Size discreteSize(uint32_t width, uint32_t height, std::vector<Interval> intervals) {
    Size size;
    size.discrete = {width, height};
    size.intervals = std::move(intervals);
    return size;
}

// One fixed frame interval as a fraction of a second: every(1, 30) means 30 frames per second.
Interval every(uint32_t numerator, uint32_t denominator) {
    Interval interval;
    interval.discrete = {numerator, denominator};
    return interval;
}

// The bounds are durations, so they turn around when read as rates: a shortest interval of 1/30 s
// and a longest of 1/5 s mean 5 to 30 frames per second.
Interval steps(v4l2_fract shortest, v4l2_fract longest, uint32_t type = V4L2_FRMIVAL_TYPE_STEPWISE) {
    Interval interval;
    interval.type = type;
    interval.stepwise = {shortest, longest, {1, 1000}};
    return interval;
}

// The standard camera of these tests. It covers all three interval types, and its current format
// is YUYV at 1920x1080, the second of the three expected formats.
Node webcam() {
    Node node;
    node.card = "Desk Webcam";
    node.busInfo = "usb-0000:00:14.0-1";
    node.formats = {
        {V4L2_PIX_FMT_YUYV,
         {discreteSize(1280, 720, {every(1, 30), every(1001, 30000), every(1, 15)}),
          discreteSize(1920, 1080, {steps({1, 30}, {1, 5})})}},
        {V4L2_PIX_FMT_MJPEG,
         {discreteSize(1920, 1080, {steps({1, 60}, {1, 1}, V4L2_FRMIVAL_TYPE_CONTINUOUS)})}},
    };
    node.currentCode = V4L2_PIX_FMT_YUYV;
    node.currentWidth = 1920;
    node.currentHeight = 1080;
    return node;
}

TEST(V4l2Cameras, ListCaptureNodesByNumberWithTheirFormatsAndRanges) {
    testsupport::TempDir folder;
    ScriptedV4l2 io(folder.path());
    io.add("video0", webcam());
    Node metadata = webcam();
    // The same webcam without the capture bit in its own caps, like the metadata node that many
    // USB cameras add. It must not be listed.
    metadata.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    io.add("video1", metadata);
    Node capture;
    capture.card = "Capture Card";
    capture.busInfo = "pci-0000:03:00.0";
    Size stepwise;
    stepwise.type = V4L2_FRMSIZE_TYPE_STEPWISE;
    stepwise.stepwise = {640, 3840, 16, 360, 2160, 8};
    stepwise.intervals = {steps({1, 60}, {1, 1})};
    capture.formats = {{V4L2_PIX_FMT_NV12, {stepwise}}};
    // Added before video2 and also first when sorted as text. Finding video2 ahead of it below
    // shows that nodes are ordered by number.
    io.add("video10", capture);
    io.add("video2", capture);  // the same card and bus: its id is taken already
    std::ofstream(folder.file("video-not-a-node")).put('\n');
    std::filesystem::create_directories(folder.file("v4l/by-id"));
    // The target is relative to the link's own folder: two levels up from v4l/by-id is the device
    // folder.
    std::filesystem::create_symlink("../../video0",
                                    folder.file("v4l/by-id/usb-Maker_Desk_Webcam_123-video-index0"));

    const auto cameras = enumerateV4l2Cameras(io);
    // video0, video2 and video10 remain. The metadata node is dropped, and the stray file's name
    // is not that of a node.
    ASSERT_EQ(cameras.size(), 3u);

    const auto& cam = cameras[0];
    EXPECT_EQ(cam.uniqueID, "usb-Maker_Desk_Webcam_123-video-index0");
    EXPECT_EQ(cam.localizedName, "Desk Webcam");
    EXPECT_EQ(cam.devicePath, (folder.path() / "video0").string());
    const uint32_t yuyv = fourCharCode("YUYV");
    EXPECT_EQ(fourCharCodeText(v4l2MediaSubtype(V4L2_PIX_FMT_YUYV)), "YUYV");
    // Each discrete interval becomes a range with equal ends, so 1001/30000 s gives about 29.97
    // twice. The stepwise 1/30 to 1/5 s gives 5 to 30, and the continuous 1/60 to 1 s gives 1 to
    // 60.
    const std::vector<CameraFormat> expected{
        {yuyv, 1280, 720, {{30, 30}, {30000.0 / 1001, 30000.0 / 1001}, {15, 15}}},
        {yuyv, 1920, 1080, {{5, 30}}},
        {fourCharCode("MJPG"), 1920, 1080, {{1, 60}}},
    };
    EXPECT_EQ(cam.formats, expected);
    EXPECT_EQ(cam.activeFormat, expected[1]);

    // Without a by-id link: bus and card. A stepwise size gives its ends and the recording sizes on its
    // steps.
    EXPECT_EQ(cameras[1].uniqueID, "pci-0000:03:00.0:Capture Card");
    EXPECT_EQ(cameras[1].devicePath, (folder.path() / "video2").string());
    EXPECT_EQ(cameras[2].devicePath, (folder.path() / "video10").string());
    std::vector<std::pair<int32_t, int32_t>> sizes;
    for (const auto& format : cameras[1].formats) {
        EXPECT_EQ(format.mediaSubtype, fourCharCode("NV12"));
        EXPECT_EQ(format.frameRateRanges, (std::vector<FrameRateRange>{{1, 60}}));
        sizes.emplace_back(format.width, format.height);
    }
    // 640x360 and 3840x2160 are the ends. 1280x720 lies 40 steps of 16 and 45 steps of 8 above the
    // minimum, and 1920x1080 lies 80 and 90 steps above it, so both fit the grid.
    EXPECT_EQ(sizes, (std::vector<std::pair<int32_t, int32_t>>{
                         {640, 360}, {1280, 720}, {1920, 1080}, {3840, 2160}}));
    // No current format was scripted, so the fake refuses VIDIOC_G_FMT; the camera is listed all
    // the same, without an active format.
    EXPECT_EQ(cameras[1].activeFormat, std::nullopt);
}

TEST(V4l2Cameras, NodeNumbers) {
    // A number counts only when digits, and nothing else, follow "video". Eight digits are refused
    // as well.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"video0", 0},
        {"video12", 12},
        {"video", std::nullopt},
        {"video1a", std::nullopt},
        {"videox", std::nullopt},
        {"vbi0", std::nullopt},
        {"video12345678", std::nullopt},
    };
    for (const auto& [name, number] : cases) EXPECT_EQ(videoNodeNumber(name), number) << name;
}

TEST(V4l2Cameras, FollowPlugAndUnplugInTheDeviceFolder) {
    testsupport::TempDir folder;
    auto io = std::make_shared<ScriptedV4l2>(folder.path());
    io->add("video0", webcam());
    V4l2CameraList list(io);
    ASSERT_EQ(list.devices().size(), 1u);
    const auto first = list.defaultDevice();

    std::mutex mutex;
    std::condition_variable changed;
    int changes = 0;
    // The folder is followed in the background, so the notification can come on another thread;
    // the mutex guards the counter, and the condition variable wakes the test.
    list.observeChanges([&] {
        std::lock_guard lock(mutex);
        ++changes;
        changed.notify_all();
    });
    // Compares with a running total, so a change that arrived before the wait began is not missed.
    // After five seconds without it the wait returns false and the assertion fails.
    const auto waitFor = [&](int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return changes >= count; });
    };
    // The condition is checked at the start, after each notification and at the timeout, so it
    // suits states that come about together with a list change.
    const auto waitUntil = [&](const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), done);
    };

    Node second = webcam();
    // Another bus position gives the second webcam an id of its own; with the same card and bus
    // the two would claim the same one.
    second.busInfo = "usb-0000:00:14.0-2";
    io->add("video2", second);
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(list.devices().size(), 2u);
    EXPECT_EQ(list.defaultDevice(), first);

    // Removing the file is the whole unplug, since the fake still knows the node.
    std::filesystem::remove(folder.file("video0"));
    ASSERT_TRUE(waitFor(2));
    EXPECT_FALSE(first->isConnected());
    ASSERT_EQ(list.devices().size(), 1u);
    EXPECT_EQ(list.defaultDevice()->devicePath(), folder.file("video2").string());

    io->add("video0", webcam());
    ASSERT_TRUE(waitFor(3));
    EXPECT_EQ(list.devices().size(), 2u);
    // The returning camera has the same id but is a new object, as in the scripted list, and it is
    // the default again because video0 comes before video2.
    EXPECT_NE(list.defaultDevice(), first);
    EXPECT_EQ(list.defaultDevice()->uniqueID(), first->uniqueID());

    // udev's link comes after the node: the camera's id settles on it.
    std::filesystem::create_directories(folder.file("v4l/by-id"));
    std::filesystem::create_symlink("../../video2", folder.file("v4l/by-id/usb-Second-video-index0"));
    // Waits for the result instead of a count, because creating the folders and the link may cause
    // a varying number of changes.
    ASSERT_TRUE(waitUntil([&] { return list.device("usb-Second-video-index0") != nullptr; }));
    // The camera took on a new id and was not added a second time.
    EXPECT_EQ(list.devices().size(), 2u);
}

}  // namespace
}  // namespace kiv::capture
