#pragma once
// The writers' files reached through their descriptors: libavformat never opens a writer's file by
// its name, so nothing put at that name meanwhile (a symbolic link to another file) is followed.
#include <memory>

#include "ffmpeg.hpp"
#include "kiv/media/movie_writer.hpp"

namespace kiv::media::detail {

// An I/O context on a file through a descriptor that stays its caller's and outlives the context.
// It reads and writes at a position of its own (pread, pwrite), so that several contexts on one file
// never move each other.
class FileIo {
  public:
    // Null without memory. Each read and write of the file is counted into `activity` where given.
    static std::unique_ptr<FileIo> make(int fd, bool writable, WriterActivity* activity = nullptr);
    FileIo(const FileIo&) = delete;
    FileIo& operator=(const FileIo&) = delete;

    AVIOContext* context() const { return context_.get(); }
    // Writes what is buffered: 0, or the first error the file met (a negative AVERROR).
    int flush();
    // Lets `muxer`, whose pb this context is, read its own file again through this descriptor, as the
    // mp4 muxer does to move its index to the front; any other file it would open is refused.
    void serveReopens(AVFormatContext* muxer);

  private:
    FileIo(int fd, WriterActivity* activity) : fd_(fd), activity_(activity) {}

    // Runs one read or write of the file, counted as under way while it lasts.
    template <class F>
    ssize_t counted(F&& call);

    static int read(void* opaque, uint8_t* buffer, int size);
    static int write(void* opaque, ffmpeg::IoWriteData data, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);
    static int reopen(AVFormatContext* muxer, AVIOContext** io, const char* url, int flags,
                      AVDictionary** options);
    static int closeReopened(AVFormatContext* muxer, AVIOContext* io);

    int fd_;
    WriterActivity* activity_;
    int64_t position_ = 0;
    ffmpeg::IoContextPtr context_;
};

}  // namespace kiv::media::detail
