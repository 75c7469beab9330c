// Seeded random round trips through the writers: each case makes a bitmap
// (a depth and colour order, a width and height, an orientation, a storage
// kind, a palette), saves it through SaveFile or into a memory file with a
// format code, depth and flags the format's module serves, sometimes as a
// page added to a file that holds one already, loads it back and compares
// the pixels with a model of what the format keeps: the source's pixels
// after the depth change the save makes (made with the colour layer's depth
// change, as the save makes it), and for JPEG a PSNR floor. A sample of the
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
        {2, {0, 0, 1, 4, 8}, Kind::Image, ".gif", false, false, false},
        {1, {0, 0, 1, 4, 8, 24}, Kind::Image, ".pcx", false, true, false},
        {66, {0}, Kind::Fax, "g3", false, false, true},
        {67, {0}, Kind::Fax, "g3-2d", false, false, true},
        {68, {0}, Kind::Fax, "g4", false, false, true},
        {10, {0, 0, 8, 24}, Kind::Image, ".jpg", true, false, false},
        {21, {0}, Kind::Image, ".jpg", true, false, false},
        {23, {0}, Kind::Image, ".jpg", true, false, false},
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
    return c;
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
int32_t Converted(BitmapRecord* source, int32_t format, uint32_t flags, int32_t bits, BitmapRecord* out) {
    BitmapRecord* from = source;
    TestBitmap turned;
    if (source->orientation != 1 && source->orientation != 4 && !FormatKeepsOrientation(format)) {
        const int32_t rc = ChangeBitmapOrientation(turned.get(), source, BITMAP_RECORD_SIZE, 1);
        if (rc != 1) return rc;
        from = turned.get();
    }
    const uint32_t how =
        bits > 8 ? uint32_t(DF_BGR) : DEPTH_DITHER(DM_FLOYD_STEINBERG) | ((flags & SFF_OPTIMISED) ? 2u : PK_FIXED);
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

// One case; false after a report.
bool RunCase(uint32_t seed, Run* run, bool keep) {
    const Case c = Draw(seed);
    const Writer& w = *c.writer;
    snprintf(
        g_case, sizeof g_case,
        "seed %u: format %d bits %d flags 0x%X from %d x %d x %d order %u orientation %u palette %d storage %d%s%s",
        seed, w.format, c.bits, c.flags, c.picture.width, c.picture.height, c.picture.bits, c.picture.order,
        c.picture.orientation, int(c.picture.palette), c.storage, c.memory ? " memory" : "",
        c.append ? " appended" : "");
    TestBitmap plain;
    if (MakePicture(plain.get(), c.picture, seed) != 1) {
        printf("BAD the picture cannot be made: %s\n", g_case);
        return false;
    }
    TestBitmap stored;
    BitmapRecord* source = plain.get();
    if (c.storage) {
        const int32_t rc = WithStorage(plain.get(), c.storage, stored.get());
        if (rc != 1) {
            printf("BAD the storage kind cannot be made (%d): %s\n", rc, g_case);
            return false;
        }
        source = stored.get();
    }
    const int32_t bits = c.bits ? c.bits : DefaultSaveBits(plain.get(), w.format);
    // A memory save takes no flags: a reduction to 1 bit is dithered, other
    // reductions get an optimised palette.
    const uint32_t flags = !c.memory                               ? c.flags
                           : bits == 1 && plain->bitsPerPixel != 1 ? uint32_t(SFF_REQUANTISE)
                                                                   : uint32_t(SFF_OPTIMISED);
    const bool gray = IsGraySave(w.format, bits, flags) && w.lossy;
    const bool change = bits != plain->bitsPerPixel || ((flags & SFF_REQUANTISE) && bits <= 8);
    TestBitmap converted;
    BitmapRecord* model = plain.get();
    if (change && !gray) {
        if (Converted(plain.get(), w.format, flags, bits, converted.get()) != 1) {
            printf("BAD the model's depth change fails: %s\n", g_case);
            return false;
        }
        model = converted.get();
    }
    const std::string ext = w.kind == Kind::Tiff ? ".tif" : w.kind == Kind::Fax ? ".fax" : w.detail;
    const std::string file = run->folder + "case" + Num(seed) + ext;
    DeleteFileA(file.c_str());
    int32_t rc;
    std::vector<uint8_t> bytes;
    if (c.memory) {
        HGLOBAL block = nullptr;
        uint32_t length = 0;
        rc = SaveBitmapToMemory(&block, source, w.format, c.bits, 0, &length, nullptr);
        if (rc == 1 && block) {
            const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(block));
            if (p && length <= GlobalSize(block)) bytes.assign(p, p + length);
            GlobalUnlock(block);
        }
        if (block) {
            GlobalFree(block);
            KernelSeamCountFree(SEAM_GLOBAL);  // the caller's free is outside the kernel's counts
        }
        if (rc == 1 && bytes.empty()) {
            printf("BAD a memory save of 1 without bytes: %s\n", g_case);
            return false;
        }
        WriteBytes(file, bytes);
    } else {
        if (c.append) {
            TestBitmap first;
            MakePicture(first.get(), {17, 9, 1, 0, 1, Picture::WhiteBlack, true}, seed + 1);
            if (SaveFile(file.c_str(), first.get(), w.format == 85 ? 3 : w.format, 0, 0, 0, nullptr, nullptr,
                         nullptr) != 1) {
                printf("BAD the first page cannot be saved: %s\n", g_case);
                return false;
            }
        }
        rc = SaveFile(file.c_str(), source, w.format, c.bits, 0, c.flags | (c.append ? uint32_t(SFF_APPEND) : 0u),
                      nullptr, nullptr, nullptr);
    }
    if (rc != 1) {
        printf("BAD save answers %d: %s\n", rc, g_case);
        DeleteFileA(file.c_str());
        return false;
    }
    // Back in.
    LoadOptions options;
    InitLoadOptions(&options, 44);
    options.pageNumber = c.append ? 2 : 1;
    g_rawCode = w.format;
    g_rawWidth = model->orientation >= 5 && model->orientation <= 8 ? model->height : model->width;
    LoadInfoCallback previous = SetLoadInfoCallback(w.kind == Kind::Fax ? &DescribeRaw : nullptr, 0);
    TestBitmap loaded;
    rc = LoadBitmapFile(file.c_str(), loaded.get(), 164, 0, 4, &options, nullptr);  // BGR, deep gray kept
    SetLoadInfoCallback(previous, 0);
    if (rc != 1) {
        printf("BAD the saved file loads with %d: %s\n", rc, g_case);
        return false;
    }
    int32_t mw, mh, lw, lh;
    const std::vector<uint8_t> want = Rgb(model, gray, &mw, &mh);
    std::vector<uint8_t> got = Rgb(loaded.get(), false, &lw, &lh);
    if (w.kind == Kind::Fax && lw == mw && lh > mh) got.resize(want.size());  // a fax page may be padded
    if (lw != mw || (lh != mh && w.kind != Kind::Fax) || got.size() != want.size()) {
        printf("BAD loaded %d x %d x %d, the model is %d x %d: %s\n", lw, lh, loaded->bitsPerPixel, mw, mh, g_case);
        return false;
    }
    if (w.lossy) {
        const double q = Psnr(want, got);
        if (q < 28) {
            printf("BAD PSNR %.1f: %s\n", q, g_case);
            return false;
        }
    } else {
        // 5-bit fields widen to 8 bits a step apart from the model's scaling.
        const int slack = model->bitsPerPixel == 16 && model->colorOrder != CO_GRAY ? 1 : 0;
        size_t at = 0;
        while (at < got.size() && abs(int(got[at]) - int(want[at])) <= slack) ++at;
        if (at < got.size()) {
            printf("BAD pixel %d,%d is %02X%02X%02X (loaded at %d bits), the model %02X%02X%02X (%d bits): %s\n",
                   int(at / 3 % size_t(mw)), int(at / 3 / size_t(mw)), got[at / 3 * 3], got[at / 3 * 3 + 1],
                   got[at / 3 * 3 + 2], loaded->bitsPerPixel, want[at / 3 * 3], want[at / 3 * 3 + 1],
                   want[at / 3 * 3 + 2], model->bitsPerPixel, g_case);
            return false;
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
                              model->palette[0].rgbGreen == 255 && model->palette[0].rgbBlue == 255;
    const bool widenedFields = model->bitsPerPixel == 16 && model->colorOrder != CO_GRAY && w.format != 6;
    if (!keep || model->bitsPerPixel == 12 || turnedCoding || whiteToBlack || widenedFields) {
        DeleteFileA(file.c_str());
        return true;
    }
    // The sampled file and what the other readers must see in it.
    const bool turned = plain->orientation != 1 && plain->orientation != 4 && !FormatKeepsOrientation(w.format);
    const bool quarter = turned && plain->orientation >= 5;
    const bool storesDisplayed = w.kind != Kind::Tiff;
    const Rows rows = storesDisplayed || turned ? Rows::Displayed : Rows::Stored;
    Expected e = PixelsOf(model, rows, gray ? Samples::Gray : Samples::Colour, bits >= 48 && !w.lossy);
    if (e.kind == 1 && w.kind != Kind::Tiff) {  // 16-bit gray written as 8-bit levels: their high bytes
        std::vector<uint8_t> rgb;
        for (size_t k = 1; k < e.pixels.size(); k += 2) rgb.insert(rgb.end(), 3, e.pixels[k]);
        e.pixels = rgb, e.kind = 0;
    }
    const std::string expect = file + ".ref";
    WriteExpected(expect, e);
    const std::string psnr = w.lossy ? "28" : "0";
    if (w.kind == Kind::Tiff) {
        Manifest(*run, "type=tiff;file=" + Leaf(file) + ";expect=" + Leaf(expect) + ";page=" + Num(c.append) +
                           ";pages=" + Num(1 + c.append) + ";compression=" + w.detail +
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
        const bool magickOnly = c.append && w.format == 1 && bits == 8;
        Manifest(*run, "type=image;file=" + Leaf(file) + ";expect=" + Leaf(expect) + ";psnr=" + psnr +
                           (c.append ? ";page=1" : "") + (pillowOnly ? ";readers=pillow" : "") +
                           (magickOnly ? ";readers=magick" : ""));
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
