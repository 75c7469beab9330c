// Small helpers shared by the kernel, colour and geometry sources: scoped
// scratch blocks and bitmap access, line-transfer results, status-callback
// pacing and packed pixel fields. Not part of the public API.
#pragma once

#include "kernel/kernel.h"

namespace vorn {

// Heap scratch block owned for a scope; p is null when the allocation failed.
struct HeapBlock {
    void* p;
    explicit HeapBlock(uint32_t size) : p(KernelAlloc(size ? size : 1)) {}
    ~HeapBlock() { KernelFree(p); }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    uint8_t* bytes() const { return (uint8_t*)p; }
};

// AccessBitmap for the life of the object, then ReleaseBitmapAccess.
class BitmapAccess {
public:
    explicit BitmapAccess(BitmapRecord* r) : r_(r), token_(AccessBitmap(r)) {}
    ~BitmapAccess() { ReleaseBitmapAccess(r_, token_); }
    BitmapAccess(const BitmapAccess&) = delete;
    BitmapAccess& operator=(const BitmapAccess&) = delete;

private:
    BitmapRecord* r_;
    int32_t token_;
};

// The result of a line transfer that should have moved `expected` bytes:
// 1, the transfer's own failure, or `shortCode` for a short transfer.
inline int32_t LineResult(int32_t moved, uint32_t expected, int32_t shortCode) {
    if (moved == (int32_t)expected) return VS_OK;
    return moved < 0 ? moved : shortCode;
}

// Progress from a start to an end value over n steps through the calling
// thread's status callback. The remainder of the span is carried so the last
// step lands on the end; a step reports only when the value moved.
struct StatusProgress {
    void* user;
    StatusCallback cb;
    int32_t value, end;
    uint32_t n, rem, acc = 0;
    int32_t step;
    StatusProgress(int32_t start, int32_t stop, uint32_t steps)
        : user(nullptr), cb(GetStatusCallback(&user)), value(start), end(stop), n(steps) {
        int32_t span = stop - start;
        step = n ? span / (int32_t)n : 0;
        rem = n ? (uint32_t)(span % (int32_t)n) : 0;
    }
    int32_t Start() { return cb ? cb(value, user) : VS_OK; }
    int32_t Step() {
        int32_t before = value;
        value += step;
        acc += rem;
        if (n && acc >= n) {
            acc -= n;
            ++value;
        }
        return (cb && value != before) ? cb(value, user) : VS_OK;
    }
    // For jobs without steps: report the end when it differs.
    int32_t Finish() { return (cb && n == 0 && end != value) ? cb(value = end, user) : VS_OK; }
};

// Bytes of a line of `pixels` pixels padded to a multiple of four, in 64 bits.
inline uint64_t AlignedRowBytes(uint64_t pixels, uint32_t bits) { return ((pixels * bits + 31) >> 3) & ~(uint64_t)3; }

// Field i of a line of `bits`-bit fields, most significant bit first. Reads
// the second byte only when the field straddles into it.
inline uint32_t ReadCode(const uint8_t* line, uint32_t i, uint32_t bits) {
    const uint32_t bit = i * bits;
    const uint8_t* p = line + (bit >> 3);
    const uint32_t pos = bit & 7;
    const uint32_t mask = (1u << bits) - 1;
    if (pos + bits <= 8) return (uint32_t(p[0]) >> (8 - pos - bits)) & mask;
    return ((uint32_t(p[0]) << 8 | p[1]) >> (16 - pos - bits)) & mask;
}

// Writes field i, touching only its own bits.
inline void WriteCode(uint8_t* line, uint32_t i, uint32_t bits, uint32_t v) {
    const uint32_t bit = i * bits;
    uint8_t* p = line + (bit >> 3);
    const uint32_t pos = bit & 7;
    const uint32_t mask = (1u << bits) - 1;
    if (pos + bits <= 8) {
        const uint32_t sh = 8 - pos - bits;
        p[0] = uint8_t((p[0] & ~(mask << sh)) | ((v & mask) << sh));
    } else {
        const uint32_t sh = 16 - pos - bits;
        uint32_t w = uint32_t(p[0]) << 8 | p[1];
        w = (w & ~(mask << sh)) | ((v & mask) << sh);
        p[0] = uint8_t(w >> 8);
        p[1] = uint8_t(w);
    }
}

// The kernel's 12-bit packing: pixel 2k in the low 12 bits of the word at
// byte 3k, pixel 2k + 1 in the high 12 bits of the word at byte 3k + 1.
inline uint32_t Read12(const uint8_t* line, uint32_t i) {
    const uint8_t* p = line + 3 * (i >> 1);
    if (i & 1) return (uint32_t(p[1]) >> 4) | (uint32_t(p[2]) << 4);
    return uint32_t(p[0]) | ((uint32_t(p[1]) & 0x0F) << 8);
}

inline void Write12(uint8_t* line, uint32_t i, uint32_t v) {
    uint8_t* p = line + 3 * (i >> 1);
    if (i & 1) {
        p[1] = uint8_t((p[1] & 0x0F) | ((v & 0x0F) << 4));
        p[2] = uint8_t(v >> 4);
    } else {
        p[0] = uint8_t(v);
        p[1] = uint8_t((p[1] & 0xF0) | ((v >> 8) & 0x0F));
    }
}

// Pixel x of a packed line whose fields lie within two bytes; 12 bits in the
// kernel's packing.
inline uint32_t ReadField(const uint8_t* line, uint32_t x, uint32_t bits) {
    return bits == 12 ? Read12(line, x) : ReadCode(line, x, bits);
}

inline void WriteField(uint8_t* line, uint32_t x, uint32_t bits, uint32_t v) {
    if (bits == 12)
        Write12(line, x, v);
    else
        WriteCode(line, x, bits, v);
}

}  // namespace vorn
