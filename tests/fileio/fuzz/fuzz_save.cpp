// Seeded random round trips through the writers: each case makes a bitmap
// (a depth and colour order, a width and height, an orientation, a storage
// kind, a palette, a dithering method), saves it through SaveFile (from its
// storage or through a row callback) or into a memory file (a new block or
// a caller's block of some size) with a format code, depth, flags (gray,
// re-quantised, optimised palette), quality factor and options (JPEG
// quality, the bitmap's own dithering) the format's module serves,
// sometimes as a page among pages added to the file before and after it,
// loads it back and compares the pixels with a model of what the format
// keeps: the source's pixels after the depth change or gray conversion the
// save makes (the depth change made with the colour layer's, as the save
// makes it), and for JPEG a PSNR floor that falls with the quality. The
// loads vary too: the file's own depth or 24 bits, RGB or BGR, a region,
// the stored orientation kept, from memory, into run-length lines,
// compressed strips or tiles, or rows to a callback alone; the file's
// information must agree with the load, a region with the whole page, and
// every other page with its own picture. A sample of the
// files goes to a folder with the pixels they must hold, for
// tests/modules/check_saved.py to read with libtiff's tools, ImageMagick
// and Pillow. Reports crashes, hangs, leaks (kernel blocks and handles),
// saves that fail, files that load back wrong, and exits non-zero on any.
//
//   fuzz_save.exe [CASES [SEED [OUT_FOLDER]]]
//   fuzz_save.exe replay CASE_SEED            (one case a report names, again)
//
// OUT_FOLDER (default fuzz_saved\ beside the program) receives every
// fifth case's file, its .ref and manifest.txt. The test command runs a
// short slice; the long run is this program with 20000 or more cases.
#include "tests/support/fuzz_watch.h"
#include "../save_support.h"
#include "fileio/fileio_internal.h"
#include "geometry/geometry.h"
#include "kernel/kernel_seam.h"
#include "tests/support/bitmap.h"

#include <math.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

using fuzzwatch::g_case;
using fuzzwatch::g_started;

