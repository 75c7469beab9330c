// Helpers of the loading tests: the reference pixels Pillow decoded (written
// by corpus/make_corpus.py at test time) and a reader of a bitmap's pixels as
// displayed.
#pragma once

#include "support.h"
#include "kernel/kernel_seam.h"
#include "tests/support/bitmap.h"

#include <stdlib.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::fileio::test {

struct Reference {
    uint32_t width = 0, height = 0, kind = 0;  // kind 0: RGB bytes, 1: 16-bit gray, 2: RGB of 16-bit samples
    std::vector<uint8_t> pixels;
    uint32_t channel(uint32_t row, uint32_t column, uint32_t c) const {
        if (kind == 1) {
            const size_t at = (size_t(row) * width + column) * 2;
            return pixels[at] | pixels[at + 1] << 8;
        }
        return pixels[(size_t(row) * width + column) * 3 + c];
    }
};

inline bool ReadReference(const std::string& file, Reference* out) {
    const std::string text = ReadText(file);
    if (text.size() < 16 || text.compare(0, 4, "VREF") != 0) return false;
    memcpy(&out->width, text.data() + 4, 4);
    memcpy(&out->height, text.data() + 8, 4);
    memcpy(&out->kind, text.data() + 12, 4);
    out->pixels.assign(text.begin() + 16, text.end());
    const size_t want = size_t(out->width) * out->height * (out->kind == 1 ? 2 : 3);
    return out->pixels.size() == want;
}

inline void WriteReference(const std::string& file, const Reference& r) {
    std::vector<uint8_t> b(16);
    memcpy(b.data(), "VREF", 4);
    memcpy(b.data() + 4, &r.width, 4);
    memcpy(b.data() + 8, &r.height, 4);
    memcpy(b.data() + 12, &r.kind, 4);
    b.insert(b.end(), r.pixels.begin(), r.pixels.end());
    WriteBytes(file, b);
}

// The stored line and column of the pixel shown at a displayed row and
// column under the bitmap's orientation.
inline void StoredPixelAt(const BitmapRecord* b, int32_t row, int32_t column, int32_t* line, int32_t* pixel) {
    int32_t s = row, p = column;
    const int32_t w = b->width, h = b->height;
    switch (b->orientation) {
        case 2: p = w - 1 - column; break;
        case 3: s = h - 1 - row, p = w - 1 - column; break;
        case 4: s = h - 1 - row; break;
        case 5: s = column, p = row; break;
        case 6: s = h - 1 - column, p = row; break;
        case 7: s = h - 1 - column, p = w - 1 - row; break;
        case 8: s = column, p = w - 1 - row; break;
        default: break;
    }
    *line = s, *pixel = p;
}

