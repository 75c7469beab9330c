// Streaming row resizer: nearest neighbour for readers and writers that see
// an image one line at a time. Each source line handed in is scaled in place
// to the destination width and answered with the number of destination lines
// it stands for; consecutive lines, in either order, step the count
// incrementally.
#include "resize_internal.h"

using namespace vorn::geometry;

namespace {

bool SameSize(const RowResizeContext* c) {
    return c->sourceWidth == c->destinationWidth && c->sourceHeight == c->destinationHeight;
}

// Destination lines that source line i stands for: floor((i + 1) D / H) -
// floor(i D / H). Going forward the accumulator holds (i yr) mod H before
// line i; going backward it holds ((i + 1) yr) mod H before line i, so that
// both directions count every line alike.
int32_t StepLines(RowResizeContext* c, int32_t i) {
    const int64_t H = c->sourceHeight, yr = c->yRemainder;
    int64_t a = c->yAccumulator;
    int32_t n = c->yQuotient;
    if (i == c->lastLine - 1) {
        if (!c->backward) {
            a = (yr * (int64_t(i) + 1)) % H;
            c->backward = 1;
        }
        a -= yr;
        if (a < 0) {
            ++n;
            a += H;
        }
    } else {
        if (i != c->lastLine + 1 || c->backward) {
            a = (yr * i) % H;
            c->backward = 0;
        }
        a += yr;
        if (a >= H) {
            ++n;
            a -= H;
        }
    }
    c->yAccumulator = int32_t(a);
    c->lastLine = i;
    return n;
}

uint32_t LineBytes(int32_t bits, int32_t width) { return uint32_t((int64_t(bits) * width + 7) / 8); }

bool WholeBytes(int32_t bits) { return bits >= 8 && bits != 12; }

int32_t NextRow(uint8_t* line, int32_t i, int32_t bits, bool window, int32_t first, int32_t count, uint32_t* width,
                uint32_t* repeat, RowResizeContext* c) {
    if (!line || !width || !repeat || !c) return VS_INVALID_PARAM;
    if (i < 0 || i >= c->sourceHeight) return VS_INVALID_PARAM;
    if (window && (first < 0 || first >= c->destinationWidth || count < 0)) return VS_INVALID_PARAM;
    if (SameSize(c)) {
        *repeat = 1;
        *width = uint32_t(c->destinationWidth);
        return 1;
    }
    const int32_t n = StepLines(c, i);
    *width = uint32_t(c->destinationWidth);
    *repeat = uint32_t(n);
    if (n == 0) return 0;
    const int32_t sw = c->sourceWidth, dw = c->destinationWidth;
    if (sw == dw || !IsStretchDepth(bits)) return n;
    const uint32_t bytes = LineBytes(bits, sw);
    const uint32_t q = uint32_t(c->xQuotient), r = uint32_t(c->xRemainder), D = uint32_t(dw);
    if (dw < sw && WholeBytes(bits)) {
        StretchRowNearest(bits, bytes, 0, q, 0, r, line, line, D, int32_t(D), 0);
    } else if (window) {
        const uint32_t wanted = uint32_t(count) < D - uint32_t(first) ? uint32_t(count) : D - uint32_t(first);
        ScaleRowWindowNearest(bits, bytes, 0, q, 0, r, uint32_t(first), wanted, line, line, D, int32_t(D), dw > sw);
    } else {
        ScaleRowNearest(bits, bytes, 0, q, 0, r, line, line, D, int32_t(D), dw > sw);
    }
    return n;
}

}  // namespace

extern "C" {

int32_t VORN_API StartRowResize(int32_t sourceWidth, int32_t sourceHeight, int32_t destinationWidth,
                                int32_t destinationHeight, RowResizeContext** context) {
    if (!context || sourceWidth <= 0 || sourceHeight <= 0) return VS_INVALID_PARAM;
    if (CompleteAspectSize(&destinationWidth, &destinationHeight, sourceWidth, sourceHeight) != VS_OK)
        return VS_INVALID_PARAM;
    auto* c = static_cast<RowResizeContext*>(KernelAlloc(sizeof(RowResizeContext)));
    if (!c) return VS_NO_MEMORY;
    c->lastLine = -1;
    c->backward = 0;
    c->sourceWidth = sourceWidth;
    c->sourceHeight = sourceHeight;
    c->destinationWidth = destinationWidth;
    c->destinationHeight = destinationHeight;
    c->xQuotient = sourceWidth / destinationWidth;
    c->xRemainder = sourceWidth % destinationWidth;
    c->yQuotient = destinationHeight / sourceHeight;
    c->yRemainder = destinationHeight % sourceHeight;
    c->yAccumulator = 0;
    *context = c;
    return VS_OK;
}

int32_t VORN_API ResizeNextRow(uint8_t* line, int32_t sourceLine, int32_t bits, uint32_t* destinationWidth,
                               uint32_t* repeat, RowResizeContext* context) {
    return NextRow(line, sourceLine, bits, false, 0, 0, destinationWidth, repeat, context);
}

int32_t VORN_API ResizeNextRowWindow(uint8_t* line, int32_t sourceLine, int32_t bits, int32_t firstPixel,
                                     int32_t pixelCount, uint32_t* destinationWidth, uint32_t* repeat,
                                     RowResizeContext* context) {
    return NextRow(line, sourceLine, bits, true, firstPixel, pixelCount, destinationWidth, repeat, context);
}

int32_t VORN_API EndRowResize(RowResizeContext* context) {
    if (!context) return VS_INVALID_PARAM;
    KernelFree(context);
    return VS_OK;
}

}  // extern "C"
