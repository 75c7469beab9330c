// Test-only stand-ins for kernel services that the kernel library does not
// provide yet; built only while they are missing there.
#include <initializer_list>
#include <stdlib.h>
#include <string.h>

#include "colour/kernel_pending.h"

namespace {
#ifdef VORN_STANDIN_NearestColorIndex
// Codes the order of the three channels: 4 when r is below b, plus 2 when g is below both or 1
// when g is above both. Ties add nothing, so any gray is class 0, while (10, 200, 50) gives 4 + 1
// = 5.
uint32_t orderClass(uint32_t r, uint32_t g, uint32_t b) {
    uint32_t c = r < b ? 4 : 0;
    const uint32_t hi = r > b ? r : b, lo = r < b ? r : b;
    if (g < lo) c |= 2;
    else if (g > hi) c |= 1;
    return c;
}
#endif
#ifdef VORN_STANDIN_GetFixedPalette
struct Fixed {
    RGBQUAD p[9][256];
    Fixed() {
        // Keeps entry 0 of the 1-bit palette black, and leaves zero the entries past each depth's
        // count and the fourth bytes, which set never writes.
        memset(p, 0, sizeof p);
        // Spreads level j of k over 0 to 255, rounded to nearest: j = 2 of k = 8 is 510 / 7 = 72
        // remainder 6, so 73. k must be at least 2, or the division is by zero.
        auto lvl = [](int j, int k) { return uint8_t(j * 255 / (k - 1) + ((j * 255 % (k - 1)) * 2 >= k - 1 ? 1 : 0)); };
        auto set = [](RGBQUAD& q, int r, int g, int b) { q.rgbRed = uint8_t(r), q.rgbGreen = uint8_t(g), q.rgbBlue = uint8_t(b); };
        set(p[1][1], 255, 255, 255);
        for (int i = 0; i < 4; ++i) set(p[2][i], 85 * i, 85 * i, 85 * i);
        static const int vga[16][3] = {{0,0,0},{128,0,0},{0,128,0},{128,128,0},{0,0,128},{128,0,128},{0,128,128},{128,128,128},{192,192,192},{255,0,0},{0,255,0},{255,255,0},{0,0,255},{255,0,255},{0,255,255},{255,255,255}};
        for (int i = 0; i < 16; ++i) set(p[4][i], vga[i][0], vga[i][1], vga[i][2]);
        static const int cb[9][3] = {{0,0,0},{0,0,0},{0,0,0},{1,1,1},{0,0,0},{2,2,1},{2,2,2},{2,3,2},{3,3,2}};
        for (int bits : {3, 5, 6, 7, 8}) {
            const int rb = cb[bits][0], gb = cb[bits][1], bb = cb[bits][2];
            // The index packs red in its top bits, then green, then blue. At 8 bits, 171 (binary
            // 101 010 11) has levels 5, 2 and 3, giving (182, 73, 255).
            for (int i = 0; i < (1 << bits); ++i)
                set(p[bits][i], lvl(i >> (gb + bb), 1 << rb), lvl((i >> bb) & ((1 << gb) - 1), 1 << gb), lvl(i & ((1 << bb) - 1), 1 << bb));
        }
    }
};
// Built on the first call and kept until the program ends, so pointers into it stay valid and are
// not the caller's to free.
const Fixed& fixed() { static Fixed f; return f; }
#endif
}  // namespace

