// A gray look-up table placed at the very end of its memory, with no readable
// byte after it: a read past its last entry faults.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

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
