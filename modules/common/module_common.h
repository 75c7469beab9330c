// Helpers shared by our format modules: file access through the thread's
// exchangeable routines, bounded reads, byte-order readers, record filling.
#pragma once

#include "module_interface.h"

#include <string.h>

#include <new>

namespace vorn::modules {

// A file as the module sees it: the handle the layer opened, or one the
// module opens itself by name (the layer probes some modules with the file
// closed). Every read states its offset and checks its count.
class ModuleFile {
public:
    explicit ModuleFile(const InfoContext* context)
        : ModuleFile(context->kernelBlock, context->fileName, context->fileHandle) {}
    // A load opens the file itself by name.
    explicit ModuleFile(const LoadContext* context) : ModuleFile(context->kernelBlock, context->fileName, -1) {}
    ModuleFile(ModuleFileRoutines* routines, const char* name, int32_t handle) : routines_(routines) {
        if (!routines_ || !routines_->read || !routines_->seek) return;
        if (handle != -1) {
            handle_ = handle;
        } else if (routines_->open && name) {
            handle_ = routines_->open(name, MODULE_OPEN_READ, MODULE_SHARE_READ, routines_->openData);
            owned_ = handle_ != -1;
        }
        if (handle_ != -1) {
            const uint32_t end = routines_->seek(handle_, 0, 2, routines_->seekData);
            size_ = end == 0xFFFFFFFFu ? 0 : end;
        }
    }
    ~ModuleFile() {
        if (owned_ && routines_->close) routines_->close(handle_, routines_->closeData);
    }
    ModuleFile(const ModuleFile&) = delete;
    ModuleFile& operator=(const ModuleFile&) = delete;

    bool ok() const { return handle_ != -1; }
    uint64_t size() const { return size_; }

