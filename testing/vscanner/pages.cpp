/*
 * Makes the pixels of a page from its PageSpec and packs them as DIB, TIFF, JPEG, PNG or raw
 * strips. Pixels come either from formulas in the page number and position or, when
 * documentContent is set, from the raster that DocumentPage returns. PixelValue and PixelRgb
 * answer for single pixels, DibRow packs them into rows with blue first, and TwainRow gives the
 * same rows with red first. The file builders draw on these, so the different formats of one spec
 * show the same picture. WriteDib asks its caller for the memory, while the other builders return
 * vectors.
 */
#include "pages.h"

#include "document.h"
#include "jpeg.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

namespace vscan {

// The first character lands in the low byte, so "JPEG" is 0x4745504A. Going through uint8_t stops
// characters above 0x7F from spreading their sign into the higher bytes.
uint32_t FourCC(const char* c) {
    return static_cast<uint8_t>(c[0]) | static_cast<uint8_t>(c[1]) << 8 | static_cast<uint8_t>(c[2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(c[3])) << 24;
}

bool PageSpec::jpeg() const {
    uint32_t c = static_cast<uint32_t>(compression);
    return c == FourCC("JPEG") || c == FourCC("MJPG") || c == FourCC("dmb1");
}

namespace {

// Pattern 1 gives blocks of 4 by 2 pixels the same coordinates, and so the same value, which
// produces runs for the compressors. The arguments are changed in place.
void Coords(const PageSpec& s, int& x, int& y) {
    if (s.pattern == 1) {
        x /= 4;
        y /= 2;
    }
}

// Returns the width of the lowest group of set bits and stores its position: 0x03e0 gives 5 bits
// at shift 5.
int MaskBits(uint32_t m, int* shift) {
    int sh = 0, n = 0;
    // Without this exit the loop that looks for the first set bit would not end.
    if (!m) {
        *shift = 0;
        return 0;
    }
    while (!(m & 1)) {
        m >>= 1;
        ++sh;
    }
    while (m & 1) {
        m >>= 1;
        ++n;
    }
    *shift = sh;
    return n;
}

uint32_t PackChannel(uint8_t v, uint32_t mask) {
    int shift;
    int n = MaskBits(mask, &shift);
    if (!n) return 0;
    // Narrow channels keep the top bits of v, wide ones get zeros below it. With v = 200 and mask
    // 0x7c00, 200 >> 3 = 25 is moved up by 10 to 0x6400.
    uint32_t f = n <= 8 ? static_cast<uint32_t>(v) >> (8 - n) : static_cast<uint32_t>(v) << (n - 8);
    return (f << shift) & mask;
}

void DefaultMasks(const PageSpec& s, uint32_t m[4]) {
    memcpy(m, s.masks, sizeof s.masks);
    // Masks in the spec win as soon as one colour mask is set. Otherwise 16-bit pages get 5-5-5
    // and other depths 8-8-8; m[3] keeps the spec's value in both cases.
    if (m[0] || m[1] || m[2]) return;
    if (s.bpp == 16) {
        m[0] = 0x7c00;
        m[1] = 0x03e0;
        m[2] = 0x001f;
    } else {
        m[0] = 0xff0000;
        m[1] = 0x00ff00;
        m[2] = 0x0000ff;
    }
}

// Uncompressed 16-bit pixels have to be packed by mask even without BI_BITFIELDS, since the three
// channels do not fall on byte boundaries.
bool UsesMasks(const PageSpec& s) { return s.compression == BI_BITFIELDS || (s.bpp == 16 && !s.fourcc()); }

// Chroma of a YUV pattern pixel.
void Yuv(const PageSpec& s, int p, int x, int y, uint8_t* Y, uint8_t* U, uint8_t* V) {
    // U changes every four columns and V every four rows, so layouts that keep one chroma sample
    // for 2 or 4 pixels still carry the exact values. The sums wrap at 256.
    Coords(s, x, y);
    *Y = static_cast<uint8_t>(x * 3 + y * 5 + p * 7);
    *U = static_cast<uint8_t>(64 + (x / 4) * 9 + p);
    *V = static_cast<uint8_t>(192 - (y / 4) * 7 - p);
}

void PutLE16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = x & 0xff;
    v[at + 1] = (x >> 8) & 0xff;
}
void PutLE32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int k = 0; k < 4; ++k) v[at + k] = (x >> (8 * k)) & 0xff;
}

// The rendered row of a document page, as TWAIN sends it.
std::vector<uint8_t> DocumentRow(const PageSpec& s, int p, int y) {
    // The shared pointer keeps the raster alive while the row is copied out.
    std::shared_ptr<const DocumentRaster> page = DocumentPage(s, p);
    const uint8_t* row = page->Row(y);
    return std::vector<uint8_t>(row, row + page->stride);
}

