// Row conversion from 12-bit gray and from 16-bit gray or 5-5-5 colour sources.
#include "nearest_search.h"
#include "pixels.h"

namespace vorn {
namespace colour {
namespace {

// Most bits a destination takes from a gray sample when there is no lookup table.
uint32_t sampleCap(uint32_t d, bool grayDest) {
    // Deep destinations can hold more than 8 bits of a sample. The rest, 5-5-5 colour included,
    // are written from an 8-bit level.
    if (d == 12) return 12;
    if ((d == 16 && grayDest) || d == 48 || d == 64) return 16;
    return 8;
}

// A windowed sample as an 8-bit level: windows narrower than 8 bits are
// stretched to the full range, as the 8-bit gray destination does.
inline uint32_t level8(uint32_t s, uint32_t mask) { return mask < 255 ? s * 255 / mask : s; }

// Writes one pixel of a colour destination from 8-bit channels.
struct ColourWriter {
    uint8_t* buf;
    uint32_t d, order;
    void operator()(uint32_t i, uint32_t r, uint32_t g, uint32_t b, uint32_t x8) const {
        // Any order other than CO_RGB puts blue first. Green is in the middle either way.
        const uint32_t c0 = order == CO_RGB ? r : b, c2 = order == CO_RGB ? b : r;
        switch (d) {
            case 24: {
                uint8_t* p = buf + 3 * i;
                p[0] = uint8_t(c0), p[1] = uint8_t(g), p[2] = uint8_t(c2);
                break;
            }
            case 32: {
                uint8_t* p = buf + 4 * i;
                p[0] = uint8_t(c0), p[1] = uint8_t(g), p[2] = uint8_t(c2), p[3] = uint8_t(x8);
                break;
            }
            case 48: {
                uint8_t* p = buf + 6 * i;
                // Multiplying by 257 repeats the byte in both halves, so 0xAB becomes 0xABAB and
                // 255 reaches the full 65535.
                store16(p, c0 * 257), store16(p + 2, g * 257), store16(p + 4, c2 * 257);
                break;
            }
            default: {
                uint8_t* p = buf + 8 * i;
                store16(p, c0 * 257), store16(p + 2, g * 257), store16(p + 4, c2 * 257);
                store16(p + 6, x8 * 257);
                break;
            }
        }
    }
};

// 16-bit channels for 48/64 from a gray sample stretched over the window.
struct WideGrayWriter {
    uint8_t* buf;
    uint32_t d;
    void operator()(uint32_t i, uint32_t v) const {
        // A pixel takes 6 or 8 bytes. No colour order is needed, as the three channels are equal.
        uint8_t* p = buf + (d / 8) * i;
        store16(p, v), store16(p + 2, v), store16(p + 4, v);
        if (d == 64) store16(p + 6, 0);
    }
};

// Gray samples (windowed by `mask`) of a deep gray line as the destinations
// of a gray source. `sample(i)` reads sample i; T is the lookup table or null.

// To palette indices of d bits: the table's colour matched in the palette,
// else the sample's 8-bit level mapped.
template <typename Sample>
void grayToIndices(uint8_t* buf, int32_t n, uint32_t d, const RGBQUAD* dp, const RGBQUAD* T, uint32_t mask,
                   Sample sample) {
    const RGBQUAD* Q = paletteOrFixed(dp, d);
    if (T) {
        // The table can yield any colour, so each pixel is searched for on its own. Without a
        // table there are at most 256 levels, and one map built beforehand answers them all.
        NearestIndex nearest(Q, 1u << d);
        walk(n, false, [&](uint32_t i) {
            const RGBQUAD& e = T[sample(i)];
            putIndex(buf, i, d, nearest(e.rgbRed, e.rgbGreen, e.rgbBlue));
        });
    } else {
        uint8_t map[256];
        BuildColorMap(nullptr, 256, Q, 1u << d, map);
        // The map has 256 entries. The 8-bit cap from sampleCap for these depths is what keeps the
        // index inside it.
        walk(n, false, [&](uint32_t i) { putIndex(buf, i, d, map[level8(sample(i), mask)]); });
    }
}

// To 5-5-5 colour; `backwards` when the destination is wider than the source.
template <typename Sample>
void grayTo555(uint8_t* buf, int32_t n, bool backwards, uint32_t dorder, const RGBQUAD* T, uint32_t mask,
               Sample sample) {
    // From 12 bits the walk must start at the end: pixel 1 is written to bytes 2 and 3, and byte 3
    // still holds part of pixel 2 in the source.
    walk(n, backwards, [&](uint32_t i) {
        uint32_t v;
        if (T) {
            const RGBQUAD& e = T[sample(i)];
            v = pack555(e.rgbRed >> 3, e.rgbGreen >> 3, e.rgbBlue >> 3, dorder);
        } else {
            // The same five bits fill all three fields, so the colour order does not matter; level
            // 255 gives 31 and then 0x7FFF.
            const uint32_t f = level8(sample(i), mask) >> 3;
            v = (f << 10) | (f << 5) | f;
        }
        store16(buf + 2 * i, v);
    });
}

// To 24, 32, 48 or 64-bit colour: the table's colour, else the 8-bit level,
// or at 48 and 64 bits the sample stretched to 16 bits.
template <typename Sample>
void grayToColour(uint8_t* buf, int32_t n, uint32_t d, uint32_t dorder, const RGBQUAD* T, uint32_t mask,
                  Sample sample) {
    if (!T && d != 24 && d != 32) {
        const WideGrayWriter wide{buf, d};
        // Even a 16-bit sample fits the 32-bit product, since 65535 * 65535 is below 2^32. A
        // 12-bit sample of 2048 under mask 4095 becomes 32775.
        walk(n, true, [&](uint32_t i) { wide(i, sample(i) * 65535 / mask); });
        return;
    }
    const ColourWriter put{buf, d, dorder};
    // The destination pixel is wider than the source pixel, so the line is filled from its end and
    // samples not yet read survive.
    walk(n, true, [&](uint32_t i) {
        if (T) {
            const RGBQUAD& e = T[sample(i)];
            put(i, e.rgbRed, e.rgbGreen, e.rgbBlue, 0);
        } else {
            const uint32_t g = level8(sample(i), mask);
            put(i, g, g, g, 0);
        }
    });
}

}  // namespace

int32_t convertFrom12(uint8_t* buf, int32_t n, uint32_t d, uint32_t dorder, const RGBQUAD* lut, const RGBQUAD* dp,
                      uint32_t flags, int32_t low, int32_t high) {
    const bool grayDest = (flags & CF_DEST_GRAY) != 0;
    const bool grayDeep = grayDest && (d == 12 || d == 16);
    // Gray destinations of 12 and 16 bits ignore the lookup table and keep the sample's own
    // precision.
    const RGBQUAD* T = grayDeep ? nullptr : lut;
    // The sample is the index into a table, so it keeps all 12 bits; without a window the table
    // needs 4096 entries.
    const uint32_t cap = T ? 12 : sampleCap(d, grayDest);
    // A source window selects bits of the sample. A destination window counts only for 12- and
    // 16-bit gray and describes where the result lies in the output. Every other case uses the
    // full sample, reduced to the cap.
    Window win;
    if (flags & CF_SOURCE_WINDOW)
        win = bitWindow(12, int32_t(cap), low, high);
    else if ((flags & CF_DEST_WINDOW) && grayDeep)
        win = bitWindow(int32_t(d), 12, low, high);
    else
        win = bitWindow(12, int32_t(cap), -1, -1);

    // These refusals come before the first write, so a refused line is unchanged.
    if (!isDepthCode(d)) return VS_INVALID_PARAM;
    if (d >= 24 && dorder > CO_BGR) return VS_INVALID_PARAM;
    if (d == 16 && !(dorder <= CO_BGR || grayDest)) return VS_INVALID_PARAM;

    const uint32_t mask = win.mask, shift = win.shift;
    // Reads the live buffer, so each callback has to fetch its sample before it stores its pixel.
    auto sample = [&](uint32_t i) { return (Read12(buf, i) >> shift) & mask; };

    if (d == 0) {
        // The row function takes an unsigned count, so a negative one is turned into zero first.
        Gray12ToGray8Row(uint32_t(n > 0 ? n : 0), T, buf, buf, mask, shift);
        return VS_OK;
    }
    if (d <= 8) {
        grayToIndices(buf, n, d, dp, T, mask, sample);
        return VS_OK;
    }
    if (d == 12) {
        if (flags & CF_SOURCE_WINDOW) {
            walk(n, false, [&](uint32_t i) { Write12(buf, i, sample(i)); });
        } else if (flags & CF_DEST_WINDOW) {
            const uint32_t w = win.width;
            // The top w bits of the sample move into the window and the other bits become zero.
            // With w = 8 and a shift of 2, 0xABC gives 0xAB and then 0x2AC.
            walk(n, false, [&](uint32_t i) { Write12(buf, i, ((Read12(buf, i) >> (12 - w)) << shift) & 0xFFF); });
        }
        return VS_OK;
    }
    if (d == 16 && grayDest) {
        if (flags & CF_DEST_WINDOW) {
            const uint32_t w = win.width;
            // The shift by 12 - w relies on w being no more than 12, which is why 12 was the cap
            // given to bitWindow for this case.
            walk(n, true, [&](uint32_t i) { store16(buf + 2 * i, ((Read12(buf, i) >> (12 - w)) << shift) & 0xFFFF); });
        } else {
            // Scaling instead of shifting lets the largest sample reach 65535 rather than 0xFFF0.
            walk(n, true, [&](uint32_t i) { store16(buf + 2 * i, sample(i) * 65535 / mask); });
        }
        return VS_OK;
    }
    if (d == 16) {
        grayTo555(buf, n, true, dorder, T, mask, sample);
        return VS_OK;
    }
    grayToColour(buf, n, d, dorder, T, mask, sample);
    return VS_OK;
}

int32_t convertFrom16(uint8_t* buf, int32_t n, uint32_t d, uint32_t sorder, uint32_t dorder, const RGBQUAD* lut,
                      const RGBQUAD* dp, uint32_t flags, int32_t low, int32_t high) {
    const bool graySrc = (flags & CF_SOURCE_GRAY) != 0;
    // The common narrowing, 16-bit gray to 8 without a table or window: the
    // high bytes, as the general path below also finds, without its setup.
    if (graySrc && d == 0 && !lut && !(flags & (CF_SOURCE_WINDOW | CF_DEST_WINDOW)) && sorder == CO_GRAY) {
        Gray16ToGray8Row(uint32_t(n > 0 ? n : 0), nullptr, buf, buf, 0xFF, 8);
        return VS_OK;
    }
    const bool grayDest = (flags & CF_DEST_GRAY) != 0;
    const bool grayDeep = grayDest && (d == 12 || d == 16);
    // A 5-5-5 source carries its own colours, so the lookup table applies to gray sources only.
    const RGBQUAD* T = graySrc ? lut : nullptr;
    const uint32_t cap = T ? 16 : sampleCap(d, grayDest);
    // Table entries and 5-5-5 pixels yield 8-bit gray levels, hence the cap of 8 for deep gray
    // destinations without a window. A table used for any other destination without a source
    // window is indexed by the whole 16-bit sample.
    Window win;
    if (graySrc && (flags & CF_SOURCE_WINDOW))
        win = bitWindow(16, int32_t(cap), low, high);
    else if (grayDeep && (flags & CF_DEST_WINDOW))
        win = bitWindow(int32_t(d), T ? 8 : int32_t(d), low, high);
    else if (grayDeep && (!graySrc || T))
        win = bitWindow(int32_t(d), 8, -1, -1);
    else if (T)
        win = Window{16, 0xFFFF, 0};
    else
        win = bitWindow(16, int32_t(cap), -1, -1);

    if (sorder > CO_GRAY) return VS_INVALID_PARAM;
    if (!isDepthCode(d)) return VS_INVALID_PARAM;
    if (d >= 24 && dorder > CO_BGR) return VS_INVALID_PARAM;
    if (d == 16 && !grayDest && dorder > CO_BGR) return VS_INVALID_PARAM;

    const uint32_t mask = win.mask, shift = win.shift, w = win.width;
    const uint32_t keep = d == 12 ? 0xFFF : 0xFFFF;
    // The raw pixel, for cases where the window belongs to the destination or there is none;
    // sample applies shift and mask to the source.
    auto value = [&](uint32_t i) { return load16(buf + 2 * i); };
    auto sample = [&](uint32_t i) { return (load16(buf + 2 * i) >> shift) & mask; };
    auto putDeep = [&](uint32_t i, uint32_t v) {
        if (d == 12)
            Write12(buf, i, v & 0xFFF);
        else
            store16(buf + 2 * i, v & 0xFFFF);
    };

    if (graySrc) {
        if (d == 0) {
            Gray16ToGray8Row(uint32_t(n > 0 ? n : 0), T, buf, buf, mask, shift);
            return VS_OK;
        }
        if (d <= 8) {
            grayToIndices(buf, n, d, dp, T, mask, sample);
            return VS_OK;
        }
        if (grayDeep) {
            if (d == 12 && (flags & CF_SOURCE_WINDOW)) {
                Gray16ToGray12Row(uint32_t(n > 0 ? n : 0), T, buf, buf, mask, shift);
                return VS_OK;
            }
            if (flags & CF_SOURCE_WINDOW) {  // to 16
                if (T)
                    walk(n, false, [&](uint32_t i) { putDeep(i, grayOf(T[sample(i)]) * 257); });
                else
                    walk(n, false, [&](uint32_t i) { putDeep(i, sample(i) * 65535 / mask); });
            } else if (flags & CF_DEST_WINDOW) {
                if (T)
                    walk(n, false, [&](uint32_t i) {
                        // The 8-bit level is scaled to w bits before it is moved into place: with
                        // w = 4 and a shift of 8, 255 gives 15 and then 0xF00.
                        const uint32_t g = grayOf(T[value(i)]);
                        putDeep(i, (g * ((1u << w) - 1) / 255) << shift);
                    });
                else
                    walk(n, false, [&](uint32_t i) { putDeep(i, (value(i) >> (16 - w)) << shift); });
            } else if (d == 12) {
                // 273 / 17 equals 4095 / 255, so a table level of 255 becomes exactly 4095.
                // Without a table the top 12 bits are kept.
                if (T)
                    walk(n, false, [&](uint32_t i) { putDeep(i, grayOf(T[value(i)]) * 273 / 17); });
                else
                    walk(n, false, [&](uint32_t i) { putDeep(i, value(i) >> 4); });
            } else if (T) {
                // Without a table or window, 16-bit gray to 16-bit gray needs no work and the line
                // stays as it is.
                walk(n, false, [&](uint32_t i) { putDeep(i, grayOf(T[value(i)]) << 8); });
            }
            (void)keep;
            return VS_OK;
        }
        if (d == 16) {  // 5-5-5 destination
            // Source and destination pixels are both two bytes, so walking forwards overwrites
            // only the pixel just read.
            grayTo555(buf, n, false, dorder, T, mask, sample);
            return VS_OK;
        }
        grayToColour(buf, n, d, dorder, T, mask, sample);
        return VS_OK;
    }

    // 5-5-5 colour source.
    auto channels = [&](uint32_t i, uint32_t& r, uint32_t& g, uint32_t& b) {
        // The raw pixel is returned beside the channels because its top bit is needed for the
        // fourth channel of 32- and 64-bit colour.
        const uint32_t v = value(i);
        const Rgb8 c = unpack555(v, sorder);
        r = c.r, g = c.g, b = c.b;
        return v;
    };
    if (d == 0) {
        walk(n, false, [&](uint32_t i) {
            uint32_t r, g, b;
            channels(i, r, g, b);
            buf[i] = uint8_t(grayOf(r, g, b));
        });
        return VS_OK;
    }
    if (d <= 8) {
        NearestIndex nearest(paletteOrFixed(dp, d), 1u << d);
        walk(n, false, [&](uint32_t i) {
            uint32_t r, g, b;
            channels(i, r, g, b);
            putIndex(buf, i, d, nearest(r, g, b));
        });
        return VS_OK;
    }
    if (grayDeep) {
        // Without a window, 16-bit gray takes the level times 257, so 255 becomes 65535. The other
        // cases scale the level to the window's width and shift it into place.
        const bool plain16 = d == 16 && !(flags & CF_DEST_WINDOW);
        walk(n, false, [&](uint32_t i) {
            uint32_t r, g, b;
            channels(i, r, g, b);
            const uint32_t level = grayOf(r, g, b);
            putDeep(i, plain16 ? level * 257 : scaleGray8(level, w) << shift);
        });
        return VS_OK;
    }
    if (d == 16) {
        if (dorder == sorder) return VS_OK;
        walk(n, false, [&](uint32_t i) {
            const uint32_t v = value(i);
            // Mask 0x83E0 keeps the top bit and green while the two outer fields change places:
            // 0xFC00 becomes 0x801F.
            store16(buf + 2 * i, (v & 0x83E0) | ((v & 31) << 10) | ((v >> 10) & 31));
        });
        return VS_OK;
    }
    const ColourWriter put{buf, d, dorder};
    walk(n, true, [&](uint32_t i) {
        uint32_t r, g, b;
        const uint32_t v = channels(i, r, g, b);
        // The top bit of the 5-5-5 pixel becomes a fourth channel of 255 or 0; ColourWriter drops
        // it at 24 and 48 bits.
        put(i, r, g, b, (v & 0x8000) ? 255 : 0);
    });
    return VS_OK;
}

}  // namespace colour
}  // namespace vorn