extern "C" {
#ifdef VORN_STANDIN_KernelAlloc
// A zero size asks for one byte, because malloc(0) may return null and would look like a failure.
void* VORN_API KernelAlloc(uint32_t size) { return malloc(size ? size : 1); }
#endif
#ifdef VORN_STANDIN_KernelFree
void VORN_API KernelFree(void* block) { free(block); }
#endif
#ifdef VORN_STANDIN_KernelCalloc
void* VORN_API KernelCalloc(uint32_t count, uint32_t size) { return calloc(count ? count : 1, size ? size : 1); }
#endif
#ifdef VORN_STANDIN_GetFixedPalette
const RGBQUAD* VORN_API GetFixedPalette(int32_t bits) { return bits >= 1 && bits <= 8 ? fixed().p[bits] : nullptr; }
#endif

#ifdef VORN_STANDIN_NearestColorIndex
int32_t VORN_API NearestColorIndex(const RGBQUAD* t, uint32_t n, uint32_t r, uint32_t g, uint32_t b) {
    // Tested before the count, so a null table gives 0 even when n is 0.
    if (!t) return 0;
    if (n == 0) return -1;
    auto is = [&](uint32_t i, uint32_t v) { return t[i].rgbRed == v && t[i].rgbGreen == v && t[i].rgbBlue == v; };
    // Black prefers the first entry, then the last; white below tries them the other way round. A
    // match elsewhere is left to the scan.
    if (r == 0 && g == 0 && b == 0) { if (is(0, 0)) return 0; if (is(n - 1, 0)) return int32_t(n - 1); }
    if (r == 255 && g == 255 && b == 255) { if (is(n - 1, 255)) return int32_t(n - 1); if (is(0, 255)) return 0; }
    const uint32_t cls = orderClass(r, g, b);
    int32_t best = -1; uint32_t bestD = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n; ++i) {
        const int dr = int(t[i].rgbRed) - int(r), dg = int(t[i].rgbGreen) - int(g), db = int(t[i].rgbBlue) - int(b);
        const uint32_t d = uint32_t(dr * dr + dg * dg + db * db);
        // On equal distance a later entry wins only if its channel order matches the target's. For
        // (100, 100, 100), entry (110, 100, 100) replaces an earlier (100, 100, 110).
        if (d < bestD || (d == bestD && orderClass(t[i].rgbRed, t[i].rgbGreen, t[i].rgbBlue) == cls)) { best = int32_t(i); bestD = d; }
        if (bestD == 0) break;
    }
    return best;
}
#endif


#ifdef VORN_STANDIN_GetBitWindow
void VORN_API GetBitWindow(uint32_t bits, int32_t maxBits, int32_t low, int32_t high, int32_t* count, uint32_t* mask, int32_t* shift) {
    if (!mask || !shift) return;
    if (low < 0) low = 0;
    if (high < 0) high = int32_t(bits) - 1;
    int32_t n = high - low + 1;
    // Too wide a window keeps its top bits: bits 0 to 15 with maxBits 8 give mask 255 and shift 8.
    if (n > maxBits) n = maxBits;
    if (count) *count = n;
    *mask = (1u << n) - 1;
    *shift = high - n + 1;
}
#endif
}

#ifdef VORN_STANDIN_GetBitmapPaletteEntries
extern "C" uint32_t VORN_API GetBitmapPaletteEntries(const BitmapRecord* record, uint32_t first,
                                                     uint32_t count, RGBQUAD* out) {
    if (!record || !out || !record->palette || first >= record->colors) return 0;
    // Subtracting cannot wrap, since first is below colors here; first + count could.
    if (count > record->colors - first) count = record->colors - first;
    memcpy(out, record->palette + first, count * sizeof(RGBQUAD));
    return count;
}
#endif

#ifdef VORN_STANDIN_ResetBitWindow
extern "C" void VORN_API ResetBitWindow(BitmapRecord* r) {
    r->lowBit = r->savedLowBit = 0;
    r->highBit = r->savedHighBit = r->bitsPerPixel - 1;
}
#endif
#ifdef VORN_STANDIN_CopyBitmapAttributes
extern "C" int32_t VORN_API CopyBitmapAttributes(BitmapRecord* d, const BitmapRecord* s) {
    if (!d || !s) return -13;
    d->attrWord1 = s->attrWord1, d->attrWord2 = s->attrWord2, d->attrWord3 = s->attrWord3;
    d->attrWord4 = s->attrWord4;
    return 1;
}
#endif
