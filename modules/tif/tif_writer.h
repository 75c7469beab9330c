// A TIFF being written by libtiff through the module file routines: a new
// file, or a page added after the pages already in one. An added page is
// linked into the file only when it is complete; when anything fails, the
// last page's link and the file's length are put back, so the pages that
// were there stay readable and nothing of the new page is left.
#pragma once

#include "common/save_common.h"

#include <tiffio.h>

namespace vorn::modules {

class TiffOutput {
public:
    // append: add a page to the file, which is created when it is absent or
    // empty; otherwise the file is written anew.
    TiffOutput(const ModuleKernelBlock* block, const char* name, bool append) {
        file_ = OpenForAdding(block, name, append, &appending_);
        if (appending_ && (!FindLastLink() || !file_->Seek(0))) {
            Fail(MODULE_INVALID_FORMAT);
            return;
        }
        if (!file_->ok()) return;
        static const bool quiet = [] {
            TIFFSetErrorHandler(nullptr);
            TIFFSetWarningHandler(nullptr);
            return true;
        }();
        (void)quiet;
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (!options) {
            Fail(MODULE_NO_MEMORY);
            return;
        }
        TIFFOpenOptionsSetErrorHandlerExtR(options, &OnError, this);
        TIFFOpenOptionsSetWarningHandlerExtR(options, &OnWarning, this);
        // "m": no memory mapping, every byte goes through the routines.
        tif_ = TIFFClientOpenExt("module", appending_ ? "am" : "wm", this, &Read, &Write, &Seek, &Close, &Size, &Map,
                                 &Unmap, options);
        TIFFOpenOptionsFree(options);
        if (!tif_) Fail(appending_ ? MODULE_INVALID_FORMAT : MODULE_WRITE_ERROR);
    }
    ~TiffOutput() {
        if (tif_) Abandon();
    }
    TiffOutput(const TiffOutput&) = delete;
    TiffOutput& operator=(const TiffOutput&) = delete;

    TIFF* get() const { return tif_; }
    int32_t status() const { return status_ != MODULE_OK ? status_ : file_ ? file_->status() : MODULE_CANNOT_OPEN; }
    bool ok() const { return tif_ && status() == MODULE_OK; }
    // Keeps the first failure.
    void Fail(int32_t status) {
        if (status_ == MODULE_OK && status != MODULE_OK) status_ = status;
    }
    // A libtiff call that failed: the file's own failure when it had one.
    void Failed() {
        if (file_ && !file_->ok()) return;
        Fail(MODULE_INVALID_FORMAT);
    }

    // Writes the directory and closes the file: 1 or the first failure
    // (after which the file is put back as it was).
    int32_t Finish() {
        if (!ok()) {
            if (tif_) Abandon();
            return status();
        }
        if (TIFFWriteDirectory(tif_) != 1) Failed();
        file_->Flush();  // a write that fails here fails the page too
        if (!ok()) {
            Abandon();
            return status();
        }
        TIFFClose(tif_);  // nothing left to flush
        tif_ = nullptr;
        return file_->Close();
    }

private:
    // Drops the page: libtiff's state goes without a flush, and an added
    // page's link and bytes are taken back.
    void Abandon() {
        TIFFCleanup(tif_);
        tif_ = nullptr;
        if (!file_) return;
        Fail(status());  // the failure stays the answer
        // The repair is written even after a failed write: what it
        // overwrites is already there.
        file_->Recover();
        if (appending_) {
            const uint8_t zeros[8] = {};
            file_->Seek(linkAt_);
            file_->Write(zeros, bigTiff_ ? 8 : 4);
            file_->Seek(originalSize_);
            file_->TruncateHere();
        } else {
            file_->Seek(0);
            file_->TruncateHere();
        }
        file_->Close();
    }

