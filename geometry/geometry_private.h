// Internals shared by the geometry sources: the rotation's row sampling, the
// half turn that can undo itself and the paint of a whole bitmap. Not part of
// the public API.
#pragma once

#include "kernel/kernel.h"
#include "kernel/owners.h"

#include <stdint.h>

// Fill (colour given) or clear (null) of every line of a bitmap.
int32_t PaintBitmap(BitmapRecord* bitmap, const KernelColor* colour);

// Half turn of the stored lines; with `undo` a failure or a stop puts every
// line back before the result is returned.
int32_t HalfTurnLines(BitmapRecord* bitmap, int32_t start, int32_t end, bool undo);
// The pixels of the bitmap turned a quarter as Rotate90 turns them, into
// `turned`, a new record made like it; the bitmap and its overlays stay as
// they are, and on failure nothing is left made.
int32_t TurnedQuarter(BitmapRecord* turned, BitmapRecord* bitmap, int32_t d, int32_t start, int32_t end);

// Run-length lines: the flip and the mirror of every stored line, and the
// half turn (with `undo`, a failure puts every line back).
int32_t FlipRunLengthLines(BitmapRecord* bitmap);
int32_t ReverseRunLengthLines(BitmapRecord* bitmap);
int32_t HalfTurnRunLength(BitmapRecord* bitmap, int32_t start, int32_t end, bool undo);

namespace vorn {

// Codes whose stored pixel order runs right to left on display: a shear,
// which shifts in stored pixel order, leans the other way on them.
inline bool MirrorsShear(uint32_t code) { return code == 2 || code == 3; }

// Codes under which stored lines run against the displayed sense: a quarter
// turn of the displayed image turns the stored one the other way.
inline bool InvertsTurn(uint32_t code) { return code == 2 || code == 4 || code == 5 || code == 7; }

// Stored lines of a rotation's source: plain memory directly, other storage
// through a cache of lines read with line access.
class SourceLines {
public:
    explicit SourceLines(BitmapRecord* source);
    SourceLines(const SourceLines&) = delete;
    SourceLines& operator=(const SourceLines&) = delete;
    // 1, -1 when the cache could not be had, or the first failed line read.
    int32_t Status() const { return status_; }
    const uint8_t* Line(int32_t y) { return base_ ? base_ + (size_t)y * stride_ : Cached(y); }
    const uint8_t* Base() const { return base_; }
    uint32_t Stride() const { return stride_; }

private:
    const uint8_t* Cached(int32_t y);
    BitmapRecord* source_;
    const uint8_t* base_ = nullptr;
    uint32_t stride_ = 0;
    HeapBlock cache_;  // slots of one line each
    HeapBlock tags_;   // the line each slot holds, or -1
    uint32_t slots_ = 0;
    int32_t status_ = VS_OK;
};

// Source position of a destination pixel: whole pixel and fraction in
// 1/16384 from that pixel's centre, per axis.
struct RotatePosition {
    int32_t xi, xf, yi, yf;
};

// One fraction step with the single normalisation of the rotation.
inline void StepFraction(int32_t& whole, int32_t& fraction, int32_t by) {
    fraction += by;
    if (fraction > 8192) {
        ++whole;
        fraction -= 16384;
    } else if (fraction < -8191) {
        --whole;
        fraction += 16384;
    }
}

// Samples `count` pixels of one destination row from `at`, stepping (c, s)
// per pixel: nearest, or with RF_BILINEAR / RF_CUBIC from 8 bits on. `fill`
// is one pixel of the source's format; `row` gets the pixels in that format.
void SampleRotatedRow(SourceLines& lines, const BitmapRecord* source, uint8_t* row, uint32_t count, RotatePosition at,
                      int32_t c, int32_t s, const uint8_t* fill, uint32_t flags);

}  // namespace vorn
