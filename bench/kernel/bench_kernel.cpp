// Sequential line writes and reads of an A4 page at 300 dpi, for each
// storage kind, as a ratio to memcpy of the same bytes in the same run
// (1.00 = as fast as memcpy, higher is faster); then the run-length size of
// a 1-bit document page beside its Group 4 size; then deleting and
// destroying a long bitmap list beside the time its appends took.
//
// The page is a document page: lines of glyph-like marks on white, the same
// at every depth (gray and colour pages carry the marks in a colour band).
// With an argument, the 1-bit page is also written there as a PBM file, for
// a Group 4 size from libtiff's tools (bench/kernel/run.sh).
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include "kernel/kernel.h"
#include "bench/support/clock.h"

namespace {
const int32_t kWidth = 2480, kHeight = 3508;
const int kRounds = 3;

// Whether pixel (x, y) of the document page is ink: lines of words of
// 5 x 7 glyphs drawn 4 pixels to a dot, inside margins.
bool Ink(int32_t x, int32_t y) {
    const int32_t left = 240, top = 300, lineHeight = 56, pitch = 24;
    if (x < left || x >= kWidth - left || y < top || y >= kHeight - top) return false;
    const int32_t row = (y - top) / lineHeight, dy = (y - top) % lineHeight;
    if (dy >= 28) return false;
    const int32_t column = (x - left) / pitch, dx = (x - left) % pitch;
    if (dx >= 20) return false;
    uint32_t s = static_cast<uint32_t>(row) * 7919u + static_cast<uint32_t>(column) * 104729u;
    s = s * 2654435761u;
    // Spaces between words of 3 to 9 glyphs.
    if (((s >> 8) % 7) == 0) return false;
    const uint32_t glyph = (s >> 3) * 2246822519u;
    const int32_t gx = dx / 4, gy = dy / 4;
    return ((glyph >> (gy * 5 + gx)) & 1) != 0;
}

// The page's lines at a depth, each bytes per line long.
std::vector<uint8_t> Page(int32_t bits, uint32_t bpl) {
    std::vector<uint8_t> page(static_cast<size_t>(bpl) * kHeight, 0);
    for (int32_t y = 0; y < kHeight; ++y) {
        uint8_t* line = page.data() + static_cast<size_t>(y) * bpl;
        for (int32_t x = 0; x < kWidth; ++x) {
            const bool ink = Ink(x, y);
            if (bits == 1) {
                if (ink) line[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            } else if (bits == 8) {
                line[x] = ink ? 0 : 255;
            } else {
                const bool band = y > 1000 && y < 1400;
                line[3 * x] = ink ? 0 : 255;
                line[3 * x + 1] = ink ? 0 : band ? 200 : 255;
                line[3 * x + 2] = ink ? (band ? 120 : 0) : 255;
            }
        }
    }
    return page;
}

// Best time of line-by-line memcpy into and out of a page-sized block.
void MemcpyBaseline(const std::vector<uint8_t>& page, uint32_t bpl, double* write, double* read) {
    std::vector<uint8_t> block(page.size()), line(bpl);
    *write = *read = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        double t0 = Now();
        for (int32_t y = 0; y < kHeight; ++y)
            memcpy(block.data() + static_cast<size_t>(y) * bpl, page.data() + static_cast<size_t>(y) * bpl, bpl);
        double t1 = Now();
        for (int32_t y = 0; y < kHeight; ++y) memcpy(line.data(), block.data() + static_cast<size_t>(y) * bpl, bpl);
        double t2 = Now();
        if (t1 - t0 < *write) *write = t1 - t0;
        if (t2 - t1 < *read) *read = t2 - t1;
    }
}

bool Measure(BitmapRecord* r, const std::vector<uint8_t>& page, double* write, double* read) {
    const uint32_t bpl = r->bytesPerLine;
    std::vector<uint8_t> line(bpl);
    const int32_t access = AccessBitmap(r);
    *write = *read = 1e30;
    bool ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
        double t0 = Now();
        for (int32_t y = 0; y < kHeight; ++y)
            ok &= PutBitmapRow(r, page.data() + static_cast<size_t>(y) * bpl, y, bpl) == static_cast<int32_t>(bpl);
        double t1 = Now();
        for (int32_t y = 0; y < kHeight; ++y) ok &= GetBitmapRow(r, line.data(), y, bpl) == static_cast<int32_t>(bpl);
        double t2 = Now();
        ok &= memcmp(line.data(), page.data() + static_cast<size_t>(kHeight - 1) * bpl, bpl) == 0;
        if (t1 - t0 < *write) *write = t1 - t0;
        if (t2 - t1 < *read) *read = t2 - t1;
    }
    ReleaseBitmapAccess(r, access);
    return ok;
}