    // Where the last page of the file keeps its link to the next one.
    bool FindLastLink() {
        originalSize_ = file_->size();
        uint8_t h[16];
        if (!ReadAt(0, h, 8)) return false;
        const bool little = h[0] == 'I' && h[1] == 'I';
        if (!little && !(h[0] == 'M' && h[1] == 'M')) return false;
        auto u16 = [little](const uint8_t* p) { return little ? LE16(p) : BE16(p); };
        auto u32 = [little](const uint8_t* p) { return little ? vorn::modules::LE32(p) : BE32(p); };
        auto u64 = [&](const uint8_t* p) {
            return little ? uint64_t(u32(p)) | uint64_t(u32(p + 4)) << 32 : uint64_t(u32(p)) << 32 | u32(p + 4);
        };
        const uint16_t version = u16(h + 2);
        if (version == 43) {
            bigTiff_ = true;
            if (!ReadAt(0, h, 16)) return false;
        } else if (version != 42) {
            return false;
        }
        uint64_t link = bigTiff_ ? 8 : 4;
        uint64_t ifd = bigTiff_ ? u64(h + 8) : u32(h + 4);
        for (int steps = 0; ifd != 0; ++steps) {
            if (steps > 65535 || ifd >= originalSize_) return false;
            uint8_t c[8];
            uint64_t count;
            if (bigTiff_) {
                if (!ReadAt(ifd, c, 8)) return false;
                count = u64(c);
                link = ifd + 8 + count * 20;
            } else {
                if (!ReadAt(ifd, c, 2)) return false;
                count = u16(c);
                link = ifd + 2 + count * 12;
            }
            if (!ReadAt(link, c, bigTiff_ ? 8 : 4)) return false;
            ifd = bigTiff_ ? u64(c) : u32(c);
        }
        linkAt_ = link;
        return true;
    }
    bool ReadAt(uint64_t at, uint8_t* out, uint32_t n) {
        if (at + n > file_->size() || !file_->Seek(at)) return false;
        return file_->Read(out, n) == int64_t(n);
    }

    static TiffOutput* Self(thandle_t h) { return static_cast<TiffOutput*>(h); }
    static int OnError(TIFF*, void* user, const char*, const char*, va_list) {
        static_cast<TiffOutput*>(user)->errors_++;
        return 1;
    }
    static int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }
    static tmsize_t Read(thandle_t h, void* buffer, tmsize_t n) {
        if (n < 0 || n > 0x7FFFFFFF) return -1;
        return tmsize_t(Self(h)->file_->Read(buffer, uint32_t(n)));
    }
    static tmsize_t Write(thandle_t h, void* buffer, tmsize_t n) {
        OutputFile& f = *Self(h)->file_;
        if (n < 0) return -1;
        f.Write(buffer, size_t(n));
        return f.ok() ? n : -1;
    }
    static toff_t Seek(thandle_t h, toff_t offset, int whence) {
        OutputFile& f = *Self(h)->file_;
        uint64_t to = offset;
        if (whence == SEEK_CUR) to = f.position() + offset;
        if (whence == SEEK_END) to = f.size() + offset;
        return f.Seek(to) ? to : toff_t(-1);
    }
    static int Close(thandle_t) { return 0; }
    static toff_t Size(thandle_t h) { return Self(h)->file_->size(); }
    static int Map(thandle_t, void**, toff_t*) { return 0; }
    static void Unmap(thandle_t, void*, toff_t) {}

    std::unique_ptr<OutputFile> file_;
    TIFF* tif_ = nullptr;
    bool appending_ = false;
    bool bigTiff_ = false;
    uint64_t linkAt_ = 0;
    uint64_t originalSize_ = 0;
    int errors_ = 0;
    int32_t status_ = MODULE_OK;
};

// Photometric (and ColorMap) of palette rows of 1 to 8 bits: a gray ramp
// is stored as MinIsBlack or MinIsWhite, other palettes with their map.
// Fax codings take 0 as white: *invert is set when the palette's entry 0
// is the darker one, and the rows are then inverted before coding.
inline bool SetPaletteTags(TIFF* tif, uint32_t bits, const uint8_t* palette, uint32_t colors, bool faxCoding,
                           bool* invert) {
    *invert = false;
    if (faxCoding) {
        *invert =
            palette && colors >= 2 && Luma(PaletteColor(palette, colors, 0)) < Luma(PaletteColor(palette, colors, 1));
        return TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) == 1;
    }
    switch (ClassifyPalette(palette, colors, bits)) {
        case PaletteKind::GrayUp: return TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) == 1;
        case PaletteKind::GrayDown: return TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) == 1;
        case PaletteKind::Colour: break;
    }
    const uint32_t n = 1u << bits;
    std::vector<uint16_t> map(size_t(n) * 3);
    for (uint32_t i = 0; i < n; ++i) {
        const Rgb c = PaletteColor(palette, colors, i);
        map[i] = uint16_t(c.r * 257), map[n + i] = uint16_t(c.g * 257), map[2 * n + i] = uint16_t(c.b * 257);
    }
    return TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE) == 1 &&
           TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n) == 1;
}

// The tags every page carries: size, orientation and resolution in inches.
inline bool SetPageTags(TIFF* tif, uint32_t width, uint32_t height, uint32_t orientation, int32_t xdpi, int32_t ydpi) {
    if (orientation < 1 || orientation > 8) orientation = 1;
    return TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) == 1 && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) == 1 &&
           TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(orientation)) == 1 &&
           TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(xdpi)) == 1 &&
           TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(ydpi)) == 1 &&
           TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH)) == 1 &&
           TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG)) == 1;
}

}  // namespace vorn::modules