// Raw bytes of one DIB row of an uncompressed layout (no padding).
std::vector<uint8_t> DibRow(const PageSpec& s, int p, int y) {
    if (s.documentContent) {
        std::vector<uint8_t> row = DocumentRow(s, p, y);
        // Document rows come with red first; a DIB wants blue first.
        if (s.bpp == 24)
            for (size_t x = 0; x + 2 < row.size(); x += 3) std::swap(row[x], row[x + 2]);
        return row;
    }
    // Must start as zeros, because depths below 8 bits OR their pixels in. The row is rounded up
    // to whole bytes only; WriteDib adds the padding to 4.
    std::vector<uint8_t> row(static_cast<size_t>((s.width * s.bpp + 7) / 8), 0);
    uint32_t m[4];
    DefaultMasks(s, m);
    for (int x = 0; x < s.width; ++x) {
        uint32_t v = PixelValue(s, p, x, y);
        switch (s.bpp) {
            case 1:
                // The leftmost pixel is the top bit: x = 10 sets 0x20 in byte 1.
                if (v & 1) row[x / 8] |= 0x80 >> (x % 8);
                break;
            case 2: row[x / 4] |= (v & 3) << (6 - 2 * (x % 4)); break;
            case 4: row[x / 2] |= (v & 15) << (x % 2 ? 0 : 4); break;
            case 8: row[x] = static_cast<uint8_t>(v); break;
            case 16:
                row[2 * x] = v & 0xff;
                row[2 * x + 1] = (v >> 8) & 0xff;
                break;
            case 24:
                // PixelValue has red in the high byte, so writing the low byte first gives the
                // order blue, green, red.
                row[3 * x] = v & 0xff;
                row[3 * x + 1] = (v >> 8) & 0xff;
                row[3 * x + 2] = (v >> 16) & 0xff;
                break;
            case 32:
                for (int k = 0; k < 4; ++k) row[4 * x + k] = (v >> (8 * k)) & 0xff;
                break;
        }
    }
    return row;
}

void EncodeRle8Row(const std::vector<uint8_t>& px, std::vector<uint8_t>& out) {
    size_t n = px.size(), i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 255 && px[i + run] == px[i]) ++run;
        if (run >= 2) {
            out.push_back(static_cast<uint8_t>(run));
            out.push_back(px[i]);
            i += run;
            continue;
        }
        // Absolute stretch up to the next repeat.
        size_t lit = 1;
        while (i + lit < n && lit < 255 && !(i + lit + 1 < n && px[i + lit] == px[i + lit + 1])) ++lit;
        // After a zero byte, the counts 0, 1 and 2 mean end of line, end of bitmap and delta.
        // Stretches that short therefore go out as runs of one.
        if (lit < 3) {
            for (size_t k = 0; k < lit; ++k) {
                out.push_back(1);
                out.push_back(px[i + k]);
            }
        } else {
            out.push_back(0);
            out.push_back(static_cast<uint8_t>(lit));
            for (size_t k = 0; k < lit; ++k) out.push_back(px[i + k]);
            // An absolute stretch has to fill an even number of bytes.
            if (lit & 1) out.push_back(0);
        }
        i += lit;
    }
    out.push_back(0);
    out.push_back(0);
}

// Appends one row as BI_RLE4. px holds one pixel a byte with values 0..15; counts are in pixels,
// while the data holds two pixels a byte.
void EncodeRle4Row(const std::vector<uint8_t>& px, std::vector<uint8_t>& out) {
    size_t n = px.size(), i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 255 && px[i + run] == px[i]) ++run;
        // A single last pixel also goes this way, as a run of 1.
        if (run >= 2 || i + 1 >= n) {
            out.push_back(static_cast<uint8_t>(run));
            out.push_back(static_cast<uint8_t>(px[i] << 4 | px[i]));
            i += run;
            continue;
        }
        // The limit of 252 pixels fills 126 bytes, an even number, so a full stretch needs no
        // padding.
        size_t lit = 1;
        while (i + lit < n && lit < 252 && !(i + lit + 1 < n && px[i + lit] == px[i + lit + 1])) ++lit;
        if (lit < 3) {
            // Encoded pair of two different pixels.
            size_t take = lit >= 2 ? 2 : 1;
            out.push_back(static_cast<uint8_t>(take));
            // An encoded run alternates between its two nibbles, so a count of 2 can carry two
            // different pixels.
            out.push_back(static_cast<uint8_t>(px[i] << 4 | (take == 2 ? px[i + 1] : px[i])));
            i += take;
            continue;
        }
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(lit));
        // Five pixels take 3 bytes, the last low nibble being zero, and a fourth byte pads them to
        // an even count.
        size_t bytes = (lit + 1) / 2;
        for (size_t k = 0; k < bytes; ++k) {
            uint8_t hi = px[i + 2 * k];
            uint8_t lo = 2 * k + 1 < lit ? px[i + 2 * k + 1] : 0;
            out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        if (bytes & 1) out.push_back(0);
        i += lit;
    }
    out.push_back(0);
    out.push_back(0);
}

struct YuvLayout {
    const char* code;
    int bitCount;
};

// WriteDib looks up the header's bit count here; a code that is not listed keeps the spec's bpp.
const YuvLayout kYuv[] = {{"YVU9", 9},  {"IF09", 9},  {"I420", 12}, {"IYUV", 12}, {"YV12", 12},
                          {"YUY2", 16}, {"UYVY", 16}, {"cyuv", 16}, {"Y42T", 16}, {"YVYU", 16},
                          {"Y41P", 12}, {"Y41T", 12}, {"Y211", 8}};

