// Helpers of the saving tests: test pictures as bitmap records, the pixels a
// saved file must hold (a model of the picture, displayed or stored), the
// read-back manifest that tests/modules/check_saved.py reads with libtiff's
// tools, ImageMagick and Pillow, and file routines whose disk fills up.
#pragma once

#include "load_support.h"
#include "tests/support/bitmap.h"
#include "tests/support/pixel_model.h"

#include "colour/colour.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace vorn::fileio::test {

// Saved files go to saved\ beside the program, where the checker finds them.
inline std::string SavedFolder() {
    const std::string d = ExeFolder() + "saved\\";
    CreateDirectoryA(d.c_str(), nullptr);
    return d;
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    const std::string text = ReadText(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::string Num(int64_t v) { return std::to_string(v); }

// ---------------------------------------------------------------------------
// Pictures. Smooth ramps with a little noise (what JPEG keeps well), or,
// with `noisy`, every sample at random; palettes of gray ramps or colours.
// ---------------------------------------------------------------------------
struct Picture {
    int32_t width, height, bits;
    uint32_t order;        // ColorOrder above 8 bits
    uint32_t orientation;  // 1..8
    // Short: fewer colours than the depth holds (1, 3 or 5), the pixels among them.
    enum Palette { Gray, GrayDown, Colour, WhiteBlack, BlackWhite, Ramp, Short } palette;
    bool noisy;
};

inline uint32_t NextRandom(uint32_t* s) { return *s = *s * 1664525u + 1013904223u; }

// A plain bitmap holding the picture; its lines' padding carries garbage.
inline int32_t MakePicture(BitmapRecord* b, const Picture& p, uint32_t seed = 7) {
    RGBQUAD palette[256] = {};
    if (p.bits <= 8) {
        const uint32_t n = 1u << p.bits;
        uint32_t s = seed;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t level = uint8_t(i * 255 / (n - 1));
            RGBQUAD& q = palette[i];
            switch (p.palette) {
                case Picture::Gray: q.rgbRed = q.rgbGreen = q.rgbBlue = level; break;
                case Picture::GrayDown: q.rgbRed = q.rgbGreen = q.rgbBlue = uint8_t(255 - level); break;
                case Picture::Colour:
                case Picture::Short:
                    NextRandom(&s);
                    q.rgbRed = uint8_t(s >> 24), q.rgbGreen = uint8_t(s >> 16), q.rgbBlue = uint8_t(s >> 8);
                    break;
                case Picture::WhiteBlack: q.rgbRed = q.rgbGreen = q.rgbBlue = i ? 0 : 255; break;
                case Picture::BlackWhite: q.rgbRed = q.rgbGreen = q.rgbBlue = i ? 255 : 0; break;
                case Picture::Ramp:  // colours that change smoothly with the index
                    q.rgbRed = level, q.rgbGreen = uint8_t(255 - level), q.rgbBlue = uint8_t(64 + level / 2);
                    break;
            }
        }
    }
    int32_t rc =
        CreateBitmap(b, BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, p.width, p.height, p.bits,
                     p.bits == 12 ? CO_GRAY : p.order, p.bits <= 8 ? palette : nullptr, p.orientation, nullptr, 0);
    if (rc != VS_OK) return rc;
    const uint32_t shortColours = p.bits == 1 ? 1 : p.bits == 2 ? 3 : 5;
    if (p.palette == Picture::Short && p.bits <= 8 && SetBitmapPalette(b, palette, shortColours) != VS_OK)
        return VS_NO_MEMORY;
    b->xResolution = 300, b->yResolution = 200;
    std::vector<uint8_t> line(b->bytesPerLine + 8);
    uint32_t s = seed;
    const uint64_t used = uint64_t(p.width) * p.bits;
    for (int32_t y = 0; y < p.height; ++y) {
        memset(line.data(), 0, line.size());
        for (int32_t x = 0; x < p.width; ++x) {
            NextRandom(&s);
            const uint32_t noise = p.noisy ? s >> 8 : (s >> 28) & 3;
            if (p.bits <= 8) {
                const uint32_t levels = p.palette == Picture::Short ? shortColours : 1u << p.bits;
                const uint32_t v = p.noisy ? (s >> 16) % levels : ((x * 7 + y * 3) / 5 + (x / 9 + y / 7) % 3) % levels;
                model::Set(line.data(), uint32_t(x), p.bits, v);
            } else if (p.bits == 12 || p.bits == 16) {
                const uint32_t v = p.noisy ? (s >> 8) & 0xFFFF : ((x * 613 + y * 1303) & 0xFFFF) ^ noise;
                model::Set(line.data(), uint32_t(x), p.bits, p.bits == 12 ? v & 0xFFF : v);
            } else {
                const int32_t bytes = p.bits / 8;
                const bool wide = p.bits >= 48;
                uint8_t* px = line.data() + size_t(x) * bytes;
                for (int32_t c = 0; c < bytes; ++c) {
                    const int32_t channel = wide ? c / 2 : c;
                    uint32_t v;
                    if (p.noisy)
                        v = (s >> (c % 24)) & 0xFF;
                    else if (channel == 0)
                        v = x * 255 / (p.width > 1 ? p.width - 1 : 1) + noise;
                    else if (channel == 1)
                        v = y * 255 / (p.height > 1 ? p.height - 1 : 1) + noise;
                    else if (channel == 2)
                        v = (x + y) * 128 / (p.width + p.height) + 64 + noise;
                    else
                        v = 0x5A;
                    if (wide && c % 2 == 0) v = (v * 37 + x) & 0xFF;  // low byte of a 16-bit sample
                    px[c] = uint8_t(v > 255 ? 255 : v);
                }
            }
        }
        if (used % 8) line[used / 8] |= uint8_t(0xA5 & (0xFFu >> (used % 8)));
        for (uint32_t i = uint32_t((used + 7) / 8); i < b->bytesPerLine; ++i) line[i] = uint8_t(0xA5 + i);
        PutBitmapRow(b, line.data(), y, b->bytesPerLine);
    }
    return VS_OK;
}

// ---------------------------------------------------------------------------
// Expected pixels as the checker reads them (the Reference of the loading
// tests): kind 0 RGB bytes, 1 16-bit gray, 2 RGB of 16-bit samples.
// ---------------------------------------------------------------------------
using Expected = Reference;

enum class Rows { Stored, Displayed };
enum class Samples { Colour, Gray };  // Gray: each pixel's gray level (2R + 5G + B + 4) >> 3

// The bitmap's pixels: RGB of 8-bit channels (16-bit channels by their high
// byte), 16-bit gray as kind 1; `deep` keeps 48 and 64 bits whole (kind 2).
inline Expected PixelsOf(BitmapRecord* b, Rows rows, Samples samples = Samples::Colour, bool deep = false) {
    Expected e;
    const DisplayedPixels d(b, rows == Rows::Stored);
    e.width = uint32_t(d.width()), e.height = uint32_t(d.height());
    const bool gray16 = b->bitsPerPixel == 16 && b->colorOrder == CO_GRAY;
    const bool wide = deep && b->bitsPerPixel >= 48;
    e.kind = gray16 ? 1 : wide ? 2 : 0;
    const size_t per = gray16 ? 2 : wide ? 6 : 3;
    e.pixels.resize(size_t(e.width) * e.height * per);
    uint8_t* o = e.pixels.data();
    for (uint32_t row = 0; row < e.height; ++row)
        for (uint32_t col = 0; col < e.width; ++col, o += per) {
            if (gray16) {
                const uint32_t v = d.At(int32_t(row), int32_t(col), 0);
                o[0] = uint8_t(v), o[1] = uint8_t(v >> 8);
            } else if (wide) {
                int32_t line = int32_t(row), column = int32_t(col);
                if (rows == Rows::Displayed) StoredPixelAt(b, int32_t(row), int32_t(col), &line, &column);
                const std::vector<uint8_t> l = model::StoredLine(b, line);
                const uint8_t* px = l.data() + size_t(column) * (b->bitsPerPixel / 8);
                for (int c = 0; c < 3; ++c) {
                    const int k = b->colorOrder == CO_RGB ? c : 2 - c;
                    o[2 * c] = px[2 * k], o[2 * c + 1] = px[2 * k + 1];
                }
            } else {
                uint32_t r = d.At(int32_t(row), int32_t(col), 0), g = d.At(int32_t(row), int32_t(col), 1),
                         bl = d.At(int32_t(row), int32_t(col), 2);
                if (samples == Samples::Gray) r = g = bl = (2 * r + 5 * g + bl + 4) >> 3;
                o[0] = uint8_t(r), o[1] = uint8_t(g), o[2] = uint8_t(bl);
            }
        }
    return e;
}

inline void WriteExpected(const std::string& file, const Expected& e) { WriteReference(file, e); }

inline std::string Leaf(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

// One line of saved\manifest.txt: key=value pairs the checker reads (file,
// expect, type, page, pages, compression, orientation, xres, yres, psnr,
// coding, width, height, dpi, stamp).
inline void Manifest(const std::string& line) {
    static bool fresh = true;
    const std::string name = SavedFolder() + "manifest.txt";
    FILE* f = fopen(name.c_str(), fresh ? "w" : "a");
    fresh = false;
    if (!f) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

// A buffer whose last byte touches a page that cannot be accessed: a read
// or write past its end faults.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t bytes) {
        const size_t page = 4096, span = (bytes + page - 1) / page * page;
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, span + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        VirtualProtect(base_ + span, page, PAGE_NOACCESS, &old);
        data_ = base_ + span - bytes;
    }
    ~GuardedBuffer() { VirtualFree(base_, 0, MEM_RELEASE); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    uint8_t* data() const { return data_; }

private:
    uint8_t* base_;
    uint8_t* data_;
};

// ---------------------------------------------------------------------------
// File routines of the system's files whose disk fills up: once `budget`
// bytes have made files longer, a write that needs more is cut short.
// Overwriting and ending a file always work. Installed while alive.
// ---------------------------------------------------------------------------
class FillingDisk {
public:
    explicit FillingDisk(int64_t budget) : budget_(budget) {
        write_ = &Write;
        writeData_ = this;
        ExchangeFileRoutines(nullptr, nullptr, &write_, nullptr, nullptr, nullptr, nullptr, &writeData_, nullptr,
                             nullptr);
    }
    ~FillingDisk() {
        ExchangeFileRoutines(nullptr, nullptr, &write_, nullptr, nullptr, nullptr, nullptr, &writeData_, nullptr,
                             nullptr);
    }
    FillingDisk(const FillingDisk&) = delete;
    FillingDisk& operator=(const FillingDisk&) = delete;

private:
    static int32_t VORN_API Write(int32_t handle, const void* buffer, uint32_t count, void* user) {
        auto* self = static_cast<FillingDisk*>(user);
        HANDLE h = reinterpret_cast<HANDLE>(intptr_t(handle));
        if (count == 0) return self->write_(handle, buffer, 0, self->writeData_);
        const uint64_t at = SetFilePointer(h, 0, nullptr, FILE_CURRENT);
        const uint64_t size = GetFileSize(h, nullptr);
        const uint64_t growth = at + count > size ? at + count - size : 0;
        if (int64_t(growth) > self->budget_) {
            const uint32_t allowed = uint32_t(count - (growth - uint64_t(self->budget_)));
            self->budget_ = 0;
            if (allowed == 0) return -1;
            return self->write_(handle, buffer, allowed, self->writeData_);
        }
        self->budget_ -= int64_t(growth);
        return self->write_(handle, buffer, count, self->writeData_);
    }

    int64_t budget_;
    FileWriteRoutine write_;  // installed: ours; afterwards the routine in force before
    void* writeData_;
};

}  // namespace vorn::fileio::test