    // Exactly count bytes at offset, or false (nothing is read past the end).
    bool ReadAt(uint64_t offset, void* buffer, uint32_t count) const {
        if (handle_ == -1 || offset > size_ || count > size_ - offset) return false;
        if (routines_->seek(handle_, int32_t(offset), 0, routines_->seekData) != offset) return false;
        return routines_->read(handle_, buffer, count, routines_->readData) == int32_t(count);
    }
    // Up to count bytes at offset, fewer at the end; -1 when a read fails.
    int64_t ReadSome(uint64_t offset, void* buffer, uint32_t count) const {
        if (handle_ == -1 || offset >= size_) return offset == size_ ? 0 : -1;
        if (count > size_ - offset) count = uint32_t(size_ - offset);
        if (routines_->seek(handle_, int32_t(offset), 0, routines_->seekData) != offset) return -1;
        const int32_t got = routines_->read(handle_, buffer, count, routines_->readData);
        return got < 0 ? -1 : got;
    }

private:
    ModuleFileRoutines* routines_;
    int32_t handle_ = -1;
    bool owned_ = false;
    uint64_t size_ = 0;
};

// Sequential reader over a ModuleFile with a small buffer.
class ByteStream {
public:
    ByteStream(const ModuleFile& file, uint64_t offset) : file_(file), pos_(offset) {}
    uint64_t position() const { return pos_; }
    void Seek(uint64_t offset) {
        pos_ = offset;
        fill_ = 0;
        start_ = 0;
    }
    bool Skip(uint64_t n) {
        if (n > file_.size() || pos_ > file_.size() - n) return false;
        Seek(pos_ + n);
        return true;
    }
    bool Byte(uint8_t* out) {
        if (pos_ < start_ || pos_ >= start_ + fill_) {
            const uint64_t left = file_.size() > pos_ ? file_.size() - pos_ : 0;
            const uint32_t want = left < sizeof buffer_ ? uint32_t(left) : uint32_t(sizeof buffer_);
            if (want == 0 || !file_.ReadAt(pos_, buffer_, want)) return false;
            start_ = pos_;
            fill_ = want;
        }
        *out = buffer_[pos_ - start_];
        ++pos_;
        return true;
    }
    bool Bytes(void* out, uint32_t n) {
        auto* p = static_cast<uint8_t*>(out);
        for (uint32_t i = 0; i < n; ++i)
            if (!Byte(p + i)) return false;
        return true;
    }

private:
    const ModuleFile& file_;
    uint64_t pos_;
    uint64_t start_ = 0;
    uint32_t fill_ = 0;
    uint8_t buffer_[4096];
};

// Sequential reader with a large buffer, for the codec libraries' read
// callbacks: Read answers the bytes it could give (0 at the end).
class FileReader {
public:
    explicit FileReader(const ModuleFile& file, uint64_t offset = 0) : file_(file), pos_(offset) {}
    uint64_t position() const { return pos_; }
    uint64_t size() const { return file_.size(); }
    void Seek(uint64_t offset) { pos_ = offset; }
    bool failed() const { return failed_; }
    uint32_t Read(void* out, uint32_t n) {
        auto* p = static_cast<uint8_t*>(out);
        uint32_t done = 0;
        // A position past the end (a library's seek there) reads as the end, not as a failure.
        while (done < n && pos_ < file_.size()) {
            if (pos_ >= start_ && pos_ < start_ + fill_) {
                const uint32_t at = uint32_t(pos_ - start_);
                uint32_t k = fill_ - at;
                if (k > n - done) k = n - done;
                memcpy(p + done, buffer_ + at, k);
                done += k;
                pos_ += k;
                continue;
            }
            if (n - done >= sizeof buffer_) {  // large reads go straight through
                const int64_t got = file_.ReadSome(pos_, p + done, n - done);
                if (got < 0) failed_ = true;
                if (got <= 0) break;
                done += uint32_t(got);
                pos_ += uint64_t(got);
                continue;
            }
            const int64_t got = file_.ReadSome(pos_, buffer_, sizeof buffer_);
            if (got < 0) failed_ = true;
            if (got <= 0) break;
            start_ = pos_;
            fill_ = uint32_t(got);
        }
        return done;
    }
    // The buffered bytes from the current position (refilled when empty);
    // for source managers that take the library's own pointer.
    const uint8_t* Window(uint32_t* count) {
        if (!(pos_ >= start_ && pos_ < start_ + fill_)) {
            const int64_t got = pos_ < file_.size() ? file_.ReadSome(pos_, buffer_, sizeof buffer_) : 0;
            if (got < 0) failed_ = true;
            start_ = pos_;
            fill_ = got > 0 ? uint32_t(got) : 0;
        }
        const uint32_t at = uint32_t(pos_ - start_);
        *count = fill_ - at;
        pos_ += *count;
        return buffer_ + at;
    }

private:
    const ModuleFile& file_;
    uint64_t pos_;
    uint64_t start_ = 0;
    uint32_t fill_ = 0;
    bool failed_ = false;
    uint8_t buffer_[65536];
};

// Delivery of decoded rows to the layer's row routine. Rows are given as
// stored lines of the context's row format; Deliver answers 1 to go on, 2
// when the layer has all it wants (the module then stops and answers 1),
// anything else ends the load with that status.
class RowSink {
public:
    explicit RowSink(const LoadContext* context) : context_(context), rows_(context->rows) {}
    const ModuleBitmap& format() const { return *rows_; }
    uint32_t stride() const { return rows_->bytesPerLine; }
    // count rows from row `first`, each `stride()` bytes apart.
    int32_t Deliver(const uint8_t* rows, int32_t first, int32_t count, uint32_t extraFlags = 0) {
        uint32_t flags = extraFlags;
        if (first == 0) flags |= ROW_FIRST;
        if (first + count >= rows_->height) flags |= ROW_LAST;
        return context_->rowRoutine(uint32_t(uintptr_t(context_->info)), rows_, rows, flags, first, count,
                                    context_->rowUser);
    }

private:
    const LoadContext* context_;
    ModuleBitmap* rows_;
};

// Final answer of fltLoad from the last delivery.
inline int32_t LoadResult(int32_t delivered) { return delivered == 2 ? MODULE_OK : delivered; }

// Palette entry i of the row format (blue, green, red, 0).
inline void SetPaletteEntry(ModuleBitmap& rows, uint32_t i, uint8_t red, uint8_t green, uint8_t blue) {
    if (!rows.palette || i >= 256) return;
    uint8_t* e = rows.palette + 4 * i;
    e[0] = blue, e[1] = green, e[2] = red, e[3] = 0;
}

// Runs the body of an entry point: no C++ exception leaves a module. Memory
// that cannot be had answers -1; anything else thrown, -9.
template <class Body>
int32_t GuardedEntry(Body body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return MODULE_NO_MEMORY;
    } catch (...) {
        return MODULE_INVALID_FORMAT;
    }
}

inline uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t LE32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
inline uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

inline void SetCompression(FileInfoRecord* info, const char* name) {
    memset(info->compression, 0, sizeof info->compression);
    strncpy(info->compression, name, sizeof info->compression - 1);
}

// Dots per inch from dots per metre, rounded.
inline int32_t DpiFromPerMetre(int64_t perMetre) {
    if (perMetre <= 0 || perMetre > 100000000) return 0;
    return int32_t((perMetre * 254 + 5000) / 10000);
}

// Page asked of the probe, 1-based.
inline int32_t PageAsked(const InfoContext* context) {
    const LoadPageRecord* page = context->pageRecord;
    return page && page->pageAsked > 0 ? page->pageAsked : 1;
}

// Common tail of a successful description: the size of the image data
// (refused when it does not fit) and the page numbers.
inline int32_t FinishInfo(const InfoContext* context, int32_t page, int32_t pages) {
    FileInfoRecord* info = context->info;
    // No pixel of the kernel holds more than 64 bits: a file saying so is bad.
    if (info->bitsPerPixel > 64) return MODULE_INVALID_FORMAT;
    uint32_t dataSize = 0;
    if (!ModuleImageDataSize(info->width, info->height, info->bitsPerPixel, &dataSize)) return MODULE_INVALID_FORMAT;
    info->dataSize = dataSize;
    info->page = page;
    info->pageCount = pages;
    if (info->bitsPerPixel == 1) info->flags |= FIF_RUNLENGTH_OK;
    if (context->pageRecord) context->pageRecord->pageCount = pages;
    return MODULE_OK;
}

}  // namespace vorn::modules
