// Small GIF and PNG files that claim large pages and end at once: the load
// ends with the file's status and the memory it touched stays far below the
// claim, interlaced or not (the whole frame an interlaced file needs is only
// touched as its rows are decoded).
#include "load_support.h"

#include <gtest/gtest.h>

#include <psapi.h>

#include <atomic>

using namespace vorn::fileio;
using namespace vorn::fileio::test;

namespace {

void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// A PNG of width x height 8-bit gray whose image data end after one row's
// start: a zlib stream cut inside its first stored block.
std::vector<uint8_t> ShortPng(uint32_t width, uint32_t height, bool interlaced) {
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
    auto chunk = [&b](const char* name, const std::vector<uint8_t>& data) {
        Put32(b, uint32_t(data.size()));
        const size_t start = b.size();
        b.insert(b.end(), name, name + 4);
        b.insert(b.end(), data.begin(), data.end());
        Put32(b, Crc32(b.data() + start, b.size() - start));
    };
    std::vector<uint8_t> ihdr;
    Put32(ihdr, width);
    Put32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, uint8_t(interlaced ? 1 : 0)});
    chunk("IHDR", ihdr);
    chunk("IDAT", {0x78, 0x01, 0x00, 0x00, 0x01, 0xFF, 0xFE, 0x00, 0x00, 0x00});
    chunk("IEND", {});
    return b;
}

// A GIF89a with one frame of width x height 8-bit indices whose LZW data end
// (clear, three indices, end code) long before its last pixel.
std::vector<uint8_t> ShortGif(uint16_t width, uint16_t height, bool interlaced) {
    std::vector<uint8_t> b = {'G', 'I', 'F', '8', '9', 'a', 100, 0, 100, 0, 0xF7, 0, 0};
    for (int i = 0; i < 256; ++i) b.insert(b.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
    b.insert(b.end(), {0x2C, 0, 0, 0, 0, uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8),
                       uint8_t(interlaced ? 0x40 : 0)});
    // Codes of 9 bits, LSB first: 256 (clear), 1, 2, 3, 257 (end).
    const uint16_t codes[] = {256, 1, 2, 3, 257};
    std::vector<uint8_t> packed;
    uint32_t acc = 0, bits = 0;
    for (uint16_t c : codes) {
        acc |= uint32_t(c) << bits;
        for (bits += 9; bits >= 8; bits -= 8, acc >>= 8) packed.push_back(uint8_t(acc));
    }
    if (bits) packed.push_back(uint8_t(acc));
    b.push_back(8);
    b.push_back(uint8_t(packed.size()));
    b.insert(b.end(), packed.begin(), packed.end());
    b.insert(b.end(), {0x00, 0x3B});
    return b;
}

// The most the process's working set grows above its size at the start,
// sampled every millisecond from a thread of its own.
class WorkingSetWatch {
public:
    WorkingSetWatch() : start_(Current()) { thread_ = CreateThread(nullptr, 0, &Run, this, 0, nullptr); }
    ~WorkingSetWatch() { Stop(); }
    // Megabytes above the start.
    uint32_t Stop() {
        if (thread_) {
            stop_ = true;
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
            thread_ = nullptr;
            Sample();
        }
        return uint32_t(most_ > start_ ? (most_ - start_) >> 20 : 0);
    }

private:
    static size_t Current() {
        PROCESS_MEMORY_COUNTERS m{};
        GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof m);
        return m.WorkingSetSize;
    }
    void Sample() {
        const size_t now = Current();
        if (now > most_) most_ = now;
    }
    static DWORD WINAPI Run(void* self) {
        auto* w = static_cast<WorkingSetWatch*>(self);
        while (!w->stop_) {
            w->Sample();
            Sleep(1);
        }
        return 0;
    }
    size_t start_, most_ = 0;
    std::atomic<bool> stop_{false};
    HANDLE thread_ = nullptr;
};

TEST(ClaimedPages, ShortFilesClaimingLargePagesTouchLittleMemory) {
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"PNG 20000 x 20000 gray", ShortPng(20000, 20000, false)},
        {"PNG 20000 x 20000 gray, Adam7", ShortPng(20000, 20000, true)},
        {"GIF 65535 x 6000", ShortGif(65535, 6000, false)},
        {"GIF 65535 x 6000, interlaced", ShortGif(65535, 6000, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryFiles files(c.bytes);
        TestBitmap b;
        WorkingSetWatch watch;
        EXPECT_EQ(LoadBitmapFile("DUMMY", b.get(), 164, 0, 1, nullptr, nullptr), -9);
        // The layer touches at most 64 MB of a new page's storage ahead of its rows.
        EXPECT_LT(watch.Stop(), 100u);
        EXPECT_FALSE(b->flags & BF_ALLOCATED);
        EXPECT_EQ(files.stillOpen(), 0u);
    }
}

}  // namespace