// Builds the bits of a YUV page, always from the top row down: topDown is not consulted. A code
// that none of the tests match is packed like Y211.
std::vector<uint8_t> YuvBits(const PageSpec& s, int p, char code[5]) {
    int w = s.width, h = s.height;
    std::vector<uint8_t> out;
    auto Ypix = [&](int x, int y) {
        uint8_t Y, U, V;
        Yuv(s, p, x, y, &Y, &U, &V);
        return Y;
    };
    auto Upix = [&](int x, int y) {
        uint8_t Y, U, V;
        Yuv(s, p, x, y, &Y, &U, &V);
        return U;
    };
    auto Vpix = [&](int x, int y) {
        uint8_t Y, U, V;
        Yuv(s, p, x, y, &Y, &U, &V);
        return V;
    };
    std::string c(code);
    if (c == "YVU9" || c == "IF09" || c == "I420" || c == "IYUV" || c == "YV12") {
        // One chroma sample stands for k by k pixels. Each is taken at the block's top left
        // corner.
        int k = (c == "YVU9" || c == "IF09") ? 4 : 2;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) out.push_back(Ypix(x, y));
        bool vFirst = c != "I420" && c != "IYUV";
        for (int plane = 0; plane < 2; ++plane) {
            // With vFirst, plane 0 is V and plane 1 is U; without it the two swap.
            bool isV = (plane == 0) == vFirst;
            // The division drops columns and rows that do not fill a whole chroma block.
            for (int y = 0; y < h / k; ++y)
                for (int x = 0; x < w / k; ++x) out.push_back(isV ? Vpix(x * k, y * k) : Upix(x * k, y * k));
        }
        return out;
    }
    for (int y = 0; y < h; ++y) {
        if (c == "YUY2" || c == "UYVY" || c == "cyuv" || c == "Y42T" || c == "YVYU") {
            // Two pixels share one U and V in four bytes. An odd last column is left out.
            for (int x = 0; x + 1 < w; x += 2) {
                uint8_t y0 = Ypix(x, y), y1 = Ypix(x + 1, y), u = Upix(x, y), v = Vpix(x, y);
                if (c == "YUY2")
                    out.insert(out.end(), {y0, u, y1, v});
                else if (c == "YVYU")
                    out.insert(out.end(), {y0, v, y1, u});
                else
                    out.insert(out.end(), {u, y0, v, y1});
            }
        } else if (c == "Y41P" || c == "Y41T") {
            // Eight pixels take 12 bytes, with chroma sampled at x and x + 4. Columns beyond the
            // last full group of eight are left out.
            for (int x = 0; x + 7 < w; x += 8) {
                out.insert(out.end(), {Upix(x, y), Ypix(x, y), Vpix(x, y), Ypix(x + 1, y), Upix(x + 4, y),
                                       Ypix(x + 2, y), Vpix(x + 4, y), Ypix(x + 3, y), Ypix(x + 4, y), Ypix(x + 5, y),
                                       Ypix(x + 6, y), Ypix(x + 7, y)});
            }
        } else {  // Y211
            // Four pixels take 4 bytes: luma at x and x + 2 and one chroma pair.
            for (int x = 0; x + 3 < w; x += 4)
                out.insert(out.end(), {Ypix(x, y), Upix(x, y), Ypix(x + 2, y), Vpix(x, y)});
        }
    }
    return out;
}

}  // namespace

std::string SpecKey(const PageSpec& s) {
    char k[256];
    // The spaces keep neighbouring numbers apart, so 1 and 23 cannot read like 12 and 3. Flags are
    // reduced to 0 or 1.
    snprintf(k, sizeof k, "%d %d %d %d %d %d %d %x %x %x %x %d %d %d %d %d %d %d %d %d %d", s.width, s.height, s.bpp,
             s.pixelType, s.header, s.topDown ? 1 : 0, s.compression, s.masks[0], s.masks[1], s.masks[2], s.masks[3],
             s.colors, s.resolution, s.pattern, s.negotiated ? 1 : 0, s.quality, s.documentContent ? 1 : 0,
             s.paperWidth, s.paperHeight, s.dither ? 1 : 0, s.vanilla ? 1 : 0);
    return k;
}

// Reports the bits of red, green and blue: 5, 5, 5 for a 16-bit page without masks of its own.
void ChannelBits(const PageSpec& s, int bits[3]) {
    uint32_t m[4];
    DefaultMasks(s, m);
    for (int k = 0; k < 3; ++k) {
        int shift;
        bits[k] = MaskBits(m[k], &shift);
    }
}

void PixelRgb(const PageSpec& s, int p, int x, int y, uint8_t rgb[3]) {
    if (s.documentContent) {
        if (s.bpp == 24) {
            memcpy(rgb, DocumentPage(s, p)->Row(y) + 3 * x, 3);
        } else {
            // PixelValue calls back into PixelRgb only for pattern pages, so the two do not
            // recurse into each other endlessly.
            PaletteEntry(s, static_cast<int>(PixelValue(s, p, x, y)), rgb);
        }
        return;
    }
    Coords(s, x, y);
    // Red follows x, green y and blue their sum, so a swapped channel or axis shows. The page
    // number shifts all three, and values wrap at 256.
    rgb[0] = static_cast<uint8_t>(x * 5 + p * 7);
    rgb[1] = static_cast<uint8_t>(y * 5 + p * 13);
    rgb[2] = static_cast<uint8_t>((x + y + p) * 3);
}