namespace {

int32_t g_rawCode = 66, g_rawWidth = 1728;

// A bare fax code carries no header: its coding and width come from here.
int32_t VORN_API DescribeRaw(int32_t, LoadInfoRecord* record, uint32_t) {
    record->rawCode = g_rawCode;
    record->width = g_rawWidth;
    record->height = -1;
    record->bitsPerPixel = 1;
    record->xResolution = 204;
    record->yResolution = 196;
    record->flags = 0x1;
    return 1;
}

enum class Kind { Tiff, Image, Fax };

// What a writer serves: its code, the depths a caller may ask for (0: the
// format's own choice), the sources it takes, and for the checker its kind
// and compression name or extension.
struct Writer {
    int32_t format;
    std::vector<int32_t> bits;
    Kind kind;
    const char* detail;
    bool lossy, appends, onlyBilevel;
};

const std::vector<Writer>& Writers() {
    static const std::vector<Writer> w = {
        {3, {0, 0, 1, 4, 8, 24}, Kind::Tiff, "None", false, true, false},
        {17, {0, 0, 1, 4, 8, 24}, Kind::Tiff, "LZW", false, true, false},
        {86, {0, 0, 24}, Kind::Tiff, "AdobeDeflate", false, true, false},
        {131, {0, 0, 1, 4, 8, 24}, Kind::Tiff, "PackBits", false, true, false},
        {85, {0}, Kind::Tiff, "JPEG", true, true, false},
        {29, {0}, Kind::Tiff, "CCITT Group 4", false, true, true},
        {27, {0}, Kind::Tiff, "CCITT Group 3", false, true, true},
        {28, {0}, Kind::Tiff, "CCITT Group 3", false, true, true},
        {25, {0}, Kind::Tiff, "CCITT RLE", false, true, true},
        {75, {0, 0, 1, 4, 8, 24}, Kind::Image, ".png", false, false, false},
        {6, {0, 0, 1, 4, 8, 24}, Kind::Image, ".bmp", false, false, false},
        {2, {0, 0, 1, 4, 8}, Kind::Image, ".gif", false, true, false},
        {1, {0, 0, 1, 4, 8, 24}, Kind::Image, ".pcx", false, true, false},
        {66, {0}, Kind::Fax, "g3", false, false, true},
        {67, {0}, Kind::Fax, "g3-2d", false, false, true},
        {68, {0}, Kind::Fax, "g4", false, false, true},
        {10, {0, 0, 8, 24}, Kind::Image, ".jpg", true, false, false},
        {21, {0}, Kind::Image, ".jpg", true, false, false},
        {23, {0}, Kind::Image, ".jpg", true, false, false},
        {11, {0, 0, 8, 24}, Kind::Image, ".jpg", true, false, false},
        {22, {0}, Kind::Image, ".jpg", true, false, false},
        {24, {0}, Kind::Image, ".jpg", true, false, false},
    };
    return w;
}

struct Case {
    const Writer* writer;
    Picture picture;
    int32_t bits;
    uint32_t flags;
    int32_t storage;  // 0 plain, 1 run-length, 2 strips, 3 tiles, 4 disk
    bool memory, append;
    // The save's other axes.
    int before, after;     // pages in the file before and after the case's
    int32_t quality;       // quality factor
    uint32_t jpegQuality;  // the options' JPEG quality (0: from the factor)
    uint32_t method;       // the bitmap's dithering method
    bool ownDither;        // options: reduce with the bitmap's own method
    bool callback;         // rows through a row callback (where the rows need no conversion)
    uint32_t block;        // memory saves: the caller's block of this size, 0 none
    // The load's axes.
    int32_t loadBits;     // 0 the file's depth, or 24
    int32_t loadOrder;    // 3 (RGB) or 4 (BGR); deep gray stays gray
    int loadStorage;      // 0 plain, 1 strips, 2 run-length, 3 tiles, 4 rows to a callback alone, 5 the caller's bitmap
    bool keep;            // options flag 0x10: the stored orientation kept
    bool region;          // a region of the page
    bool fromMemory;      // LoadBitmapFromMemory of the file's bytes
    uint32_t regionSeed;  // draws the region once the page's size is known
    bool everyPage;       // a multi-page file loaded whole to a row callback too
};

Case Draw(uint32_t seed) {
    std::mt19937 r(seed);
    Case c = {};
    c.writer = &Writers()[r() % Writers().size()];
    const Writer& w = *c.writer;
    static const int32_t kDepths[] = {1, 2, 4, 8, 12, 16, 24, 32, 48, 64};
    // JPEG is given smooth pictures (16-bit fields and samples here are not).
    static const int32_t kSmooth[] = {8, 24, 32, 48, 64};
    Picture& p = c.picture;
    p.bits = w.lossy ? kSmooth[r() % 5] : kDepths[r() % 10];
    // JPEG's pictures are ramps across the page: a page of a few pixels is all edges.
    p.width = w.lossy ? 16 + int32_t(r() % 285) : 1 + int32_t(r() % 300);
    p.height = w.lossy ? 16 + int32_t(r() % 85) : 1 + int32_t(r() % 100);
    if (w.kind == Kind::Fax && r() % 2) p.width = 1728;
    p.orientation = 1 + r() % 8;
    p.noisy = !w.lossy;
    if (p.bits == 16)
        p.order = r() % 2 ? CO_GRAY : r() % 2 ? CO_BGR : CO_RGB;
    else
        p.order = r() % 2 ? CO_BGR : CO_RGB;
    static const Picture::Palette kPalettes[] = {Picture::Gray,       Picture::GrayDown,   Picture::Colour,
                                                 Picture::WhiteBlack, Picture::BlackWhite, Picture::Ramp,
                                                 Picture::Short};
    p.palette = w.lossy ? (r() % 2 ? Picture::Gray : Picture::Ramp) : kPalettes[r() % 7];
    // A bilevel coding keeps black and white: a 1-bit page of other colours has no model.
    if (w.onlyBilevel && p.bits != 1 && r() % 2) p.bits = 1;
    if (w.onlyBilevel && p.bits == 1) p.palette = r() % 2 ? Picture::WhiteBlack : Picture::BlackWhite;
    c.bits = w.bits[r() % w.bits.size()];
    c.flags = 0;
    if (!w.lossy && p.bits <= 8 && r() % 5 == 0) c.flags |= SFF_REQUANTISE;
    if (!w.lossy && !w.onlyBilevel && r() % 5 == 0) c.flags |= SFF_OPTIMISED;
    // Compressed strips hold 1-bit and 24-bit pages, run-length lines 1-bit ones.
    const uint32_t s = r() % 10;
    const bool strips = p.bits == 1 || p.bits == 24;
    c.storage = s < 5 ? 0 : s == 5 ? (p.bits == 1 ? 1 : 0) : s == 6 ? (strips ? 2 : 0) : s == 7 ? 3 : s == 8 ? 4 : 0;
    c.memory = w.kind != Kind::Fax && r() % 4 == 0;
    c.append = !c.memory && w.appends && r() % 4 == 0;
    // The later axes draw from a stream of their own: the ones above stay what they were for a seed.
    std::mt19937 a(seed * 2654435761u + 0x9E37u);
    c.before = c.append ? 1 + int(a() % 3) : 0;
    c.after = !c.memory && w.appends && a() % 6 == 0 ? 1 + int(a() % 2) : 0;
    if (w.lossy) {
        c.quality = a() % 3 == 0 ? int32_t(a() % 121) : 0;
        c.jpegQuality = a() % 4 == 0 ? 1 + a() % 100 : 0;
    }
    // Gray: 8-bit gray pages of any format that writes 8 bits (the gray
    // conversion makes 8, 12 or 16 bits: other depths are refused).
    const bool eight = std::find(w.bits.begin(), w.bits.end(), 8) != w.bits.end();
    if (!c.memory && !w.onlyBilevel && w.kind != Kind::Fax && a() % 6 == 0 && (eight || w.lossy)) {
        c.bits = 8;
        c.flags |= SFF_GRAY;
    }
    c.method = a() % 9;
    c.ownDither = a() % 4 == 0;
    c.callback = !c.memory && w.kind != Kind::Fax && a() % 5 == 0;
    static const uint32_t kBlocks[] = {1, 16, 1000, 4096, 40000, 65536, 300000};
    c.block = c.memory && a() % 2 ? kBlocks[a() % 7] : 0;
    c.loadBits = a() % 3 == 0 ? 0 : 24;
    c.loadOrder = a() % 2 ? 3 : 4;
    c.loadStorage = int(a() % 8);
    if (c.loadStorage > 5) c.loadStorage = 0;
    c.keep = a() % 4 == 0;
    c.region = a() % 3 == 0;
    c.fromMemory = a() % 3 == 0 && (c.loadStorage == 0 || c.loadStorage == 3) && !c.region;
    c.regionSeed = a();
    c.everyPage = a() % 2 == 0;
    return c;
}

// The libjpeg quality of a save (the modules' rule) and the PSNR a smooth
// picture keeps at it.
int JpegQualityOf(uint32_t option, int32_t factor) {
    if (option >= 1 && option <= 100) return int(option);
    if (factor <= 0) return 75;
    const int q = 102 - factor;
    return q < 1 ? 1 : q > 100 ? 100 : q;
}
double PsnrFloor(int quality) {
    return quality >= 75 ? 28 : quality >= 50 ? 26 : quality >= 25 ? 23 : quality >= 10 ? 20 : quality >= 5 ? 15 : 11;
}

// The storage kind asked for, holding the plain picture's rows.
int32_t WithStorage(BitmapRecord* plain, int32_t storage, BitmapRecord* out) {
    if (storage == 1 || storage == 2) {
        int32_t rc = CopyWithStorageKind(out, plain, BITMAP_RECORD_SIZE, storage == 1, storage == 2);
        if (rc == 1) rc = CopyBitmapPalette(out, plain);
        return rc;
    }
    int32_t reserve, ceiling, tile, tiles, view;
    GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
    if (storage == 3) SetMemoryThresholds(0, 0, 4000, -100, 1, 31);
    int32_t rc =
        CreateBitmap(out, BITMAP_RECORD_SIZE, storage == 4 ? BMT_DISK : BMT_CONVENTIONAL, plain->width, plain->height,
                     plain->bitsPerPixel, plain->colorOrder, plain->palette, plain->orientation, nullptr, 0);
    SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31);
    if (rc != 1) return rc;
    if (plain->palette && plain->colors) SetBitmapPalette(out, plain->palette, plain->colors);
    out->xResolution = plain->xResolution, out->yResolution = plain->yResolution;
    std::vector<uint8_t> line(plain->bytesPerLine);
    for (int32_t y = 0; y < plain->height; ++y) {
        GetBitmapRow(plain, line.data(), y, plain->bytesPerLine);
        if (PutBitmapRow(out, line.data(), y, plain->bytesPerLine) != int32_t(plain->bytesPerLine)) return -1;
    }
    return 1;
}

