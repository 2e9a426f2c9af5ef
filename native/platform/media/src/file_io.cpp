/*
 * Gives libavformat read, write and seek callbacks that work on a descriptor with pread, pwrite
 * and fstat. A FileIo passes itself as the opaque pointer of the context it makes, and each
 * callback casts that pointer back to reach the descriptor and the position. Once serveReopens has
 * been called, the muxer's request to read its own file makes a second, read-only FileIo on the
 * same descriptor, which closeReopened deletes.
 */
#include "file_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace kiv::media::detail {

namespace {

// The buffer libavformat gives the files it opens itself.
constexpr int kBufferBytes = 32768;

}  // namespace

std::unique_ptr<FileIo> FileIo::make(int fd, bool writable, WriterActivity* activity) {
    std::unique_ptr<FileIo> io(new (std::nothrow) FileIo(fd, activity));
    if (!io) return nullptr;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferBytes));
    if (!buffer) return nullptr;
    // The context keeps the bare pointer io.get(), so the FileIo must stay at this heap address
    // for as long as the context is used.
    io->context_.reset(avio_alloc_context(buffer, kBufferBytes, writable ? 1 : 0, io.get(), &FileIo::read,
                                          writable ? &FileIo::write : nullptr, &FileIo::seek));
    if (!io->context_) {
        // Without a context nothing has taken over the buffer, so it is freed here.
        av_free(buffer);
        return nullptr;
    }
    return io;
}

int FileIo::flush() {
    avio_flush(context_.get());
    // avio_flush returns nothing; a failed write leaves its code in the context.
    return context_->error < 0 ? context_->error : 0;
}

void FileIo::serveReopens(AVFormatContext* muxer) {
    muxer->opaque = this;
    muxer->io_open = &FileIo::reopen;
    muxer->io_close2 = &FileIo::closeReopened;
}

template <class F>
ssize_t FileIo::counted(F&& call) {
    if (!activity_) return call();
    activity_->fileCallsUnderWay.fetch_add(1, std::memory_order_relaxed);
    const ssize_t result = call();
    // The callers test errno after this returns, so the counting must not disturb it.
    const int error = errno;
    activity_->fileCallsUnderWay.fetch_sub(1, std::memory_order_relaxed);
    activity_->fileCallsEnded.fetch_add(1, std::memory_order_relaxed);
    errno = error;
    return result;
}

int FileIo::read(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<FileIo*>(opaque);
    for (;;) {
        const ssize_t read =
            self->counted([&] { return ::pread(self->fd_, buffer, size_t(size), self->position_); });
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) return AVERROR(errno);
        // libavformat expects the end of the file as AVERROR_EOF, not as a count of 0.
        if (read == 0) return AVERROR_EOF;
        self->position_ += read;
        return int(read);
    }
}

int FileIo::write(void* opaque, ffmpeg::IoWriteData data, int size) {
    auto* self = static_cast<FileIo*>(opaque);
    // pwrite may take only part: of 10 bytes with 4 written, the next round sends 6 from data + 4,
    // at a position 4 further on.
    for (int done = 0; done < size;) {
        const ssize_t written = self->counted(
            [&] { return ::pwrite(self->fd_, data + done, size_t(size - done), self->position_); });
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return AVERROR(errno);
        done += int(written);
        self->position_ += written;
    }
    return size;
}

int64_t FileIo::seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<FileIo*>(opaque);
    const auto size = [&]() -> int64_t {
        struct stat info {};
        return ::fstat(self->fd_, &info) == 0 ? int64_t(info.st_size) : AVERROR(errno);
    };
    // A question about the size leaves the position where it is.
    if (whence & AVSEEK_SIZE) return size();
    int64_t position = offset;
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
            break;
        case SEEK_CUR:
            position += self->position_;
            break;
        // In a file of 100 bytes an offset of -8 gives position 92.
        case SEEK_END: {
            const int64_t end = size();
            if (end < 0) return end;
            position += end;
            break;
        }
        default:
            return AVERROR(EINVAL);
    }
    if (position < 0) return AVERROR(EINVAL);
    self->position_ = position;
    return position;
}

int FileIo::reopen(AVFormatContext* muxer, AVIOContext** io, const char* url, int flags, AVDictionary**) {
    const auto* self = static_cast<const FileIo*>(muxer->opaque);
    if (!self || !url || !muxer->url || std::strcmp(url, muxer->url) != 0 || (flags & AVIO_FLAG_WRITE))
        return AVERROR(EPERM);
    std::unique_ptr<FileIo> reader = make(self->fd_, false, self->activity_);
    if (!reader) return AVERROR(ENOMEM);
    *io = reader->context();
    // Owned by the context from here on: closeReopened lets it go.
    reader.release();
    return 0;
}

int FileIo::closeReopened(AVFormatContext*, AVIOContext* io) {
    // The opaque pointer is the FileIo that reopen released, and `io` belongs to it.
    delete static_cast<FileIo*>(io->opaque);
    return 0;
}

}  // namespace kiv::media::detail