// The number of palette entries. At 4 bits, colors = 10 gives 10, while 0 or 300 gives the full
// 16.
int PaletteSize(const PageSpec& s) {
    // Deeper pages have a table only when the spec asks for one. YUV pages of 8 bits or less have
    // none.
    if (s.bpp > 8 || s.fourcc()) return s.colors > 0 && s.bpp > 8 ? s.colors : 0;
    int full = 1 << s.bpp;
    return s.colors > 0 && s.colors < full ? s.colors : full;
}

void PaletteEntry(const PageSpec& s, int i, uint8_t rgb[3]) {
    if (s.pixelType == 0 || s.pixelType == 1 || s.documentContent) {  // BW, gray: ramp from black to white
        int n = PaletteSize(s);
        // Mirrors the index, so that entry 0 becomes the bright end of the ramp.
        if (s.vanilla && s.pixelType == 0) i = n - 1 - i;  // BW with white at index 0
        // Sixteen entries step by 17, so entry 5 is 85. A palette of one entry would divide by
        // zero and is made black instead.
        uint8_t g = static_cast<uint8_t>(n > 1 ? i * 255 / (n - 1) : 0);
        rgb[0] = rgb[1] = rgb[2] = g;
        return;
    }
    rgb[0] = static_cast<uint8_t>(i);
    rgb[1] = static_cast<uint8_t>(255 - i);
    rgb[2] = static_cast<uint8_t>(i * 7);
}

// What it returns depends on the spec: a palette index up to 8 bits, the packed mask value,
// 0xRRGGBB, or Y, U and V from the low byte up.
uint32_t PixelValue(const PageSpec& s, int p, int x, int y) {
    if (s.documentContent) {
        const uint8_t* row = DocumentPage(s, p)->Row(y);
        switch (s.bpp) {
            // The top bit is the leftmost pixel, so x = 10 is bit 5 of byte 1.
            case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
            case 4: return (row[x >> 1] >> (x & 1 ? 0 : 4)) & 15;
            case 8: return row[x];
        }
        return static_cast<uint32_t>(row[3 * x]) << 16 | row[3 * x + 1] << 8 | row[3 * x + 2];
    }
    if (s.fourcc()) {
        uint8_t Y, U, V, Y2;
        Yuv(s, p, x, y, &Y, &U, &V);
        if (s.compression == static_cast<int>(FourCC("Y211"))) {  // one luma sample for two pixels
            // Pixel 5 takes the luma of pixel 4, as YuvBits stores it. The second call then
            // restores the chroma of x itself.
            Yuv(s, p, x & ~1, y, &Y2, &U, &V);
            Y = Y2;
            Yuv(s, p, x, y, &Y2, &U, &V);
        }
        return Y | U << 8 | static_cast<uint32_t>(V) << 16;
    }
    if (s.bpp <= 8) {
        int cx = x, cy = y;
        Coords(s, cx, cy);
        // The modulo keeps the index inside the palette, even one with fewer than 2^bpp entries.
        return static_cast<uint32_t>(cx + 3 * cy + 7 * p) % static_cast<uint32_t>(PaletteSize(s));
    }
    uint8_t rgb[3];
    PixelRgb(s, p, x, y, rgb);
    if (UsesMasks(s)) {
        uint32_t m[4];
        DefaultMasks(s, m);
        // The fourth channel holds x + y, which makes it checkable where the spec has a fourth
        // mask; with a zero mask it adds nothing.
        return PackChannel(rgb[0], m[0]) | PackChannel(rgb[1], m[1]) | PackChannel(rgb[2], m[2]) |
               PackChannel(static_cast<uint8_t>(x + y), m[3]);
    }
    return static_cast<uint32_t>(rgb[0]) << 16 | rgb[1] << 8 | rgb[2];
}