// The bitmap the save writes when it changes the depth, made as the save makes it.
int32_t Converted(BitmapRecord* source, int32_t format, uint32_t flags, int32_t bits, uint32_t method,
                  BitmapRecord* out) {
    BitmapRecord* from = source;
    TestBitmap turned;
    if (source->orientation != 1 && source->orientation != 4 && !FormatKeepsOrientation(format)) {
        const int32_t rc = ChangeBitmapOrientation(turned.get(), source, BITMAP_RECORD_SIZE, 1);
        if (rc != 1) return rc;
        from = turned.get();
    }
    const uint32_t how = bits > 8 ? uint32_t(DF_BGR) : DEPTH_DITHER(method) | ((flags & SFF_OPTIMISED) ? 2u : PK_FIXED);
    return ChangeBitmapDepth(from, out, BITMAP_RECORD_SIZE, bits, how, nullptr, nullptr, 0, nullptr, nullptr);
}

// Displayed RGB bytes (16-bit samples by their high byte); gray: each
// pixel's level (2R + 5G + B + 4) >> 3.
std::vector<uint8_t> Rgb(BitmapRecord* b, bool gray, int32_t* width, int32_t* height) {
    const DisplayedPixels d(b);
    *width = d.width(), *height = d.height();
    std::vector<uint8_t> out;
    out.reserve(size_t(d.width()) * d.height() * 3);
    const bool gray16 = b->bitsPerPixel == 16 && b->colorOrder == CO_GRAY;
    std::vector<std::vector<uint8_t>> lines;
    if (b->bitsPerPixel == 12)
        for (int32_t y = 0; y < b->height; ++y) lines.push_back(model::StoredLine(b, y));
    for (int32_t y = 0; y < d.height(); ++y)
        for (int32_t x = 0; x < d.width(); ++x) {
            uint32_t c[3];
            if (b->bitsPerPixel == 12) {  // the kernel's pairs of 12-bit gray samples
                int32_t line, pixel;
                StoredPixelAt(b, y, x, &line, &pixel);
                c[0] = c[1] = c[2] = uint32_t(model::Get(lines[size_t(line)].data(), uint32_t(pixel), 12) >> 4);
            } else {
                for (int k = 0; k < 3; ++k) c[k] = gray16 ? d.At(y, x, 0) >> 8 : d.At(y, x, k);
            }
            if (gray) c[0] = c[1] = c[2] = (2 * c[0] + 5 * c[1] + c[2] + 4) >> 3;
            out.insert(out.end(), {uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2])});
        }
    return out;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
    if (sum == 0) return 99;
    return 10 * log10(255.0 * 255.0 * double(a.size()) / sum);
}

struct Run {
    std::string folder;  // where sampled files go, with their manifest
    int exported = 0;
};

