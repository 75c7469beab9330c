// libtiff over the module's file routines or over a block of memory, through
// TIFFClientOpenExt: errors and warnings stay with the handle (nothing is
// printed), and no single allocation may pass a bound, so a damaged file
// cannot ask for gigabytes.
#pragma once

#include "common/module_common.h"

#include <tiffio.h>

#include <vector>

namespace vorn::modules {

class TiffClient {
public:
    static constexpr tmsize_t kMaxSingleAlloc = 256 << 20;

    // A TIFF read through the module file (the handle stays the caller's).
    explicit TiffClient(const ModuleFile& file) : reader_(new FileReader(file)) { Open(); }
    // A TIFF held in memory.
    explicit TiffClient(std::vector<uint8_t> bytes) : memory_(std::move(bytes)) { Open(); }
    ~TiffClient() {
        if (tif_) TIFFClose(tif_);
        delete reader_;
    }
    TiffClient(const TiffClient&) = delete;
    TiffClient& operator=(const TiffClient&) = delete;

    TIFF* get() const { return tif_; }
    bool failed() const { return errors_ != 0; }
    // Warnings include a decoder's complaints about damaged or missing data.
    bool warned() const { return warnings_ != 0; }

private:
    void Open() {
        static const bool quiet = [] {
            TIFFSetErrorHandler(nullptr);
            TIFFSetWarningHandler(nullptr);
            return true;
        }();
        (void)quiet;
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (!options) return;
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxSingleAlloc);
        TIFFOpenOptionsSetErrorHandlerExtR(options, &OnError, this);
        TIFFOpenOptionsSetWarningHandlerExtR(options, &OnWarning, this);
        // "rm": read only, no memory mapping (reads go through our routines).
        tif_ = TIFFClientOpenExt("module", "rm", this, &Read, &Write, &Seek, &Close, &Size, &Map, &Unmap, options);
        TIFFOpenOptionsFree(options);
    }
    static TiffClient* Self(thandle_t h) { return static_cast<TiffClient*>(h); }
    static int OnError(TIFF*, void* user, const char*, const char*, va_list) {
        ++static_cast<TiffClient*>(user)->errors_;
        return 1;
    }
    static int OnWarning(TIFF*, void* user, const char*, const char*, va_list) {
        ++static_cast<TiffClient*>(user)->warnings_;
        return 1;
    }
    static tmsize_t Read(thandle_t h, void* buffer, tmsize_t n) {
        TiffClient* t = Self(h);
        if (n < 0) return -1;
        if (t->reader_) {
            const uint32_t got = t->reader_->Read(buffer, uint32_t(n));
            return t->reader_->failed() ? -1 : tmsize_t(got);
        }
        const uint64_t left = t->pos_ < t->memory_.size() ? t->memory_.size() - t->pos_ : 0;
        const size_t k = uint64_t(n) < left ? size_t(n) : size_t(left);
        if (k) memcpy(buffer, t->memory_.data() + t->pos_, k);
        t->pos_ += k;
        return tmsize_t(k);
    }
    static tmsize_t Write(thandle_t, void*, tmsize_t) { return -1; }
    static toff_t Seek(thandle_t h, toff_t offset, int whence) {
        TiffClient* t = Self(h);
        const uint64_t size = t->reader_ ? t->reader_->size() : t->memory_.size();
        const uint64_t here = t->reader_ ? t->reader_->position() : t->pos_;
        uint64_t to;
        if (whence == SEEK_SET)
            to = offset;
        else if (whence == SEEK_CUR)
            to = here + offset;
        else
            to = size + offset;
        if (to > 0xFFFFFFFFu) return toff_t(-1);
        if (t->reader_)
            t->reader_->Seek(to);
        else
            t->pos_ = to;
        return to;
    }
    static int Close(thandle_t) { return 0; }
    static toff_t Size(thandle_t h) {
        TiffClient* t = Self(h);
        return t->reader_ ? t->reader_->size() : t->memory_.size();
    }
    static int Map(thandle_t, void**, toff_t*) { return 0; }
    static void Unmap(thandle_t, void*, toff_t) {}

    FileReader* reader_ = nullptr;
    std::vector<uint8_t> memory_;
    uint64_t pos_ = 0;
    TIFF* tif_ = nullptr;
    int errors_ = 0;
    int warnings_ = 0;
};

}  // namespace vorn::modules