// Writes header, masks, palette and bits into one block obtained from place, which is called once
// with the total size. A null result ends the work with false before anything is written. A 24-bit
// page of 10 by 2 with a 40-byte header asks for 40 + 2 * 32 = 104 bytes.
bool WriteDib(const PageSpec& s, int p, DibPlace place, void* user) {
    const int w = s.width, h = s.height;
    const int colors = s.jpeg() ? 0 : PaletteSize(s);
    const bool core = s.header == 12;
    // Only the 40-byte header, or a spec with masksAfter, has the three masks behind it. Longer
    // headers have fields for them inside.
    const bool masksAfterHeader = s.compression == BI_BITFIELDS && (s.header == 40 || s.masksAfter);
    std::string code;
    if (s.fourcc()) {
        code.assign(4, ' ');
        // Takes the characters back out in the order FourCC put them in, low byte first.
        for (int k = 0; k < 4; ++k) code[k] = static_cast<char>((s.compression >> (8 * k)) & 0xff);
    }

    // Bits, bottom row first unless top-down; plain rows go straight to their place.
    std::vector<uint8_t> bits;
    // Compressed bits must be built first because their size is part of the request to place; the
    // size of plain rows is known from the stride.
    const bool plain = !s.jpeg() && !s.fourcc() && s.compression != BI_RLE8 && s.compression != BI_RLE4;
    const size_t stride = static_cast<size_t>(((w * s.bpp + 31) / 32) * 4);
    if (plain) {
    } else if (s.jpeg()) {
        bits = BuildJpeg(s, p);
    } else if (s.fourcc()) {
        char c[5] = {code[0], code[1], code[2], code[3], 0};
        bits = YuvBits(s, p, c);
    } else if (s.compression == BI_RLE8 || s.compression == BI_RLE4) {
        for (int r = 0; r < h; ++r) {
            int y = s.topDown ? r : h - 1 - r;
            std::vector<uint8_t> px(static_cast<size_t>(w));
            for (int x = 0; x < w; ++x) px[x] = static_cast<uint8_t>(PixelValue(s, p, x, y));
            if (s.compression == BI_RLE8)
                EncodeRle8Row(px, bits);
            else
                EncodeRle4Row(px, bits);
        }
        // The last row ended with 0 0; changing its final byte gives 0 1, the end-of-bitmap code.
        // This needs at least one row.
        bits.back() = 1;  // the last end of line becomes end of bitmap
    }
    const size_t bitsSize = plain ? stride * h : bits.size();

    // A core header has no colour count: its table always has 2^bpp entries.
    const int tableEntries = core && colors ? 1 << s.bpp : colors;
    size_t paletteBytes = static_cast<size_t>(tableEntries) * (core ? 3 : 4);
    size_t headerBytes = static_cast<size_t>(s.header) + (masksAfterHeader ? 12 : 0);
    uint8_t* dib = place(headerBytes + paletteBytes + bitsSize, user);
    if (!dib) return false;
    // The memory may arrive with old contents, and the header fields and table entries that are
    // not set below must read as zero. The bits are not cleared here, since they are fully written
    // later.
    memset(dib, 0, headerBytes + paletteBytes);
    auto put16 = [dib](size_t at, uint32_t v) {
        dib[at] = v & 0xff;
        dib[at + 1] = (v >> 8) & 0xff;
    };
    auto put32 = [dib](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) dib[at + k] = (v >> (8 * k)) & 0xff;
    };
    put32(0, static_cast<uint32_t>(s.header));
    if (core) {
        put16(4, static_cast<uint32_t>(w));
        put16(6, static_cast<uint32_t>(h));
        put16(8, 1);
        put16(10, static_cast<uint32_t>(s.bpp));
    } else {
        int bitCount = s.bpp;
        if (s.fourcc())
            for (const YuvLayout& l : kYuv)
                if (code == l.code) bitCount = l.bitCount;
        put32(4, static_cast<uint32_t>(w));
        // A negative height marks the rows as stored top down.
        put32(8, static_cast<uint32_t>(s.topDown && !s.jpeg() ? -h : h));
        put16(12, 1);
        put16(14, static_cast<uint32_t>(bitCount));
        put32(16, static_cast<uint32_t>(s.compression));
        put32(20, static_cast<uint32_t>(bitsSize));
        // Converts dots per inch to pixels per metre, rounded to nearest: 300 gives 3000127 / 254
        // = 11811.
        uint32_t ppm = static_cast<uint32_t>((s.resolution * 10000 + 127) / 254);
        put32(24, ppm);
        put32(28, ppm);
        put32(32, s.bpp <= 8 && !s.jpeg() ? static_cast<uint32_t>(colors) : 0);
        if (s.header >= 108) {
            uint32_t m[4];
            DefaultMasks(s, m);
            // The mask fields sit at offsets 40 to 52 inside the longer headers and stay zero when
            // the pixels are not packed by mask.
            if (UsesMasks(s))
                for (int k = 0; k < 4; ++k) put32(40 + 4 * k, m[k]);
            put32(56, 0x73524742);               // LCS_sRGB
            if (s.header == 124) put32(108, 4);  // LCS_GM_IMAGES
        }
        if (masksAfterHeader) {
            uint32_t m[4];
            DefaultMasks(s, m);
            for (int k = 0; k < 3; ++k) put32(static_cast<size_t>(s.header) + 4 * k, m[k]);
        }
    }
    // Fills only the real colours; the further entries of a core header's table stay black from
    // the memset.
    for (int i = 0; i < colors; ++i) {
        uint8_t rgb[3];
        PaletteEntry(s, i, rgb);
        size_t at = headerBytes + static_cast<size_t>(i) * (core ? 3 : 4);
        dib[at] = rgb[2];
        dib[at + 1] = rgb[1];
        dib[at + 2] = rgb[0];
    }
    uint8_t* out = &dib[headerBytes + paletteBytes];
    if (!plain) {
        memcpy(out, bits.data(), bits.size());
        return true;
    }
    const size_t rowBytes = (static_cast<size_t>(w) * s.bpp + 7) / 8;
    std::shared_ptr<const DocumentRaster> page = s.documentContent ? DocumentPage(s, p) : nullptr;
    for (int r = 0; r < h; ++r) {
        // r counts stored rows and y picture rows, so a bottom-up DIB starts with y = h - 1.
        int y = s.topDown ? r : h - 1 - r;
        uint8_t* dst = out + stride * r;
        // Clears the padding up to the 4-byte stride, which the row copies below do not reach.
        memset(dst + rowBytes, 0, stride - rowBytes);
        if (!page) {
            std::vector<uint8_t> row = DibRow(s, p, y);
            memcpy(dst, row.data(), row.size());
        } else if (s.bpp == 24) {  // R G B to the DIB's B G R
            const uint8_t* src = page->Row(y);
            for (int x = 0; x < w; ++x, src += 3, dst += 3) {
                dst[0] = src[2];
                dst[1] = src[1];
                dst[2] = src[0];
            }
        } else {
            memcpy(dst, page->Row(y), page->stride);
        }
    }
    return true;
}

