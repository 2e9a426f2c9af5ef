#pragma once
// The V4L2 cameras: the video-capture nodes of the device folder, watched for hot-plug.
//
// Every call to the kernel goes through V4l2Io, so tests run the enumeration against a scripted
// layer that answers the ioctls as a camera driver would.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/capture/camera_list.hpp"
#include "kiv/foundation/dispatch.hpp"
#include "kiv/foundation/unique_fd.hpp"

namespace kiv::capture {

class V4l2Io {
  public:
    virtual ~V4l2Io() = default;
    // The folder of the device nodes ("/dev"); udev's by-id links are in its "v4l/by-id".
    virtual std::filesystem::path deviceFolder() const = 0;
    // A descriptor of the node, or -1 with errno set.
    virtual int open(const std::filesystem::path& node) = 0;
    // As ioctl(2): 0 or more on success, -1 with errno set.
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual void close(int fd) = 0;
    // As mmap(2) of a shared, readable and writable mapping, and munmap(2); MAP_FAILED on failure.
    virtual void* map(int fd, size_t length, int64_t offset);
    virtual void unmap(void* address, size_t length);
    // As poll(2) on the one descriptor: its revents, 0 on timeout, -1 with errno set.
    virtual int poll(int fd, short events, int timeoutMilliseconds);
};

// The kernel itself, on the nodes of `deviceFolder`.
std::shared_ptr<V4l2Io> kernelV4l2Io(std::filesystem::path deviceFolder = "/dev");

// The device number of a node name: 3 for "video3"; none for any other name.
std::optional<int> videoNodeNumber(const std::string& name);

// A V4L2 pixel format code (packed with its first character in the lowest byte) as a media
// subtype (first character in the highest byte): V4L2_PIX_FMT_YUYV gives 'YUYV'.
uint32_t v4l2MediaSubtype(uint32_t pixelFormat);

// Looks once: the video-capture nodes of the device folder in the order of their device numbers,
// leaving out nodes that cannot be opened or do not capture video (metadata nodes).
std::vector<CameraDescription> enumerateV4l2Cameras(V4l2Io& io);

// The V4L2 cameras, kept up to date by a watcher thread that looks again whenever a video node
// appears or goes in the device folder.
class V4l2CameraList final : public CameraList {
  public:
    explicit V4l2CameraList(std::shared_ptr<V4l2Io> io);
    ~V4l2CameraList() override;

    // Looks again now (the watcher does this on its own). Not from an observer of this list,
    // which already runs inside a look.
    void refresh();

  private:
    void watch();

    std::shared_ptr<V4l2Io> io_;
    foundation::UniqueFd inotify_;
    foundation::UniqueFd wake_;
    std::mutex refreshMutex_;
    // The watches of the device folder and, once they exist, of udev's link folders ("v4l" and
    // "v4l/by-id"); -1 when not watched. The link watches change under refreshMutex_.
    int deviceWatch_ = -1;
    int v4lWatch_ = -1;
    int byIdWatch_ = -1;
    foundation::Worker watcher_;
};

}  // namespace kiv::capture