// Pixels of a bitmap as displayed (its orientation applied): RGB bytes, or
// the sample of 16-bit gray.
class DisplayedPixels {
public:
    explicit DisplayedPixels(BitmapRecord* b, bool stored = false) : b_(b), stored_(stored) {
        const bool swap = !stored && b->orientation >= 5 && b->orientation <= 8;
        width_ = swap ? b->height : b->width;
        height_ = swap ? b->width : b->height;
        lines_.resize(size_t(b->height));
        for (int32_t y = 0; y < b->height; ++y) {
            lines_[size_t(y)].resize(b->bytesPerLine);
            GetBitmapRow(b, lines_[size_t(y)].data(), y, b->bytesPerLine);
        }
    }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // Channel c (0 red, 1 green, 2 blue; 0 alone for 16-bit gray) at displayed row and column.
    uint32_t At(int32_t row, int32_t column, int c) const {
        int32_t s = row, p = column;
        if (!stored_) StoredPixelAt(b_, row, column, &s, &p);
        const uint8_t* line = lines_[size_t(s)].data();
        const int32_t bits = b_->bitsPerPixel;
        if (bits <= 8) {
            const uint32_t bit = uint32_t(p) * bits;
            const size_t at = bit >> 3;  // depths of 3, 5, 6 and 7 bits straddle bytes
            const uint32_t pair = uint32_t(line[at]) << 8 | (at + 1 < b_->bytesPerLine ? line[at + 1] : 0);
            const uint32_t index = (pair >> (16 - bits - (bit & 7))) & ((1u << bits) - 1);
            const RGBQUAD& q = b_->palette[index];
            return c == 0 ? q.rgbRed : c == 1 ? q.rgbGreen : q.rgbBlue;
        }
        if (bits == 16 && b_->colorOrder == CO_GRAY) return line[2 * p] | line[2 * p + 1] << 8;
        if (bits == 16) {  // 5-5-5, each field scaled to 0..255 as Pillow does; order 1 has red high
            const uint32_t v = line[2 * p] | line[2 * p + 1] << 8;
            const int k = b_->colorOrder == CO_BGR ? 2 - c : c;
            return ((v >> (5 * k)) & 31) * 255 / 31;
        }
        const int bytes = bits == 24 ? 3 : bits == 32 ? 4 : bits == 48 ? 6 : 8;
        const bool wide = bits >= 48;
        const int k = b_->colorOrder == CO_RGB ? c : 2 - c;
        const uint8_t* px = line + size_t(p) * bytes;
        return wide ? px[2 * k + 1] : px[k];  // 16-bit channels by their high byte
    }

private:
    BitmapRecord* b_;
    bool stored_;
    int32_t width_ = 0, height_ = 0;
    std::vector<std::vector<uint8_t>> lines_;
};

// The corpus that corpus/make_corpus.py writes at test time: one page a line.
struct CorpusPage {
    std::string file, ref;
    int32_t page = 1;
    uint32_t tolerance = 0;
    bool keep = false;
    int32_t fax = 0;  // raw code of headerless fax data, described by the load-info callback
};

inline std::vector<CorpusPage> ReadCorpus() {
    std::vector<CorpusPage> pages;
    std::istringstream lines(ReadText(ExeFolder() + "corpus\\corpus.txt"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        CorpusPage p;
        std::string flags;
        if (words >> p.file >> p.page >> p.ref >> p.tolerance >> flags) {
            p.keep = flags == "keep";
            if (flags.compare(0, 3, "fax") == 0) p.fax = atoi(flags.c_str() + 3);
            pages.push_back(p);
        }
    }
    return pages;
}

// A 24-bit bottom-up BMP of width x height; the byte i of stored line y is
// sample(i, y).
template <typename Sample>
std::vector<uint8_t> Bmp24(uint32_t width, uint32_t height, Sample sample) {
    const uint32_t stride = (width * 3 + 3) & ~3u, size = 54 + stride * height;
    std::vector<uint8_t> f(size);
    auto le = [&](uint32_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) f[at + i] = uint8_t(v >> (8 * i));
    };
    f[0] = 'B', f[1] = 'M';
    le(2, size, 4), le(10, 54, 4), le(14, 40, 4), le(18, width, 4), le(22, height, 4), le(26, 1, 2), le(28, 24, 2);
    le(34, stride * height, 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t i = 0; i < width * 3; ++i) f[54 + size_t(y) * stride + i] = uint8_t(sample(i, y));
    return f;
}

// The open routine of the shared fallback block, read on a thread that can
// make no kernel block of its own (the block it is given is the fallback).
inline FileOpenRoutine FallbackOpenRoutine() {
    FileOpenRoutine open = nullptr;
    std::thread reader([&open] {
        KernelSeamFailAll(SEAM_HEAP, true);
        open = GetCurrentKernelBlock()->files.open;
        KernelSeamReset();
    });
    reader.join();
    return open;
}

inline std::string CorpusFile(const std::string& name) { return ExeFolder() + "corpus\\" + name; }

}  // namespace vorn::fileio::test