std::vector<uint8_t> BuildDib(const PageSpec& s, int p) {
    std::vector<uint8_t> dib;
    WriteDib(
        s, p,
        [](size_t size, void* user) {
            // The vector travels through the user pointer. It is sized once here and not touched
            // again until WriteDib returns, so the pointer handed out stays valid.
            auto* v = static_cast<std::vector<uint8_t>*>(user);
            v->assign(size, 0);
            return v->data();
        },
        &dib);
    return dib;
}

// Packs one row on its own, so no run crosses a row end. The bytes 5 5 5 7 8 become 254 5 and then
// 1 7 8.
std::vector<uint8_t> PackBitsRow(const std::vector<uint8_t>& row) {
    std::vector<uint8_t> out;
    size_t n = row.size(), i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
        if (run >= 2) {
            // A run of n is stored as 1 - n in a signed byte: 3 becomes 254, which is -2.
            out.push_back(static_cast<uint8_t>(257 - run));
            out.push_back(row[i]);
            i += run;
            continue;
        }
        size_t lit = 1;
        while (i + lit < n && lit < 128 && !(i + lit + 1 < n && row[i + lit] == row[i + lit + 1])) ++lit;
        // A literal stretch is stored as its length less one, 0..127, which cannot be confused
        // with a run's count.
        out.push_back(static_cast<uint8_t>(lit - 1));
        out.insert(out.end(), row.begin() + static_cast<long>(i), row.begin() + static_cast<long>(i + lit));
        i += lit;
    }
    return out;
}

// Returns rows y0 to y0 + rows - 1 in one of the transfer's compressions. A plane of 0, 1 or 2
// picks one colour of 24-bit rows, and a negative one keeps the pixels whole. The range must lie
// inside the page.
std::vector<uint8_t> StripData(const PageSpec& s, int p, int y0, int rows, int compression, int plane) {
    std::vector<uint8_t> out;
    if (s.documentContent && plane < 0 && compression == 0) {
        // Uncompressed chunky rows of a document page: its rendering's own rows.
        std::shared_ptr<const DocumentRaster> page = DocumentPage(s, p);
        // Copies all rows in one go, which relies on the raster storing them one after another,
        // stride bytes apart.
        if (rows > 0) out.assign(page->Row(y0), page->Row(y0) + page->stride * static_cast<size_t>(rows));
        return out;
    }
    if (compression == 0 && rows > 0) out.reserve(static_cast<size_t>(TwainRowBytes(s)) * static_cast<size_t>(rows));
    for (int y = y0; y < y0 + rows; ++y) {
        std::vector<uint8_t> row = TwainRow(s, p, y);
        if (plane >= 0) {  // 24-bit rows are R G B
            // Works in place because the source index 3 * x + plane is never below x, so no sample
            // is overwritten before it is read.
            for (int x = 0; x < s.width; ++x) row[static_cast<size_t>(x)] = row[3 * static_cast<size_t>(x) + plane];
            row.resize(static_cast<size_t>(s.width));
        } else if (compression == 10 || compression == 11) {  // TWCP_RLE4, TWCP_RLE8: one pixel a byte
            std::vector<uint8_t> px(static_cast<size_t>(s.width));
            for (int x = 0; x < s.width; ++x)
                px[static_cast<size_t>(x)] = s.bpp == 4 ? (row[x >> 1] >> (x & 1 ? 0 : 4)) & 15 : row[x];
            row.swap(px);
        }
        if (compression == 1) {
            std::vector<uint8_t> packed = PackBitsRow(row);
            out.insert(out.end(), packed.begin(), packed.end());
        } else if (compression == 11 || compression == 10) {
            if (compression == 11)
                EncodeRle8Row(row, out);
            else
                EncodeRle4Row(row, out);
            // Only the strip that holds the page's last row ends with the end-of-bitmap code;
            // earlier strips stop at an end of line.
            if (y == s.height - 1) out.back() = 1;
        } else {
            out.insert(out.end(), row.begin(), row.end());
        }
    }
    return out;
}