void Manifest(Run& run, const std::string& line) {
    FILE* f = fopen((run.folder + "manifest.txt").c_str(), "a");
    if (!f) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

// What a JPEG file's own markers say: the luminance quantisation table of
// its first DQT (natural order) and the sampling factors of its frame.
struct JpegMarkers {
    std::vector<int> luma;
    std::vector<std::pair<int, int>> sampling;
};
JpegMarkers ReadMarkers(const std::vector<uint8_t>& f) {
    static const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    JpegMarkers m;
    size_t at = 2;
    while (at + 4 <= f.size() && f[at] == 0xFF && f[at + 1] != 0xDA) {
        const size_t length = size_t(f[at + 2]) << 8 | f[at + 3];
        const uint8_t* body = f.data() + at + 4;
        if (at + 2 + length > f.size()) break;
        if (f[at + 1] == 0xDB && m.luma.empty() && length >= 67 && (body[0] & 0xF0) == 0) {
            m.luma.assign(64, 0);
            for (int k = 0; k < 64; ++k) m.luma[size_t(kZigzag[k])] = body[1 + k];
        }
        if (f[at + 1] == 0xC0 && length >= 8)
            for (int k = 0; k < body[5] && 6 + 3 * k + 1 < int(length); ++k)
                m.sampling.push_back({body[6 + 3 * k + 1] >> 4, body[6 + 3 * k + 1] & 15});
        at += 2 + length;
    }
    return m;
}

// The luminance table libjpeg makes at a quality (baseline: at most 255).
std::vector<int> LumaTable(int quality) {
    static const int kBase[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                  14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                  18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                  49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    const int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    std::vector<int> t(64);
    for (int k = 0; k < 64; ++k) t[size_t(k)] = std::min(255, std::max(1, (kBase[k] * scale + 50) / 100));
    return t;
}

// Stored lines of the picture a row-callback save describes.
int32_t VORN_API LinesOf(BitmapRecord* described, uint8_t* line, int32_t number, int32_t count, void* user) {
    auto* from = static_cast<BitmapRecord*>(user);
    if (count != 1 || number < 0 || number >= from->height || described->bytesPerLine != from->bytesPerLine) return -13;
    return GetBitmapRow(from, line, number, from->bytesPerLine) == int32_t(from->bytesPerLine) ? 1 : -7;
}

// A load's rows gathered from its callback alone, page by page (a page
// starts at its first row): every row once, never compressed.
struct GatheredPage {
    int32_t width = 0, height = 0, bits = 0;
    uint32_t order = 0, orientation = 1;
    std::vector<RGBQUAD> palette;
    std::vector<std::vector<uint8_t>> rows;
};
struct Gathered {
    std::vector<GatheredPage> pages;
    bool bad = false;
};
int32_t VORN_API Gather(uint32_t, ModuleBitmap* target, const uint8_t* rows, uint32_t flags, int32_t first,
                        int32_t count, void* user) {
    auto* g = static_cast<Gathered*>(user);
    if (count == 0) return 1;
    if ((flags & 0x4) && first == 0) {
        GatheredPage p;
        p.width = target->width, p.height = target->height, p.bits = target->bitsPerPixel;
        p.order = target->colorOrder, p.orientation = target->orientation;
        if (target->bitsPerPixel <= 8 && target->palette) {
            const auto* palette = reinterpret_cast<const RGBQUAD*>(target->palette);
            p.palette.assign(palette, palette + target->colors);
        }
        p.rows.resize(size_t(target->height > 0 ? target->height : 0));
        g->pages.push_back(std::move(p));
    }
    if (g->pages.empty() || (flags & 0x10) || first < 0 || count < 0 || first + count > g->pages.back().height ||
        target->height != g->pages.back().height) {
        g->bad = true;
        return 1;
    }
    GatheredPage& p = g->pages.back();
    for (int32_t k = 0; k < count; ++k) {
        std::vector<uint8_t>& row = p.rows[size_t(first + k)];
        if (!row.empty()) g->bad = true;
        row.assign(rows + size_t(k) * target->bytesPerLine, rows + size_t(k + 1) * target->bytesPerLine);
    }
    return 1;
}

// A bitmap of the rows a callback saw of one page.
int32_t FromGathered(const GatheredPage& p, BitmapRecord* out) {
    int32_t rc = CreateBitmap(out, BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, p.width, p.height, p.bits, p.order,
                              p.palette.empty() ? nullptr : p.palette.data(), p.orientation, nullptr, 0);
    if (rc != 1) return rc;
    if (!p.palette.empty()) SetBitmapPalette(out, p.palette.data(), uint32_t(p.palette.size()));
    for (int32_t y = 0; y < p.height; ++y) {
        if (p.rows[size_t(y)].size() != out->bytesPerLine) return -99002;
        PutBitmapRow(out, p.rows[size_t(y)].data(), y, out->bytesPerLine);
    }
    return 1;
}

// One load of a page as the case asks; 1 and the bitmap, or the failing status.
int32_t LoadAsAsked(const Case& c, const std::string& file, const std::vector<uint8_t>& bytes, int32_t page,
                    const RECT* region, int32_t bits, const FileInfoRecord& info, BitmapRecord* out) {
    LoadOptions options;
    InitLoadOptions(&options, 44);
    options.pageNumber = page;
    if (c.keep) options.flags |= 0x10;
    if (c.fromMemory && !region)
        return LoadBitmapFromMemory(bytes.data(), out, 164, bits, c.loadOrder, uint32_t(bytes.size()), &options,
                                    nullptr);
    uint32_t flags = LF_ALLOCATE | LF_STORE;
    if (c.loadStorage == 1) flags |= LF_STRIPS;
    if (c.loadStorage == 2) flags |= LF_RUNLENGTH;
    Gathered gathered;
    const bool rowsAlone = c.loadStorage == 4;
    if (rowsAlone) flags = 0;
    if (c.loadStorage == 5) {
        // Into a bitmap of the caller's, of the region's size in the orientation the rows keep.
        const bool swaps = c.keep && info.orientation >= 5 && info.orientation <= 8;
        const bool turns = info.orientation >= 5 && info.orientation <= 8;
        const int32_t shownWidth = region ? region->right - region->left : turns ? info.height : info.width;
        const int32_t shownHeight = region ? abs(region->bottom - region->top) : turns ? info.width : info.height;
        const int32_t depth = bits ? bits : info.bitsPerPixel;
        const int32_t rc = CreateBitmap(out, BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, swaps ? shownHeight : shownWidth,
                                        swaps ? shownWidth : shownHeight, depth, CO_BGR, nullptr, 1, nullptr, 0);
        if (rc != 1) return rc;
        flags = LF_EXISTING | LF_STORE;
    }
    int32_t reserve, ceiling, tile, tiles, view;
    GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
    if (c.loadStorage == 3) SetMemoryThresholds(0, 0, 4000, -100, 1, 31);
    TestBitmap described;
    BitmapRecord* target = rowsAlone ? described.get() : out;
    int32_t rc = region ? LoadRegion(file.c_str(), target, bits, c.loadOrder, flags, region,
                                     rowsAlone ? &Gather : nullptr, &gathered, &options)
                        : LoadFile(file.c_str(), target, 164, bits, c.loadOrder, flags, rowsAlone ? &Gather : nullptr,
                                   &gathered, &options, nullptr);
    SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31);
    if (rc != 1 || !rowsAlone) return rc;
    // The rows the callback saw, in a bitmap of the target's description.
    const BitmapRecord& t = *described.get();
    if (gathered.bad || gathered.pages.size() != 1 || gathered.pages[0].width != t.width ||
        gathered.pages[0].bits != t.bitsPerPixel)
        return -99001;
    return FromGathered(gathered.pages[0], out);
}

// Pixels of a region of a displayed picture (RGB bytes, `width` wide).
std::vector<uint8_t> Crop(const std::vector<uint8_t>& rgb, int32_t width, const RECT& r) {
    std::vector<uint8_t> out;
    const int32_t top = std::min(r.top, r.bottom), bottom = std::max(r.top, r.bottom);
    for (int32_t y = top; y < bottom; ++y)
        out.insert(out.end(), rgb.begin() + (size_t(y) * width + r.left) * 3,
                   rgb.begin() + (size_t(y) * width + r.right) * 3);
    return out;
}

// The first sample that differs by more than `slack`, or the size.
size_t FirstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int slack) {
    size_t at = 0;
    while (at < got.size() && at < want.size() && abs(int(got[at]) - int(want[at])) <= slack) ++at;
    return got.size() == want.size() ? at : std::min(got.size(), want.size());
}

// The pages added around the case's: small 1-bit pictures of their own.
Picture ExtraPage(uint32_t seed, int k) {
    std::mt19937 r(seed * 31u + uint32_t(k));
    return {1 + int32_t(r() % 60), 1 + int32_t(r() % 40), 1, 0, 1, Picture::WhiteBlack, true};
}

// libtiff's one-dimensional CCITT decoder holds at most the width rounded
// up to 32 runs a row: a row of more (a width of a multiple of 32 pixels
// alternating from a black first pixel, its white run of 0 counted) does
// not decode. True when a row of the bitmap, stored or displayed, has more.
bool TooManyRuns(BitmapRecord* b) {
    for (const bool stored : {true, false}) {
        const DisplayedPixels d(b, stored);
        const int32_t limit = (d.width() + 31) / 32 * 32;
        for (int32_t y = 0; y < d.height(); ++y) {
            int32_t runs = d.At(y, 0, 0) < 128 ? 2 : 1;
            for (int32_t x = 1; x < d.width(); ++x) runs += (d.At(y, x, 0) < 128) != (d.At(y, x - 1, 0) < 128);
            if (runs > limit) return true;
        }
    }
    return false;
}

