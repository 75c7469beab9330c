// Sequential line writes and reads of an A4 page at 300 dpi, for each
// storage kind, as a ratio to memcpy of the same bytes in the same run
// (1.00 = as fast as memcpy, higher is faster).
#include <stdio.h>
#include <string.h>

#include <vector>

#include "kernel/kernel.h"

namespace {
const int32_t kWidth = 2480, kHeight = 3508;
const int kRounds = 3;

double Now() {
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(freq.QuadPart);
}

// Best time of line-by-line memcpy into and out of a page-sized block.
void MemcpyBaseline(uint32_t bpl, double* write, double* read) {
    std::vector<uint8_t> page(static_cast<size_t>(bpl) * kHeight), line(bpl, 0x5A);
    *write = *read = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        double t0 = Now();
        for (int32_t y = 0; y < kHeight; ++y) memcpy(page.data() + static_cast<size_t>(y) * bpl, line.data(), bpl);
        double t1 = Now();
        for (int32_t y = 0; y < kHeight; ++y) memcpy(line.data(), page.data() + static_cast<size_t>(y) * bpl, bpl);
        double t2 = Now();
        if (t1 - t0 < *write) *write = t1 - t0;
        if (t2 - t1 < *read) *read = t2 - t1;
    }
}

bool Measure(BitmapRecord* r, double* write, double* read) {
    std::vector<uint8_t> line(r->bytesPerLine, 0x5A);
    const int32_t access = AccessBitmap(r);
    *write = *read = 1e30;
    bool ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
        double t0 = Now();
        for (int32_t y = 0; y < kHeight; ++y)
            ok &= PutBitmapRow(r, line.data(), y, r->bytesPerLine) == static_cast<int32_t>(r->bytesPerLine);
        double t1 = Now();
        for (int32_t y = 0; y < kHeight; ++y)
            ok &= GetBitmapRow(r, line.data(), y, r->bytesPerLine) == static_cast<int32_t>(r->bytesPerLine);
        double t2 = Now();
        if (t1 - t0 < *write) *write = t1 - t0;
        if (t2 - t1 < *read) *read = t2 - t1;
    }
    ReleaseBitmapAccess(r, access);
    return ok;
}

enum Kind { MAPPING, MOVABLE, CALLER, TEMPFILE };
const char* const kKindNames[] = {"plain mapping", "movable block", "caller memory", "temporary file"};

// Makes a bitmap of the kind; `owned` keeps caller memory alive.
bool Make(Kind kind, int32_t bits, BitmapRecord* r, std::vector<uint8_t>* owned) {
    memset(r, 0, sizeof(*r));
    switch (kind) {
        case MAPPING:
            return CreateBitmap(r, 164, BMT_CONVENTIONAL, kWidth, kHeight, bits, CO_BGR, nullptr, 4, nullptr, 0) == 1 &&
                   (r->flags & BF_MEMORY);
        case TEMPFILE:
            return CreateBitmap(r, 164, BMT_DISK, kWidth, kHeight, bits, CO_BGR, nullptr, 4, nullptr, 0) == 1;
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
}  // namespace

int main() {
    printf("Line access on %dx%d, ratio to memcpy of the same bytes (higher is faster)\n", kWidth, kHeight);
    printf("%-6s %-16s %10s %10s %12s %12s\n", "bits", "storage", "write", "read", "write MB/s", "read MB/s");
    for (int32_t bits : {1, 8, 24}) {
        BitmapRecord probe;
        InitBitmapHandle(&probe, 164, kWidth, kHeight, bits);
        double baseWrite, baseRead;
        MemcpyBaseline(probe.bytesPerLine, &baseWrite, &baseRead);
        const double mb = static_cast<double>(probe.dataSize) / (1024.0 * 1024.0);
        printf("%-6d %-16s %10.2f %10.2f %12.0f %12.0f\n", bits, "memcpy", 1.0, 1.0, mb / baseWrite, mb / baseRead);
        for (Kind kind : {MAPPING, MOVABLE, CALLER, TEMPFILE}) {
            BitmapRecord r;
            std::vector<uint8_t> owned;
            double w = 0, rd = 0;
            if (!Make(kind, bits, &r, &owned) || !Measure(&r, &w, &rd)) {
                printf("%-6d %-16s failed\n", bits, kKindNames[kind]);
            } else {
                printf("%-6d %-16s %10.2f %10.2f %12.0f %12.0f\n", bits, kKindNames[kind], baseWrite / w, baseRead / rd,
                       mb / w, mb / rd);
            }
            FreeBitmap(&r);
        }
    }
    return 0;
}