enum Kind { MAPPING, MOVABLE, CALLER, TEMPFILE, MEMORY_TILES, DISK_TILES, UNMAPPED_TILES, RUN_LENGTH, STRIPS };
const char* const kKindNames[] = {"plain mapping", "movable block",  "caller memory", "temporary file", "memory tiles",
                                  "disk tiles",    "unmapped tiles", "run-length",    "strips"};

// Reserves every free stretch of the address space of 1 MB (a tile) or more
// while it lives: disk tiles then cannot be mapped and go through their files,
// as beside a page that holds the address space.
struct AddressSpaceFull {
    std::vector<void*> blocks;
    AddressSpaceFull() {
        for (SIZE_T size = SIZE_T(1) << 30; size >= (SIZE_T(1) << 20); size /= 2)
            while (void* p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)) blocks.push_back(p);
    }
    ~AddressSpaceFull() {
        for (void* p : blocks) VirtualFree(p, 0, MEM_RELEASE);
    }
};

// The thread's memory settings for a kind: tiles of 1 MB past a ceiling of
// 0, all in memory, or all on disk seen through one view.
struct Settings {
    int32_t reserve, ceiling, tile, tiles, view;
    explicit Settings(Kind kind) {
        GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
        if (kind == MEMORY_TILES || kind == DISK_TILES || kind == UNMAPPED_TILES)
            SetMemoryThresholds(0, 0, 1 << 20, kind == MEMORY_TILES ? -100 : 0, 1, 31);
    }
    ~Settings() { SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31); }
};

bool Serves(Kind kind, int32_t bits) {
    if (kind == RUN_LENGTH) return bits == 1;
    if (kind == STRIPS) return bits == 1 || bits == 24;
    return true;
}

// Makes a bitmap of the kind; `owned` keeps caller memory alive.
bool Make(Kind kind, int32_t bits, BitmapRecord* r, std::vector<uint8_t>* owned) {
    memset(r, 0, sizeof(*r));
    auto create = [&](uint32_t type) {
        return CreateBitmap(r, 164, type, kWidth, kHeight, bits, CO_BGR, nullptr, 4, nullptr, 0) == 1;
    };
    switch (kind) {
        case MAPPING: return create(BMT_CONVENTIONAL) && !(r->flags & BF_TILES) && (r->flags & BF_MEMORY);
        case TEMPFILE: return create(BMT_DISK);
        case MEMORY_TILES:
        case DISK_TILES:
        case UNMAPPED_TILES: return create(BMT_CONVENTIONAL) && (r->flags & BF_TILES);
        case RUN_LENGTH: return create(BMT_COMPRESSED) && (r->flags & BF_RUNLENGTH);
        case STRIPS: return create(BMT_SUPER_COMPRESSED) && (r->flags & BF_STRIPS);
        case CALLER: {
            if (InitBitmapHandle(r, 164, kWidth, kHeight, bits) != 1) return false;
            owned->assign(r->dataSize, 0);
            FreeBitmap(r);
            return CreateBitmap(r, 164, BMT_USER, kWidth, kHeight, bits, CO_BGR, nullptr, 4, owned->data(),
                                static_cast<uint32_t>(owned->size())) == 1;
        }
        case MOVABLE: {
            // As a device-independent bitmap arrives: a movable block behind a header.
            if (InitBitmapHandle(r, 164, kWidth, kHeight, bits) != 1) return false;
            HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 40 + r->dataSize);
            if (!h) return false;
            r->storageHandle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
            r->dataOffset = 40;
            r->flags = BF_ALLOCATED | BF_MEMORY | BF_GLOBAL_BLOCK;
            return true;
        }
    }
    return false;
}