namespace {

// The page's TIFF bytes; base: the file offset they will sit at (0 for a new file,
// which then starts with the header).
std::vector<uint8_t> TiffBytes(const PageSpec& s, int p, uint32_t base) {
    if (s.fourcc()) return {};
    // Pages deeper than 8 bits are stored as three 8-bit samples, whatever their own layout.
    // Shallower ones keep their packed rows.
    const bool rgb = s.bpp > 8;
    const bool palette = !rgb && s.pixelType != 0 && s.pixelType != 1;
    const int bits = rgb ? 8 : s.bpp;
    const size_t rowBytes = rgb ? static_cast<size_t>(s.width) * 3 : static_cast<size_t>(TwainRowBytes(s));
    std::vector<uint8_t> data;
    data.reserve(rowBytes * s.height);
    for (int y = 0; y < s.height; ++y) {
        if (rgb && s.bpp != 24) {
            for (int x = 0; x < s.width; ++x) {
                uint8_t c[3];
                PixelRgb(s, p, x, y, c);
                data.insert(data.end(), c, c + 3);
            }
        } else {
            std::vector<uint8_t> row = TwainRow(s, p, y);
            data.insert(data.end(), row.begin(), row.end());
        }
    }
    struct Tag {
        uint16_t id, type;
        uint32_t count, value;
    };
    // With a base there is no file header, so the directory is the first thing in the result and
    // base is also its file offset.
    const uint32_t head = base ? 0 : 8;
    const uint32_t ifdAt = head;
    std::vector<Tag> tags;
    // Must equal the number of tags pushed below, because every offset after the directory is
    // worked out from it.
    const int nTags = palette ? 13 : 12;
    // Entry count, 12 bytes a tag and the link to the next directory: a new file without a palette
    // has its extra data at 8 + 2 + 144 + 4 = 158.
    const uint32_t extraAt = ifdAt + 2 + 12 * nTags + 4;
    uint32_t bpsAt = extraAt, resAt = bpsAt + 8, mapAt = resAt + 16;
    const uint32_t colors = palette ? 1u << s.bpp : 0;
    uint32_t dataAt = mapAt + colors * 6;
    tags.push_back({256, 4, 1, static_cast<uint32_t>(s.width)});
    tags.push_back({257, 4, 1, static_cast<uint32_t>(s.height)});
    // Three 16-bit values do not fit the tag's four bytes, so RGB pages point to them. Such
    // offsets count from the start of the file, hence the added base.
    tags.push_back({258, 3, rgb ? 3u : 1u, rgb ? bpsAt + base : static_cast<uint32_t>(bits)});
    tags.push_back({259, 3, 1, 1});
    // 2 is RGB, 3 palette, 0 gray with white at zero and 1 gray with black at zero. The value 0
    // matches the reversed ramp of PaletteEntry.
    const uint32_t photometric = rgb ? 2u : palette ? 3u : s.vanilla && s.pixelType == 0 ? 0u : 1u;
    tags.push_back({262, 3, 1, photometric});
    tags.push_back({273, 4, 1, dataAt + base});
    tags.push_back({277, 3, 1, rgb ? 3u : 1u});
    tags.push_back({278, 4, 1, static_cast<uint32_t>(s.height)});
    tags.push_back({279, 4, 1, static_cast<uint32_t>(data.size())});
    tags.push_back({282, 5, 1, resAt + base});
    tags.push_back({283, 5, 1, resAt + 8 + base});
    tags.push_back({296, 3, 1, 2});
    if (palette) tags.push_back({320, 3, colors * 3, mapAt + base});
    // Starting from zeros also sets the link after the last tag to 0, which ends the chain of
    // directories.
    std::vector<uint8_t> f(dataAt + data.size(), 0);
    if (!base) {
        f[0] = 'I';
        f[1] = 'I';
        PutLE16(f, 2, 42);
        PutLE32(f, 4, ifdAt);
    }
    PutLE16(f, ifdAt, static_cast<uint32_t>(tags.size()));
    for (size_t i = 0; i < tags.size(); ++i) {
        size_t at = ifdAt + 2 + 12 * i;
        PutLE16(f, at, tags[i].id);
        PutLE16(f, at + 2, tags[i].type);
        PutLE32(f, at + 4, tags[i].count);
        // A single 16-bit value occupies the first two of the four value bytes.
        if (tags[i].type == 3 && tags[i].count == 1)
            PutLE16(f, at + 8, tags[i].value);
        else
            PutLE32(f, at + 8, tags[i].value);
    }
    for (int k = 0; k < 3; ++k) PutLE16(f, bpsAt + 2 * k, 8);
    for (int k = 0; k < 2; ++k) {
        PutLE32(f, resAt + 8 * k, static_cast<uint32_t>(s.resolution));
        PutLE32(f, resAt + 8 * k + 4, 1);
    }
    for (uint32_t i = 0; i < colors; ++i) {
        uint8_t c[3] = {0, 0, 0};
        // The colour map must have 2^bpp entries, so those beyond the page's palette are black.
        if (static_cast<int>(i) < PaletteSize(s)) PaletteEntry(s, static_cast<int>(i), c);
        // All reds come first, then all greens, then all blues. Multiplying by 257 stretches 8
        // bits to 16, so 255 becomes 65535.
        for (int k = 0; k < 3; ++k) PutLE16(f, mapAt + 2 * (k * colors + i), c[k] * 257u);
    }
    memcpy(&f[dataAt], data.data(), data.size());
    return f;
}

}  // namespace

std::vector<uint8_t> BuildTiff(const PageSpec& s, int p) { return TiffBytes(s, p, 0); }

std::vector<uint8_t> BuildJpeg(const PageSpec& s, int p) {
    if (s.fourcc()) return {};
    // Only 8-bit gray pages become one-component files; other palette pages are looked up and
    // expanded to RGB.
    const bool gray = s.bpp == 8 && (s.pixelType == 1 || s.pixelType == 0);
    std::vector<uint8_t> px;
    px.reserve(static_cast<size_t>(s.width) * s.height * (gray ? 1 : 3));
    if (s.documentContent && (s.bpp == 24 || gray)) {  // rows already hold the samples
        for (int y = 0; y < s.height; ++y) {
            std::vector<uint8_t> row = TwainRow(s, p, y);
            px.insert(px.end(), row.begin(), row.end());
        }
        return JpegEncode(px, s.width, s.height, gray ? 1 : 3, s.quality, s.resolution);
    }
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            uint8_t c[3];
            if (s.bpp <= 8)
                PaletteEntry(s, static_cast<int>(PixelValue(s, p, x, y)), c);
            else
                PixelRgb(s, p, x, y, c);
            if (gray)
                px.push_back(c[0]);
            else
                px.insert(px.end(), c, c + 3);
        }
    return JpegEncode(px, s.width, s.height, gray ? 1 : 3, s.quality, s.resolution);
}