// One case; false after a report.
bool RunCase(uint32_t seed, Run* run, bool keep) {
    const Case c = Draw(seed);
    const Writer& w = *c.writer;
    snprintf(g_case, sizeof g_case,
             "seed %u: format %d bits %d flags 0x%X quality %d/%u method %u%s from %d x %d x %d order %u "
             "orientation %u palette %d storage %d%s%s block %u pages %d+1+%d; load bits %d order %d storage %d%s%s%s",
             seed, w.format, c.bits, c.flags, c.quality, c.jpegQuality, c.method, c.ownDither ? " own" : "",
             c.picture.width, c.picture.height, c.picture.bits, c.picture.order, c.picture.orientation,
             int(c.picture.palette), c.storage, c.memory ? " memory" : "", c.callback ? " rows" : "", c.block, c.before,
             c.after, c.loadBits, c.loadOrder, c.loadStorage, c.keep ? " kept" : "", c.region ? " region" : "",
             c.fromMemory ? " from memory" : "");
    TestBitmap plain;
    if (MakePicture(plain.get(), c.picture, seed) != 1) {
        printf("BAD the picture cannot be made: %s\n", g_case);
        return false;
    }
    plain->ditheringMethod = c.method;
    TestBitmap stored;
    BitmapRecord* source = plain.get();
    if (c.storage) {
        const int32_t rc = WithStorage(plain.get(), c.storage, stored.get());
        if (rc != 1) {
            printf("BAD the storage kind cannot be made (%d): %s\n", rc, g_case);
            return false;
        }
        stored->ditheringMethod = c.method;
        source = stored.get();
    }
    const int32_t bits = c.bits ? c.bits : DefaultSaveBits(plain.get(), w.format);
    // A memory save takes no flags: a reduction to 1 bit is dithered, other
    // reductions get an optimised palette.
    const uint32_t flags = !c.memory                               ? c.flags
                           : bits == 1 && plain->bitsPerPixel != 1 ? uint32_t(SFF_REQUANTISE)
                                                                   : uint32_t(SFF_OPTIMISED);
    const bool graySave = IsGraySave(w.format, bits, flags) != 0;
    // Gray as the model shows it: JPEG and the gray flag; a 12-bit page is gray already.
    const bool gray = graySave && (w.lossy || (flags & SFF_GRAY));
    const bool change = bits != plain->bitsPerPixel || ((flags & SFF_REQUANTISE) && bits <= 8);
    // A row callback hands the module the rows as they are: taken where the
    // module's own reading of them loses nothing.
    const bool turns = plain->orientation != 1 && plain->orientation != 4 && !FormatKeepsOrientation(w.format);
    const bool callback =
        c.callback && !turns && !(flags & SFF_REQUANTISE) &&
        (w.lossy || (!gray && (bits == plain->bitsPerPixel || (bits >= 24 && plain->bitsPerPixel < 24))));
    const uint32_t method = c.ownDither ? c.method : uint32_t(DM_FLOYD_STEINBERG);
    TestBitmap converted;
    BitmapRecord* model = plain.get();
    if (change && !gray && !callback) {
        if (Converted(plain.get(), w.format, flags, bits, method, converted.get()) != 1) {
            printf("BAD the model's depth change fails: %s\n", g_case);
            return false;
        }
        model = converted.get();
    }
    SaveOptions options;
    InitSaveOptions(&options, 1646);
    if (c.ownDither) options.flags |= SOF_OWN_DITHER;
    options.jpegQuality = c.jpegQuality;
    const std::string ext = w.kind == Kind::Tiff ? ".tif" : w.kind == Kind::Fax ? ".fax" : w.detail;
    const std::string file = run->folder + "case" + Num(seed) + ext;
    DeleteFileA(file.c_str());
    int32_t rc;
    std::vector<uint8_t> bytes;
    // The pages around the case's.
    std::vector<TestBitmap> extras(size_t(c.before + c.after));
    const int32_t extraFormat = w.format == 85 ? 3 : w.format;
    auto addExtra = [&](int k) {  // the first page before the case's makes the file; the others are added
        const uint32_t append = k > 0 || c.before == 0 ? uint32_t(SFF_APPEND) : 0u;
        if (MakePicture(extras[size_t(k)].get(), ExtraPage(seed, k), seed + 1 + uint32_t(k)) != 1) return false;
        return SaveFile(file.c_str(), extras[size_t(k)].get(), extraFormat, 0, 0, append, nullptr, nullptr, nullptr) ==
               1;
    };
    if (c.memory) {
        HGLOBAL block = nullptr;
        if (c.block) {
            block = GlobalAlloc(GMEM_MOVEABLE, c.block);
            if (void* p = GlobalLock(block)) {
                memset(p, 0xCD, c.block);
                GlobalUnlock(block);
            }
        }
        uint32_t length = 0;
        rc = SaveBitmapToMemory(&block, source, w.format, c.bits, c.quality, &length, &options);
        if (block) {
            const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(block));
            if (rc == 1 && p && length <= GlobalSize(block)) bytes.assign(p, p + length);
            GlobalUnlock(block);
        }
        if (rc == 1 && bytes.empty()) {
            printf("BAD a memory save of 1 without bytes (%u bytes, block of %lu): %s\n", length,
                   block ? (unsigned long)GlobalSize(block) : 0ul, g_case);
            if (block) GlobalFree(block);
            return false;
        }
        if (rc != 1 && c.block && !block) {
            printf("BAD a failed save into the caller's block does not hand it back: %s\n", g_case);
            return false;
        }
        if (block) {
            GlobalFree(block);
            if (!c.block) KernelSeamCountFree(SEAM_GLOBAL);  // the caller's free is outside the kernel's counts
        }
        WriteBytes(file, bytes);
    } else {
        for (int k = 0; k < c.before; ++k)
            if (!addExtra(k)) {
                printf("BAD page %d cannot be saved: %s\n", k + 1, g_case);
                return false;
            }
        const uint32_t saveFlags = c.flags | (c.before ? uint32_t(SFF_APPEND) : 0u);
        if (callback) {
            TestBitmap described;
            InitBitmapHandle(described.get(), BITMAP_RECORD_SIZE, plain->width, plain->height, plain->bitsPerPixel);
            described->colorOrder = plain->colorOrder;
            described->orientation = plain->orientation;
            described->xResolution = plain->xResolution, described->yResolution = plain->yResolution;
            if (plain->bitsPerPixel <= 8) CopyBitmapPalette(described.get(), plain.get());
            rc = SaveFile(file.c_str(), described.get(), w.format, c.bits, c.quality, saveFlags, &LinesOf, source,
                          &options);
        } else {
            rc = SaveFile(file.c_str(), source, w.format, c.bits, c.quality, saveFlags, nullptr, nullptr, &options);
        }
        for (int k = c.before; rc == 1 && k < c.before + c.after; ++k)
            if (!addExtra(k)) {
                printf("BAD page %d cannot be added after the case's: %s\n", k + 2, g_case);
                return false;
            }
    }
    if (rc != 1) {
        printf("BAD save answers %d: %s\n", rc, g_case);
        DeleteFileA(file.c_str());
        return false;
    }
    if (!c.memory) bytes = ReadFileBytes(file);
    // Rows that libtiff's one-dimensional CCITT decoder cannot hold: the
    // decoder's limit, not the writer's.
    const bool oneDimensional = w.format == 25 || w.format == 27 || w.format == 66;
    if (oneDimensional && TooManyRuns(model)) {
        DeleteFileA(file.c_str());
        return true;
    }
    const int pages = c.before + 1 + c.after, page = c.before + 1;
    // A JPEG file holds the quality asked and the code's sampling (gray: one component).
    if (w.kind == Kind::Image && w.lossy) {
        const JpegMarkers m = ReadMarkers(bytes);
        const int h = w.format == 23 || w.format == 24 ? 1 : 2, v = w.format == 10 || w.format == 11 ? 2 : 1;
        const bool oneComponent = m.sampling.size() == 1;
        const bool sampled =
            oneComponent || (m.sampling.size() == 3 && m.sampling[0] == std::make_pair(h, v) &&
                             m.sampling[1] == std::make_pair(1, 1) && m.sampling[2] == std::make_pair(1, 1));
        if (m.luma != LumaTable(JpegQualityOf(c.jpegQuality, c.quality)) || !sampled || oneComponent != gray) {
            printf("BAD the JPEG file's tables or sampling are not the quality %d and code %d asked: %s\n",
                   JpegQualityOf(c.jpegQuality, c.quality), w.format, g_case);
            return false;
        }
    }
    g_rawCode = w.format;
    // The file's information, and the load of the case's page, as the case asks.
    g_rawWidth = model->orientation >= 5 && model->orientation <= 8 ? model->height : model->width;
    LoadInfoCallback previous = SetLoadInfoCallback(w.kind == Kind::Fax ? &DescribeRaw : nullptr, 0);
    struct Restore {
        LoadInfoCallback previous;
        ~Restore() { SetLoadInfoCallback(previous, 0); }
    } restore{previous};
    FileInfoRecord info = {};
    {
        LoadOptions o;
        InitLoadOptions(&o, 44);
        o.pageNumber = page;
        rc = GetFileInformation(file.c_str(), &info, 1140, 1, &o);
    }
    if (rc != 1) {
        printf("BAD the file's information answers %d: %s\n", rc, g_case);
        return false;
    }
    int32_t mw, mh;
    const std::vector<uint8_t> want = Rgb(model, gray, &mw, &mh);
    const bool swaps = info.orientation >= 5 && info.orientation <= 8;
    const int32_t iw = swaps ? info.height : info.width, ih = swaps ? info.width : info.height;
    if (iw != mw || (ih != mh && w.kind != Kind::Fax) || ih < mh || info.page != page ||
        (info.pageCount && info.pageCount != pages)) {
        printf("BAD the information says %d x %d x %d page %d of %d, the model is %d x %d page %d of %d: %s\n",
               info.width, info.height, info.bitsPerPixel, info.page, info.pageCount, mw, mh, page, pages, g_case);
        return false;
    }
    RECT region = {0, 0, mw, mh};
    if (c.region) {
        std::mt19937 r(c.regionSeed);
        region.left = LONG(r() % uint32_t(mw));
        region.right = LONG(region.left + 1 + r() % uint32_t(mw - region.left));
        region.top = LONG(r() % uint32_t(mh));
        region.bottom = LONG(region.top + 1 + r() % uint32_t(mh - region.top));
        if (r() % 4 == 0) std::swap(region.top, region.bottom);
    }
    TestBitmap loaded;
    rc = LoadAsAsked(c, file, bytes, page, c.region ? &region : nullptr, c.loadBits, info, loaded.get());
    if (rc != 1) {
        printf("BAD the saved file loads with %d: %s\n", rc, g_case);
        return false;
    }
    if (c.loadBits == 0 && loaded->bitsPerPixel != info.bitsPerPixel) {
        printf("BAD loaded at %d bits, the information says %d: %s\n", loaded->bitsPerPixel, info.bitsPerPixel, g_case);
        return false;
    }
    const bool keptOrientation = c.keep && info.orientation != 1 && info.orientation != 4;
    if (keptOrientation != (loaded->orientation != 1 && loaded->orientation != 4)) {
        printf("BAD loaded with orientation %u, the file's is %u: %s\n", loaded->orientation, info.orientation, g_case);
        return false;
    }
    int32_t lw, lh;
    std::vector<uint8_t> got = Rgb(loaded.get(), false, &lw, &lh);
    // A fax page may be padded: only its first lines are the model's.
    const int32_t shownHeight = c.region ? abs(region.bottom - region.top) : mh;
    if (w.kind == Kind::Fax && lw == mw && lh > shownHeight && !c.region) got.resize(size_t(mw) * mh * 3);
    std::vector<uint8_t> wanted = c.region ? Crop(want, mw, region) : want;
    const int32_t ww = c.region ? region.right - region.left : mw;
    if (lw != ww || (lh != shownHeight && !(w.kind == Kind::Fax && !c.region)) || got.size() != wanted.size()) {
        printf("BAD loaded %d x %d x %d, the model is %d x %d: %s\n", lw, lh, loaded->bitsPerPixel, ww, shownHeight,
               g_case);
        return false;
    }
    const int quality = JpegQualityOf(c.jpegQuality, c.quality);
    if (w.lossy) {
        // A region is held to the whole page's decoding; the whole page to the floor.
        std::vector<uint8_t> whole = got;
        if (c.region) {
            TestBitmap all;
            rc = LoadAsAsked(c, file, bytes, page, nullptr, c.loadBits, info, all.get());
            int32_t aw, ah;
            whole = rc == 1 ? Rgb(all.get(), false, &aw, &ah) : std::vector<uint8_t>();
            if (rc != 1 || whole.size() != want.size()) {
                printf("BAD the whole page loads with %d beside its region: %s\n", rc, g_case);
                return false;
            }
            const double q = Psnr(Crop(whole, mw, region), got);
            if (q < 35) {
                printf("BAD the region is %.1f dB from the whole page's decoding: %s\n", q, g_case);
                return false;
            }
        }
        const double q = Psnr(want, whole);
        if (q < PsnrFloor(quality)) {
            printf("BAD PSNR %.1f at quality %d: %s\n", q, quality, g_case);
            return false;
        }
    } else {
        // 5-bit fields widen to 8 bits a step apart from the model's scaling;
        // gray levels of 16-bit channels and 5-bit fields round apart too.
        const bool fields = model->bitsPerPixel == 16 && model->colorOrder != CO_GRAY;
        const int slack = gray ? (fields ? 4 : model->bitsPerPixel >= 48 ? 1 : 0) : fields ? 1 : 0;
        const size_t at = FirstDifference(got, wanted, slack);
        if (at < got.size()) {
            printf("BAD pixel %d,%d is %02X%02X%02X (loaded at %d bits), the model %02X%02X%02X (%d bits): %s\n",
                   int(at / 3 % size_t(ww)), int(at / 3 / size_t(ww)), got[at / 3 * 3], got[at / 3 * 3 + 1],
                   got[at / 3 * 3 + 2], loaded->bitsPerPixel, wanted[at / 3 * 3], wanted[at / 3 * 3 + 1],
                   wanted[at / 3 * 3 + 2], model->bitsPerPixel, g_case);
            return false;
        }
    }
    // The other pages, each its own picture.
    for (int k = 0; k < c.before + c.after; ++k) {
        const int32_t at = k < c.before ? k + 1 : k + 2;
        LoadOptions o;
        InitLoadOptions(&o, 44);
        o.pageNumber = at;
        TestBitmap other;
        rc = LoadBitmapFile(file.c_str(), other.get(), 164, 24, 4, &o, nullptr);
        int32_t ow, oh, pw, ph;
        const std::vector<uint8_t> seen = rc == 1 ? Rgb(other.get(), false, &ow, &oh) : std::vector<uint8_t>();
        const std::vector<uint8_t> drawn = Rgb(extras[size_t(k)].get(), false, &pw, &ph);
        if (rc != 1 || seen != drawn) {
            const size_t d = FirstDifference(seen, drawn, 0) / 3;
            printf(
                "BAD page %d of %d loads with %d, %d x %d beside its picture's %d x %d, first difference at "
                "pixel %d: %s\n",
                at, pages, rc, rc == 1 ? ow : 0, rc == 1 ? oh : 0, pw, ph, int(d), g_case);
            return false;
        }
    }
    // Every page in one load, from the first on, to a row callback alone.
    if (pages > 1 && c.everyPage) {
        LoadOptions o;
        InitLoadOptions(&o, 44);
        o.pageNumber = 1;
        if (c.keep) o.flags |= 0x10;
        Gathered g;
        TestBitmap target;
        rc =
            LoadFile(file.c_str(), target.get(), 164, c.loadBits, c.loadOrder, LF_EVERY_PAGE, &Gather, &g, &o, nullptr);
        if (rc != 1 || g.bad || g.pages.size() != size_t(pages)) {
            printf("BAD a load of every page gives %d and %u pages of %d%s: %s\n", rc, unsigned(g.pages.size()), pages,
                   g.bad ? ", rows out of place" : "", g_case);
            return false;
        }
        for (int k = 0; k < pages; ++k) {
            TestBitmap seen;
            int32_t sw, sh, pw, ph;
            if (FromGathered(g.pages[size_t(k)], seen.get()) != 1) return false;
            const std::vector<uint8_t> shown = Rgb(seen.get(), false, &sw, &sh);
            if (k == c.before) {
                const int slack = w.lossy ? 255 : gray || model->bitsPerPixel == 16 ? 4 : 0;
                if (sw != mw || sh != mh || FirstDifference(shown, want, slack) < shown.size() ||
                    (w.lossy && Psnr(shown, want) < PsnrFloor(quality))) {
                    printf("BAD page %d of a load of every page is not the case's picture: %s\n", k + 1, g_case);
                    return false;
                }
                continue;
            }
            const std::vector<uint8_t> drawn = Rgb(extras[size_t(k < c.before ? k : k - 1)].get(), false, &pw, &ph);
            if (shown != drawn) {
                printf("BAD page %d of a load of every page is not its picture: %s\n", k + 1, g_case);
                return false;
            }
        }
    }
    // Left out of the sample, where ImageMagick alone disagrees with the
    // model, Pillow and tiffcp: the other readers take no 12-bit samples;
    // ImageMagick reads JPEG and CCITT pages of a TIFF through an interface
    // that turns orientations 5-8 a way of its own, and shows a TIFF of
    // 2-8 bits that is gray from white to black inverted; 5-bit fields
    // widened to 8 bits are a step apart from the model's scaling.
    const bool turnedCoding =
        w.kind == Kind::Tiff && (w.format == 85 || w.onlyBilevel || bits == 1) && plain->orientation >= 5;
    const bool whiteToBlack = w.kind == Kind::Tiff && model->bitsPerPixel > 1 && model->bitsPerPixel <= 8 &&
                              model->palette && model->colors > 1 && model->palette[0].rgbRed == 255 &&
                              model->palette[0].rgbGreen == 255 && model->palette[0].rgbBlue == 255 && !gray;
    const bool widenedFields = model->bitsPerPixel == 16 && model->colorOrder != CO_GRAY && w.format != 6;
    // Gray levels of 16-bit channels and 5-bit fields round apart from the model's.
    const bool roundedGray = gray && !w.lossy && (model->bitsPerPixel == 16 || model->bitsPerPixel >= 48);
    // ImageMagick refuses small compressed RGB pages of two colours or
    // fewer ("insufficient image data"), as it refuses them written by
    // tiffcp: pictures of few colours.
    const Picture::Palette few = c.picture.palette;
    const bool fewColours = w.kind == Kind::Tiff && w.format != 3 && c.picture.bits <= 8 &&
                            (few == Picture::Short || few == Picture::WhiteBlack || few == Picture::BlackWhite);
    if (!keep || model->bitsPerPixel == 12 || turnedCoding || whiteToBlack || widenedFields || roundedGray ||
        fewColours) {
        DeleteFileA(file.c_str());
        return true;
    }
    // The sampled file and what the other readers must see in it.
    const bool turned = turns && !callback;
    const bool quarter = turned && plain->orientation >= 5;
    // The Exif codes store the lines as they are, the orientation in a tag.
    const bool exif = w.format == 11 || w.format == 22 || w.format == 24;
    const bool storesDisplayed = w.kind != Kind::Tiff && !exif;
    const Rows rows = storesDisplayed || turned ? Rows::Displayed : Rows::Stored;
    Expected e = PixelsOf(model, rows, gray ? Samples::Gray : Samples::Colour, bits >= 48 && !w.lossy);
    // 16-bit gray written as 8-bit levels (by the image formats, or as RGB
    // from rows a callback gave): their high bytes.
    if (e.kind == 1 && (w.kind != Kind::Tiff || (bits != 12 && bits != 16))) {
        std::vector<uint8_t> rgb;
        for (size_t k = 1; k < e.pixels.size(); k += 2) rgb.insert(rgb.end(), 3, e.pixels[k]);
        e.pixels = rgb, e.kind = 0;
    }
    const std::string expect = file + ".ref";
    WriteExpected(expect, e);
    const std::string psnr = w.lossy ? Num(int(PsnrFloor(quality))) : "0";
    if (w.kind == Kind::Tiff) {
        Manifest(*run, "type=tiff;file=" + Leaf(file) + ";expect=" + Leaf(expect) + ";page=" + Num(c.before) +
                           ";pages=" + Num(pages) + ";compression=" + w.detail +
                           ";orientation=" + Num(turned ? 1 : plain->orientation) +
                           (quarter ? ";xres=200;yres=300" : ";xres=300;yres=200") + ";psnr=" + psnr);
    } else if (w.kind == Kind::Fax) {
        Manifest(*run, "type=fax;file=" + Leaf(file) + ";expect=" + Leaf(expect) + ";coding=" + w.detail +
                           ";width=" + Num(e.width) + ";height=" + Num(e.height));
    } else {
        // ImageMagick widens 5-bit fields a step apart from Pillow and the
        // model, and shows a 1-bit PCX (Pillow's own too) inverted.
        const bool pillowOnly =
            (w.format == 6 && bits == 16 && model->colorOrder != CO_GRAY) || (w.format == 1 && bits == 1);
        // Pillow reads an 8-bit page of a DCX from the file's 129th byte, whichever page it is.
        const bool magickOnly = pages > 1 && w.format == 1 && bits == 8;
        // Pillow shows a GIF frame on the logical screen (grown by larger frames), over the frames before it.
        const bool onScreen = pages > 1 && w.format == 2;
        Manifest(*run, "type=image;file=" + Leaf(file) + ";expect=" + Leaf(expect) + ";psnr=" + psnr +
                           (c.before || c.after ? ";page=" + Num(c.before) + ";pages=" + Num(pages) : "") +
                           (pillowOnly ? ";readers=pillow" : "") + (magickOnly ? ";readers=magick" : "") +
                           (onScreen ? ";crop=1" : "") +
                           (exif && plain->orientation != 1 ? ";exif=" + Num(plain->orientation) : ""));
    }
    ++run->exported;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string beside = self;
    beside = beside.substr(0, beside.rfind('\\') + 1);
    if (argc == 3 && strcmp(argv[1], "replay") == 0) {
        run.folder = beside + "fuzz_replay\\";
        CreateDirectoryA(run.folder.c_str(), nullptr);
        const bool ok = RunCase(uint32_t(strtoul(argv[2], nullptr, 10)), &run, true);
        printf("%s: %s\n", ok ? "case passes" : "case fails", g_case);
        return ok ? 0 : 1;
    }
    const uint32_t cases = argc > 1 ? uint32_t(atoi(argv[1])) : 20000;
    const uint32_t seed = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 10)) : 1;
    run.folder = argc > 3 ? std::string(argv[3]) + "\\" : beside + "fuzz_saved\\";
    CreateDirectoryA(run.folder.c_str(), nullptr);
    DeleteFileA((run.folder + "manifest.txt").c_str());
    fuzzwatch::StartWatch(30000);

    // What stays after the first saves and loads (the thread's blocks, the modules) is not counted.
    for (uint32_t k = 0; k < 40; ++k) RunCase(k * 7u + 3u, &run, false);
    DeleteFileA((run.folder + "manifest.txt").c_str());
    const int32_t liveGlobal = KernelSeamLive(SEAM_GLOBAL), liveHeap = KernelSeamLive(SEAM_HEAP);
    DWORD handlesBefore = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handlesBefore);

    int failures = 0;
    const DWORD start = GetTickCount();
    for (uint32_t k = 0; k < cases; ++k) {
        const uint32_t caseSeed = seed * 1000003u + k * 7919u;
        const DWORD now = GetTickCount();
        g_started = LONG(now ? now : 1);
        if (!RunCase(caseSeed, &run, k % 5 == 0)) ++failures;
        g_started = 0;
        fflush(stdout);
    }
    const int32_t leakedGlobal = KernelSeamLive(SEAM_GLOBAL) - liveGlobal;
    const int32_t leakedHeap = KernelSeamLive(SEAM_HEAP) - liveHeap;
    DWORD handlesAfter = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handlesAfter);
    printf(
        "%u cases, %d files for the other readers; kernel blocks left: %d global, %d heap; handles %lu -> %lu; "
        "%lu ms\n",
        cases, run.exported, leakedGlobal, leakedHeap, handlesBefore, handlesAfter, GetTickCount() - start);
    failures += fuzzwatch::ReportLeaks(leakedGlobal, leakedHeap, handlesBefore, handlesAfter);
    printf(failures ? "fuzz: %d failures\n" : "fuzz: clean\n", failures);
    return failures ? 1 : 0;
}
