// Helpers shared by the modules' writers: an output file through the
// thread's exchangeable routines, the row services of a save context as one
// owner, row cleaning and the resolution to record.
#pragma once

#include "common/module_common.h"

#include <memory>
#include <vector>

namespace vorn::modules {

// A file written through the module file routines, buffered. The first
// failure is kept (status()), and every later call is a no-op, so a writer
// can check once at the end. Seeks flush first; the size is the highest
// offset written or found.
class OutputFile {
public:
    enum class Mode { Create, Update };

    // The routines are copied: a stream's file outlives the call, and the
    // thread, that opened it.
    OutputFile(const ModuleKernelBlock* block, const char* name, Mode mode)
        : copy_(block ? block->files : ModuleFileRoutines{}), routines_(block ? &copy_ : nullptr) {
        if (!routines_ || !routines_->open || !routines_->write || !routines_->seek || !name) {
            status_ = MODULE_CANNOT_OPEN;
            return;
        }
        const uint32_t flags = mode == Mode::Create ? MODULE_OPEN_NEW : MODULE_OPEN_UPDATE;
        handle_ = routines_->open(name, flags, MODULE_SHARE_WRITE, routines_->openData);
        if (handle_ == -1) {
            status_ = MODULE_CANNOT_OPEN;
            return;
        }
        if (mode == Mode::Update) {
            const uint32_t end = routines_->seek(handle_, 0, 2, routines_->seekData);
            if (end == 0xFFFFFFFFu) {
                status_ = MODULE_SEEK_ERROR;
                return;
            }
            size_ = end;
            routines_->seek(handle_, 0, 0, routines_->seekData);
        }
    }
    ~OutputFile() { Close(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool ok() const { return status_ == MODULE_OK; }
    int32_t status() const { return status_; }
    // Keeps the first failure of the caller's own (a row service, a codec).
    void Fail(int32_t status) {
        if (status_ == MODULE_OK) status_ = status;
    }
    // Drops what is buffered and clears the failure, for writing a repair
    // after a failure.
    void Recover() {
        fill_ = 0;
        if (handle_ != -1) status_ = MODULE_OK;
    }
    uint64_t size() const { return size_ > pos_ + fill_ ? size_ : pos_ + fill_; }
    uint64_t position() const { return pos_ + fill_; }
    int32_t handle() const { return handle_; }

    void Write(const void* data, size_t n) {
        if (!ok()) return;
        const auto* p = static_cast<const uint8_t*>(data);
        while (n) {
            if (fill_ == 0 && n >= sizeof buffer_) {  // large writes go straight through
                Put(p, n);
                return;
            }
            size_t k = sizeof buffer_ - fill_;
            if (k > n) k = n;
            memcpy(buffer_ + fill_, p, k);
            fill_ += k, p += k, n -= k;
            if (fill_ == sizeof buffer_ && !Flush()) return;
        }
    }
    void Byte(uint8_t b) {
        if (ok() && fill_ < sizeof buffer_) {
            buffer_[fill_++] = b;
            if (fill_ == sizeof buffer_) Flush();
        }
    }
    void LE16(uint32_t v) {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        Write(b, 2);
    }
    void LE32(uint32_t v) {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        Write(b, 4);
    }
    void Zeros(size_t n) {
        static const uint8_t zeros[64] = {};
        while (n && ok()) {
            const size_t k = n < sizeof zeros ? n : sizeof zeros;
            Write(zeros, k);
            n -= k;
        }
    }
    bool Seek(uint64_t offset) {
        if (ok() && placed_ && offset == pos_ + fill_) return true;  // already there: the buffer stays
        if (!Flush()) return false;
        if (offset > 0x7FFFFFFF) return Failed(MODULE_SEEK_ERROR);
        if (routines_->seek(handle_, int32_t(offset), 0, routines_->seekData) != offset)
            return Failed(MODULE_SEEK_ERROR);
        pos_ = offset;
        placed_ = true;
        return true;
    }
    // The handle was moved by reads of its own (through the routines): the
    // next seek goes to the routines.
    void Moved() { placed_ = false; }
    // Unbuffered read at the current position (for libraries that read back).
    int64_t Read(void* out, uint32_t n) {
        if (!Flush() || !routines_->read) return -1;
        const int32_t got = routines_->read(handle_, out, n, routines_->readData);
        if (got < 0) return -1;
        pos_ += uint32_t(got);
        return got;
    }
    // Ends the file at its current position (a zero-byte write, which the
    // system routines turn into an end of file).
    void TruncateHere() {
        if (!Flush()) return;
        routines_->write(handle_, "", 0, routines_->writeData);
        size_ = pos_;
    }
    bool Flush() {
        if (!ok()) return false;
        if (fill_ == 0) return true;
        const size_t n = fill_;
        fill_ = 0;
        return Put(buffer_, n);
    }
    // Ends a failed save: the file is emptied, so nothing claims to be the
    // image, and closed; answers the failure.
    int32_t Discard(int32_t failure) {
        if (handle_ != -1) {
            Recover();
            Seek(0);
            TruncateHere();
            Close();
        }
        return failure;
    }
    // Ends a new file: flushed and closed, or, when any write failed (the
    // last flush included), emptied and closed; the status.
    int32_t Commit() {
        Flush();
        return ok() ? Close() : Discard(status_);
    }
    // Flushes and closes; the status of the whole file.
    int32_t Close() {
        if (handle_ != -1) {
            Flush();
            if (routines_->close) routines_->close(handle_, routines_->closeData);
            handle_ = -1;
        }
        return status_;
    }

private:
    bool Failed(int32_t status) {
        Fail(status);
        return false;
    }
    bool Put(const uint8_t* p, size_t n) {
        while (n) {
            const uint32_t k = n > (1u << 30) ? (1u << 30) : uint32_t(n);
            const int32_t put = routines_->write(handle_, p, k, routines_->writeData);
            if (put != int32_t(k)) {
                placed_ = false;  // the handle moved by what was written, if anything
                return Failed(MODULE_WRITE_ERROR);
            }
            p += k, n -= k, pos_ += k;
        }
        if (pos_ > size_) size_ = pos_;
        return true;
    }

    ModuleFileRoutines copy_;
    const ModuleFileRoutines* routines_;
    int32_t handle_ = -1;
    int32_t status_ = MODULE_OK;
    uint64_t pos_ = 0;
    uint64_t size_ = 0;
    size_t fill_ = 0;
    bool placed_ = true;  // the handle is at pos_
    uint8_t buffer_[65536];
};

// The file a page is added to (append): the file itself when it holds
// something (*adding is set then), else a new one, as when not appending.
inline std::unique_ptr<OutputFile> OpenForAdding(const ModuleKernelBlock* block, const char* name, bool append,
                                                 bool* adding) {
    *adding = false;
    if (append) {
        auto file = std::make_unique<OutputFile>(block, name, OutputFile::Mode::Update);
        if (file->ok() && file->size() > 0) {
            *adding = true;
            return file;
        }
    }
    return std::make_unique<OutputFile>(block, name, OutputFile::Mode::Create);
}

// The file of a writer that holds one page a file and so cannot add one: a
// page to add (append) to a file that holds something is refused with -16,
// the file closed untouched; a missing or empty file is written as when not
// appending.
inline std::unique_ptr<OutputFile> OpenForOnePage(const ModuleKernelBlock* block, const char* name, bool append) {
    bool adding = false;
    auto file = OpenForAdding(block, name, append, &adding);
    if (adding) {
        file->Close();  // nothing was written: the file is as it was
        file->Fail(MODULE_NOT_AVAILABLE);
    }
    return file;
}

// Packed bytes of a row: (width x bits + 7) / 8.
inline uint32_t PackedRowBytes(uint32_t width, uint32_t bits) { return uint32_t((uint64_t(width) * bits + 7) / 8); }

// Clears what lies past the image in a packed row: the unused low bits of
// its last byte (rows from the bitmap or a row callback may carry anything
// there) and, with a stride, the bytes after it.
inline void CleanRow(uint8_t* row, uint32_t width, uint32_t bits, uint32_t stride = 0) {
    const uint64_t used = uint64_t(width) * bits;
    const uint32_t bytes = uint32_t((used + 7) / 8);
    if (used % 8) row[bytes - 1] &= uint8_t(0xFF00u >> (used % 8));
    if (stride > bytes) memset(row + bytes, 0, stride - bytes);
}

// The rows of a save through the context's row services: StartSaveRows at
// construction, EndSaveRows when it goes, whatever happened between.
class SaveRows {
public:
    // The module's wish: `bits` to write and the SaveRowFlags it asks for.
    SaveRows(const SaveContext* context, ModuleBitmap* source, int32_t bits, uint32_t flags)
        : context_(context), source_(source), flags_(flags) {
        if (!context->startSaveRows || !context->readSaveRows || !context->endSaveRows || !source) {
            status_ = MODULE_INVALID_PARAM;
            return;
        }
        started_ = true;
        status_ = context->startSaveRows(source, &descriptor_, bits, &flags_, nullptr, 0, 0, 0, &state_);
        if (status_ == MODULE_OK && !descriptor_) status_ = MODULE_NO_MEMORY;
    }
    ~SaveRows() {
        if (started_) context_->endSaveRows(source_, &descriptor_, &flags_, nullptr, &state_);
    }
    SaveRows(const SaveRows&) = delete;
    SaveRows& operator=(const SaveRows&) = delete;

    int32_t status() const { return status_; }
    const ModuleBitmap& rows() const { return *descriptor_; }
    uint32_t stride() const { return descriptor_->bytesPerLine; }
    // count lines from `first` into buffer, stride() apart; a status. The
    // caller's row callback gives the lines of the context's bitmap only;
    // any other source (the stamp) is read from its own storage.
    int32_t Read(uint8_t* buffer, int32_t first, int32_t count) {
        const bool page = source_ == context_->bitmap;
        const int32_t rc =
            context_->readSaveRows(source_, descriptor_, buffer, first, count, flags_,
                                   page ? context_->rowCallback : nullptr, page ? context_->rowUser : nullptr, state_);
        // A short read of the bitmap answers 0: the file cannot be written whole.
        return rc == 0 ? MODULE_READ_ERROR : rc;
    }

    // Every line in the order the image is displayed, top first (a bitmap
    // stored bottom up gives its last line first), read in bands: row(line)
    // for each while it answers 1; the first other status.
    template <class Row>
    int32_t ReadDisplayed(Row row) {
        const uint32_t height = uint32_t(source_->height), band = 32, stride = descriptor_->bytesPerLine;
        const bool reversed = source_->orientation == 4;
        std::vector<uint8_t> lines(size_t(stride) * (height < band ? height : band));
        for (uint32_t y = 0; y < height; y += band) {
            const uint32_t n = height - y < band ? height - y : band;
            const int32_t rc = Read(lines.data(), reversed ? int32_t(height - y - n) : int32_t(y), int32_t(n));
            if (rc != MODULE_OK) return rc;
            for (uint32_t i = 0; i < n; ++i) {
                const int32_t put = row(lines.data() + size_t(reversed ? n - 1 - i : i) * stride);
                if (put != MODULE_OK) return put;
            }
        }
        return MODULE_OK;
    }

private:
    const SaveContext* context_;
    ModuleBitmap* source_;
    uint32_t flags_;
    ModuleBitmap* descriptor_ = nullptr;
    void* state_ = nullptr;
    bool started_ = false;
    int32_t status_ = MODULE_OK;
};

// Lines in the order the file stores them top to bottom: a bitmap stored
// bottom up (Orientation 4) gives its last line first.
inline int32_t DisplayedLine(const ModuleBitmap& bitmap, int32_t y) {
    return bitmap.orientation == 4 ? bitmap.height - 1 - y : y;
}

// Resolution to record: the bitmap's, else the thread's default, else 150.
inline int32_t SaveResolution(int32_t own, int32_t threadDefault) {
    if (own > 0) return own;
    return threadDefault > 0 ? threadDefault : 150;
}
// Dots per metre of a resolution in dots per inch, rounded; the largest the
// formats' signed 32-bit fields hold when it is more.
inline uint32_t PerMetreFromDpi(int32_t dpi) {
    if (dpi <= 0) return 0;
    const int64_t perMetre = (int64_t(dpi) * 10000 + 127) / 254;
    return perMetre > 0x7FFFFFFF ? 0x7FFFFFFFu : uint32_t(perMetre);
}
inline void SaveResolutions(const SaveContext* context, const ModuleBitmap& bitmap, int32_t* x, int32_t* y) {
    const ModuleKernelBlock* k = context->kernelBlock;
    *x = SaveResolution(bitmap.xResolution, k ? k->xResolution : 0);
    *y = SaveResolution(bitmap.yResolution, k ? k->yResolution : 0);
}

// Palette entry i (blue, green, red, 0) of a record, black past its end.
struct Rgb {
    uint8_t r, g, b;
};
inline Rgb PaletteColor(const uint8_t* palette, uint32_t colors, uint32_t i) {
    if (!palette || i >= colors) return {0, 0, 0};
    const uint8_t* e = palette + 4 * i;
    return {e[2], e[1], e[0]};
}
inline uint32_t Luma(Rgb c) { return (299u * c.r + 587u * c.g + 114u * c.b) / 1000u; }

// How a palette of 2^bits entries reads: an ascending or descending gray
// ramp (entry i = i x 255 / (2^bits - 1)), or colours.
enum class PaletteKind { GrayUp, GrayDown, Colour };
inline PaletteKind ClassifyPalette(const uint8_t* palette, uint32_t colors, uint32_t bits) {
    if (bits < 1 || bits > 8) return PaletteKind::Colour;
    const uint32_t n = 1u << bits;
    if (!palette) return PaletteKind::GrayUp;
    if (colors < n) return PaletteKind::Colour;
    bool up = true, down = true;
    for (uint32_t i = 0; i < n; ++i) {
        const Rgb c = PaletteColor(palette, colors, i);
        const uint32_t level = i * 255 / (n - 1);
        if (c.r != c.g || c.g != c.b) return PaletteKind::Colour;
        if (c.r != level) up = false;
        if (c.r != 255 - level) down = false;
    }
    return up ? PaletteKind::GrayUp : down ? PaletteKind::GrayDown : PaletteKind::Colour;
}

}  // namespace vorn::modules
