// Kernel hooks for one test: the table as it was is kept and put back when
// the scope ends; the slots named are set, every other slot is empty.
//   KernelHookScope hooks({{3, &Words}, {4, &Spans}});
// ListedSpans answers, for every line of one bitmap, a given span list and
// word count, announcing a given number of words; other bitmaps are whole.
#pragma once

#include "kernel/kernel.h"

#include <initializer_list>
#include <string.h>
#include <utility>

struct KernelHookScope {
    void* saved[KERNEL_HOOK_COUNT];
    bool set = false;
    explicit KernelHookScope(std::initializer_list<std::pair<uint32_t, void*>> slots) {
        GetKernelHooks(saved);
        void* table[KERNEL_HOOK_COUNT] = {};
        for (const auto& s : slots)
            if (s.first < KERNEL_HOOK_COUNT) table[s.first] = s.second;
        set = SetKernelHooks(table) == 1;
    }
    ~KernelHookScope() { SetKernelHooks(saved); }
    KernelHookScope(const KernelHookScope&) = delete;
    KernelHookScope& operator=(const KernelHookScope&) = delete;
};

template <typename F>
void* HookSlot(F* f) {
    return reinterpret_cast<void*>(f);
}

struct ListedSpans {
    static inline BitmapRecord* target = nullptr;
    static inline uint32_t announced = 2, answered = 2;
    static inline int32_t list[8] = {};
    static inline int32_t wordsStatus = 1;
    // A list for the target, with the word count it answers and the one announced.
    static void Use(BitmapRecord* b, uint32_t announcedWords, uint32_t answeredWords, const int32_t (&words)[8]) {
        target = b;
        announced = announcedWords;
        answered = answeredWords;
        memcpy(list, words, sizeof list);
    }
    static void Reset() {
        target = nullptr;
        wordsStatus = 1;
    }
    static int32_t VORN_API Words(BitmapRecord* b, uint32_t* count) {
        *count = b == target ? announced : 2;
        return b == target ? wordsStatus : 1;
    }
    static int32_t VORN_API Spans(BitmapRecord* b, int32_t, int32_t* spans, uint32_t* count) {
        if (b != target) {
            spans[0] = 0, spans[1] = b->width, *count = 2;
            return 1;
        }
        // Words past the announced ones only where the kernel's list has
        // room to spare for them (two announced words leave room for four).
        for (uint32_t i = 0; i < answered && i < 8 && i < 2 * announced; ++i) spans[i] = list[i];
        *count = answered;
        return 1;
    }
};

// Span lists of a 13-pixel line that a careless region may answer, with the
// pixels that lie inside the words a caller may use (the announced ones, cut
// to the line).
struct HostileSpanCase {
    const char* what;
    uint32_t announced, answered;
    int32_t list[8];
    bool inside[13];
};
inline const HostileSpanCase kHostileSpanCases[] = {
    {"two words announced, four answered", 2, 4, {3, 5, 8, 11}, {0, 0, 0, 1, 1}},
    {"out of order", 4, 4, {8, 11, 3, 5}, {0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 1}},
    {"overlapping", 4, 4, {3, 9, 5, 11}, {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}},
    {"left of the line and past it", 4, 4, {-5, 4, 10, 100}, {1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1}},
};

// ListedSpans as the region's span hooks for one test, emptied at its end.
struct ListedSpansScope : KernelHookScope {
    ListedSpansScope() : KernelHookScope({{3, HookSlot(&ListedSpans::Words)}, {4, HookSlot(&ListedSpans::Spans)}}) {}
    ~ListedSpansScope() { ListedSpans::Reset(); }
};

// A region record of its own with the given bounds, hung on `bitmap` as a
// region-copy hook would: 1, or -1 without memory.
inline int32_t GiveRegion(BitmapRecord* bitmap, const RECT& bounds) {
    auto* region = static_cast<RegionRecord*>(GlobalAllocPtr(sizeof(RegionRecord), 1));
    if (!region) return VS_NO_MEMORY;
    region->bounds = bounds;
    bitmap->region = region;
    return 1;
}