// For a page added behind existing file contents: the caller places the bytes at base and has to
// link the directory there, since a non-zero base leaves out the file header.
std::vector<uint8_t> BuildTiffImage(const PageSpec& s, int p, uint32_t base) { return TiffBytes(s, p, base); }

namespace {

// The table is filled on the first call. The complement before and after the loop lets an earlier
// result be passed as crc to continue over more data.
uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc = 0) {
    static uint32_t table[256];
    static bool init = false;
    if (!init) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        init = true;
    }
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

void PutBE32(std::vector<uint8_t>& v, uint32_t x) {
    for (int k = 3; k >= 0; --k) v.push_back(static_cast<uint8_t>(x >> (8 * k)));
}

void PngChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    // The length counts the data alone, while the checksum covers the four type characters as
    // well.
    PutBE32(out, static_cast<uint32_t>(data.size()));
    size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBE32(out, Crc32(&out[at], data.size() + 4));
}

}  // namespace

std::vector<uint8_t> BuildPng(const PageSpec& s, int p) {
    if (s.fourcc() || s.jpeg()) return {};
    const bool direct = s.bpp > 8;
    int n = direct ? 0 : PaletteSize(s);
    // Gray pages whose palette is the full ramp are stored as PNG gray; others keep a palette.
    bool grayRamp = !direct && n == 1 << s.bpp && !(s.vanilla && s.pixelType == 0) &&
                    (s.pixelType == 0 || s.pixelType == 1 || s.documentContent);
    // 2 is RGB, 0 gray and 3 palette; a gray image gets no PLTE chunk.
    const int colourType = direct ? 2 : grayRamp ? 0 : 3;
    const int depth = direct ? 8 : s.bpp;
    std::vector<uint8_t> raw;  // filter byte 0, then the row
    for (int y = 0; y < s.height; ++y) {
        raw.push_back(0);
        if (direct && s.bpp != 24) {
            for (int x = 0; x < s.width; ++x) {
                uint8_t c[3];
                PixelRgb(s, p, x, y, c);
                raw.insert(raw.end(), c, c + 3);
            }
        } else {
            // These rows already suit PNG: packed from the top bit, with red first at 24 bits.
            std::vector<uint8_t> row = TwainRow(s, p, y);
            raw.insert(raw.end(), row.begin(), row.end());
        }
    }
    // zlib stream of stored blocks.
    std::vector<uint8_t> z = {0x78, 0x01};
    // A stored block holds at most 65535 bytes, so 70000 bytes make blocks of 65535 and 4465, with
    // only the second flagged as last. The test for at == 0 gives an empty page its one final
    // block.
    for (size_t at = 0; at < raw.size() || at == 0;) {
        size_t len = raw.size() - at < 65535 ? raw.size() - at : 65535;
        bool last = at + len >= raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<uint8_t>(len));
        z.push_back(static_cast<uint8_t>(len >> 8));
        // Each stored block repeats its length with all bits inverted, low byte first like the
        // length itself.
        z.push_back(static_cast<uint8_t>(~len));
        z.push_back(static_cast<uint8_t>(~len >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + len));
        at += len;
        if (last) break;
    }
    // Adler-32 over the uncompressed bytes, which closes the zlib stream in big-endian order.
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    PutBE32(z, b << 16 | a);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, chunk;
    PutBE32(chunk, static_cast<uint32_t>(s.width));
    PutBE32(chunk, static_cast<uint32_t>(s.height));
    chunk.insert(chunk.end(), {static_cast<uint8_t>(depth), static_cast<uint8_t>(colourType), 0, 0, 0});
    PngChunk(out, "IHDR", chunk);
    if (colourType == 3) {
        chunk.clear();
        for (int i = 0; i < n; ++i) {
            uint8_t c[3];
            PaletteEntry(s, i, c);
            chunk.insert(chunk.end(), c, c + 3);
        }
        PngChunk(out, "PLTE", chunk);
    }
    chunk.clear();
    uint32_t ppm = static_cast<uint32_t>((s.resolution * 10000 + 127) / 254);
    PutBE32(chunk, ppm);
    PutBE32(chunk, ppm);
    chunk.push_back(1);  // metres
    // Has to come before IDAT, as does the palette chunk above.
    PngChunk(out, "pHYs", chunk);
    PngChunk(out, "IDAT", z);
    PngChunk(out, "IEND", {});
    return out;
}

// Rows are rounded up to whole bytes with no padding to 4: ten 1-bit pixels take 2 bytes.
int TwainRowBytes(const PageSpec& s) { return (s.width * s.bpp + 7) / 8; }

std::vector<uint8_t> TwainRow(const PageSpec& s, int p, int y) {
    if (s.documentContent) return DocumentRow(s, p, y);
    std::vector<uint8_t> row = DibRow(s, p, y);
    // Undoes the blue-first order of DibRow; other depths are passed on as they are.
    if (s.bpp == 24)
        for (int x = 0; x < s.width; ++x) std::swap(row[3 * x], row[3 * x + 2]);
    return row;
}

}  // namespace vscan