// The 1-bit page's run-length size (the stored runs and the heap) beside its
// Group 4 size from the FAX module, which codes the page as one strip.
void Sizes(const std::vector<uint8_t>& page, const char* pbm) {
    BitmapRecord r;
    if (CreateBitmap(&r, 164, BMT_COMPRESSED, kWidth, kHeight, 1, 0, nullptr, 1, nullptr, 0) != 1) return;
    for (int32_t y = 0; y < kHeight; ++y)
        PutBitmapRow(&r, page.data() + static_cast<size_t>(y) * r.bytesPerLine, y, r.bytesPerLine);
    CompactCompressedStorage(&r);
    const uint32_t heap = r.dataSize;
    RecomputeDataSize(&r);
    const uint32_t runs = r.dataSize;
    FreeBitmap(&r);
    printf("\n1-bit page (%u bytes packed): run-length runs %u bytes, heap %u bytes\n",
           static_cast<uint32_t>(page.size()), runs, heap);
    typedef int32_t(__stdcall * SaveBuffer)(const uint8_t*, const BITMAPINFOHEADER*, uint8_t*, uint32_t*, int32_t,
                                            uint32_t, int32_t, uint32_t, uint32_t);
    HMODULE fax = LoadLibraryA("DADIZ14U.DLL");
    auto save =
        fax ? reinterpret_cast<SaveBuffer>(reinterpret_cast<void*>(GetProcAddress(fax, "fltSaveBuffer"))) : nullptr;
    if (save) {
        BITMAPINFOHEADER h = {};
        h.biSize = 40;
        h.biWidth = kWidth;
        h.biHeight = -kHeight;
        h.biPlanes = 1;
        h.biBitCount = 1;
        std::vector<uint8_t> out(page.size() * 2);
        uint32_t bytes = static_cast<uint32_t>(out.size());
        if (save(page.data(), &h, out.data(), &bytes, 0, 0, 68, 0, 0) == 1)
            printf("Group 4 (FAX module, one strip): %u bytes; run-length runs / Group 4 = %.2f\n", bytes,
                   static_cast<double>(runs) / bytes);
    }
    if (pbm) {
        FILE* f = fopen(pbm, "wb");
        if (!f) return;
        fprintf(f, "P4\n%d %d\n", kWidth, kHeight);
        const uint32_t bpl = static_cast<uint32_t>((kWidth + 31) / 32 * 4), row = (kWidth + 7) / 8;
        for (int32_t y = 0; y < kHeight; ++y) fwrite(page.data() + static_cast<size_t>(y) * bpl, 1, row, f);
        fclose(f);
    }
}
// A bitmap list of many items naming few pages (as a scan that repeats
// pages would build): the time to delete half of it from the front and to
// destroy the rest, beside the time its appends took.
void Lists() {
    const uint32_t kPages = 2000, kTimes = 100;
    std::vector<BitmapRecord> pages(kPages);
    for (BitmapRecord& p : pages)
        if (CreateBitmap(&p, 164, BMT_CONVENTIONAL, 8, 2, 8, 0, nullptr, 4, nullptr, 0) != 1) return;
    BitmapList list = nullptr;
    if (CreateBitmapList(&list) != 1) return;
    double t0 = Now();
    for (uint32_t i = 0; i < kPages * kTimes; ++i) InsertBitmapListItem(list, UINT32_MAX, &pages[i % kPages]);
    const double appends = Now() - t0;
    t0 = Now();
    DeleteBitmapListItems(list, 0, kPages * kTimes / 2);
    const double deletion = Now() - t0;
    t0 = Now();
    DestroyBitmapList(list);
    const double destroy = Now() - t0;
    printf(
        "\nbitmap list of %u items naming %u pages: appends %.0f ms, deleting the first half %.0f ms (%.2fx the "
        "appends), destroying the rest %.0f ms (%.2fx)\n",
        kPages * kTimes, kPages, appends * 1e3, deletion * 1e3, deletion / appends, destroy * 1e3, destroy / appends);
}
}  // namespace

int main(int argc, char** argv) {
    printf("Line access on %dx%d, ratio to memcpy of the same bytes (higher is faster)\n", kWidth, kHeight);
    printf("%-6s %-16s %10s %10s %12s %12s %12s\n", "bits", "storage", "write", "read", "write MB/s", "read MB/s",
           "data bytes");
    std::vector<uint8_t> onePage;
    for (int32_t bits : {1, 8, 24}) {
        BitmapRecord probe;
        InitBitmapHandle(&probe, 164, kWidth, kHeight, bits);
        const std::vector<uint8_t> page = Page(bits, probe.bytesPerLine);
        if (bits == 1) onePage = page;
        double baseWrite, baseRead;
        MemcpyBaseline(page, probe.bytesPerLine, &baseWrite, &baseRead);
        const double mb = static_cast<double>(probe.dataSize) / (1024.0 * 1024.0);
        printf("%-6d %-16s %10.2f %10.2f %12.0f %12.0f %12u\n", bits, "memcpy", 1.0, 1.0, mb / baseWrite, mb / baseRead,
               probe.dataSize);
        for (Kind kind :
             {MAPPING, MOVABLE, CALLER, TEMPFILE, MEMORY_TILES, DISK_TILES, UNMAPPED_TILES, RUN_LENGTH, STRIPS}) {
            if (!Serves(kind, bits)) continue;
            Settings settings(kind);
            BitmapRecord r;
            std::vector<uint8_t> owned;
            double w = 0, rd = 0;
            bool made = Make(kind, bits, &r, &owned), measured = false;
            if (made) {
                std::unique_ptr<AddressSpaceFull> full(kind == UNMAPPED_TILES ? new AddressSpaceFull : nullptr);
                measured = Measure(&r, page, &w, &rd);
            }
            if (!made || !measured) {
                printf("%-6d %-16s failed\n", bits, kKindNames[kind]);
            } else {
                printf("%-6d %-16s %10.2f %10.2f %12.0f %12.0f %12u\n", bits, kKindNames[kind], baseWrite / w,
                       baseRead / rd, mb / w, mb / rd, r.dataSize);
            }
            FreeBitmap(&r);
        }
    }
    Sizes(onePage, argc > 1 ? argv[1] : nullptr);
    Lists();
    return 0;
}
