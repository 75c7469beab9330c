// A gray look-up table placed at the very end of its memory, with no readable
// byte after it: a read past its last entry faults; and the one-line 16-bit
// gray bitmap of given samples that the tests of its readers hand it to.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "kernel/kernel.h"

struct FencedTable {
    explicit FencedTable(uint32_t entries) : count(entries) {
        base = static_cast<uint8_t*>(VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_NOACCESS));
        EXPECT_TRUE(base && VirtualAlloc(base, 1 << 18, MEM_COMMIT, PAGE_READWRITE));
        table = reinterpret_cast<RGBQUAD*>(base + (1 << 18) - 4 * entries);
    }
    ~FencedTable() { VirtualFree(base, 0, MEM_RELEASE); }
    FencedTable(const FencedTable&) = delete;
    FencedTable& operator=(const FencedTable&) = delete;
    // Hands the table to a gray bitmap (freeing the bitmap finds no global
    // block there and leaves the table).
    void attach(BitmapRecord& r) const {
        r.lut = table;
        r.lutEntries = count;
        r.flags |= BF_LUT_ACTIVE;
    }
    uint32_t count;
    uint8_t* base = nullptr;
    RGBQUAD* table = nullptr;
};

// `record` made a one-line 16-bit gray bitmap of `samples`, with `table`.
inline void MakeGray16Line(BitmapRecord* record, const std::vector<uint32_t>& samples, const FencedTable& table) {
    const int32_t n = int32_t(samples.size());
    ASSERT_EQ(CreateBitmap(record, 164, BMT_CONVENTIONAL, n, 1, 16, CO_GRAY, nullptr, 4, nullptr, 0), 1);
    std::vector<uint8_t> line(record->bytesPerLine);
    for (int32_t x = 0; x < n; ++x) line[2 * x] = uint8_t(samples[x]), line[2 * x + 1] = uint8_t(samples[x] >> 8);
    ASSERT_EQ(PutBitmapRow(record, line.data(), 0, record->bytesPerLine), int32_t(record->bytesPerLine));
    table.attach(*record);
}
