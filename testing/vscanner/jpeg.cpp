/*
 * Encodes gray or RGB samples as a complete baseline JPEG in one pass. JpegEncode writes the
 * headers and tables, then takes the picture in 8x8 blocks through colour conversion, forward DCT,
 * quantisation and Huffman coding. Headers and coded bits go to the same output vector, so the bit
 * writer must be finished before the end marker is added. The DCT leaves its results scaled, and
 * the multipliers from Divisors undo that scaling while they quantise.
 */
#include "jpeg.h"

#include <math.h>
#include <xmmintrin.h>

namespace vscan {
namespace {

// Maps a scan position to an index in row order: position 2 is entry 8, the first coefficient of
// the second row. Quantisation tables and coefficients both have to use this order in the stream.
const uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// In row order, not scan order. At quality 50 the scale is 100 and the values are used unchanged.
const uint8_t kLumaQ[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                            14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                            18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                            49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t kChromaQ[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
                              99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Huffman tables with codes of one length: DC categories 0..11 in 4 bits, the 162
// AC symbols (EOB, ZRL, run/size 1..10) in 8 bits.
struct Huffman {
    // In the order the table segment lists them; a symbol's position here is also its code.
    std::vector<uint8_t> symbols;
    int length;
    // Indexed by symbol, not by position.
    uint16_t code[256];
    bool has[256];
};

// The codes are 0000 to 1011. The all-ones code, which JPEG does not allow, stays unused; the same
// holds for the 162 codes of 8 bits in MakeAc.
Huffman MakeDc() {
    Huffman h{};
    h.length = 4;
    for (int s = 0; s < 12; ++s) h.symbols.push_back(static_cast<uint8_t>(s));
    for (size_t i = 0; i < h.symbols.size(); ++i) {
        h.code[h.symbols[i]] = static_cast<uint16_t>(i);
        h.has[h.symbols[i]] = true;
    }
    return h;
}

Huffman MakeAc() {
    Huffman h{};
    h.length = 8;
    h.symbols.push_back(0x00);
    // End of block gets code 0 and the sixteen-zeros symbol code 1. Run 2 with size 3, symbol
    // 0x23, follows at 2 + 2 * 10 + 2 = 24.
    h.symbols.push_back(0xF0);
    for (int run = 0; run < 16; ++run)
        for (int size = 1; size <= 10; ++size) h.symbols.push_back(static_cast<uint8_t>(run << 4 | size));
    for (size_t i = 0; i < h.symbols.size(); ++i) {
        h.code[h.symbols[i]] = static_cast<uint16_t>(i);
        h.has[h.symbols[i]] = true;
    }
    return h;
}

// Entropy-coded bits, most significant first, with 0xFF bytes stuffed.
class Bits {
public:
    explicit Bits(std::vector<uint8_t>& out) : out_(out) {}
    // Between calls fewer than 8 bits are pending, so with n up to 16 at most 23 bits sit in the
    // 32-bit accumulator.
    void Put(uint32_t value, int n) {  // n <= 16
        acc_ = acc_ << n | (value & ((1u << n) - 1));
        count_ += n;
        while (count_ >= 8) {
            count_ -= 8;
            uint8_t b = static_cast<uint8_t>(acc_ >> count_);
            out_.push_back(b);
            // A decoder would read 0xFF followed by a non-zero byte as a marker; the zero marks it
            // as data.
            if (b == 0xFF) out_.push_back(0);
        }
        acc_ &= (1u << count_) - 1;
    }
    void Finish() {
        // Put keeps only the low bits of 0x7F: with 3 bits pending it adds five ones and completes
        // the byte.
        if (count_) Put(0x7F, 8 - count_);  // pad with ones
    }

private:
    std::vector<uint8_t>& out_;
    uint32_t acc_ = 0;
    int count_ = 0;
};

void Marker(std::vector<uint8_t>& o, uint8_t m) {
    o.push_back(0xFF);
    o.push_back(m);
}
void Word(std::vector<uint8_t>& o, int v) {
    o.push_back(static_cast<uint8_t>(v >> 8));
    o.push_back(static_cast<uint8_t>(v & 0xff));
}

void PutHuffmanTable(std::vector<uint8_t>& o, int cls, int id, const Huffman& h) {
    Marker(o, 0xC4);
    // The length counts itself, the class/id byte, the 16 counts and the symbols: 31 for DC and
    // 181 for AC.
    Word(o, 2 + 1 + 16 + static_cast<int>(h.symbols.size()));
    o.push_back(static_cast<uint8_t>(cls << 4 | id));
    for (int len = 1; len <= 16; ++len) o.push_back(static_cast<uint8_t>(len == h.length ? h.symbols.size() : 0));
    o.insert(o.end(), h.symbols.begin(), h.symbols.end());
}

// The number of bits in |v|, so 5 and -5 both give 3. Zero is handled apart because __builtin_clz
// is undefined for it.
int Category(int v) {
    unsigned a = static_cast<unsigned>(v < 0 ? -v : v);
    return a ? 32 - __builtin_clz(a) : 0;
}

// n must be Category(v). Positive values go out as they are, negative ones as v + 2^n - 1: for n =
// 3, 5 is 101 and -5 is 010, so the first bit tells the sign.
void PutValue(Bits& b, int v, int n) {
    if (!n) return;
    b.Put(static_cast<uint32_t>(v < 0 ? v + (1 << n) - 1 : v), n);
}

// One 8-point pass of the Arai-Agui-Nakajima forward DCT, in place at stride k:
// the outputs are the DCT's scaled by the factors of kAanScale (see Divisors).
void Aan8(float* d, int k) {
    // All eight inputs are folded into sums and differences before anything is stored, which is
    // what lets the pass work in place. The sums feed the even outputs, the differences the odd
    // ones.
    float t0 = d[0] + d[7 * k], t7 = d[0] - d[7 * k], t1 = d[k] + d[6 * k], t6 = d[k] - d[6 * k];
    float t2 = d[2 * k] + d[5 * k], t5 = d[2 * k] - d[5 * k], t3 = d[3 * k] + d[4 * k], t4 = d[3 * k] - d[4 * k];
    float e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
    d[0] = e10 + e11;
    d[4 * k] = e10 - e11;
    float z1 = (e12 + e13) * 0.707106781f;
    d[2 * k] = e13 + z1;
    d[6 * k] = e13 - z1;
    float o10 = t4 + t5, o11 = t5 + t6, o12 = t6 + t7;
    // z5 is shared by z2 and z4, which saves a multiplication in the rotation.
    float z5 = (o10 - o12) * 0.382683433f, z2 = 0.541196100f * o10 + z5, z4 = 1.306562965f * o12 + z5;
    float z3 = o11 * 0.707106781f, z11 = t7 + z3, z13 = t7 - z3;
    d[5 * k] = z13 + z2;
    d[3 * k] = z13 - z2;
    d[k] = z11 + z4;
    d[7 * k] = z11 - z4;
}

void ForwardDct(float block[64]) {
    for (int y = 0; y < 8; ++y) Aan8(block + 8 * y, 1);
    for (int x = 0; x < 8; ++x) Aan8(block + x, 8);
}

// Multipliers that turn the scaled DCT outputs into quantised coefficients.
void Divisors(const uint8_t q[64], float out[64]) {
    static const double kAanScale[8] = {1.0, 1.387039845, 1.306562965, 1.175875602,
                                        1.0, 0.785694958, 0.541196100, 0.275899379};
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            out[v * 8 + u] = static_cast<float>(1.0 / (q[v * 8 + u] * kAanScale[v] * kAanScale[u] * 8.0));
}

}  // namespace

std::vector<uint8_t> JpegEncode(const std::vector<uint8_t>& pixels, int width, int height, int components, int quality,
                                int dpi) {
    std::vector<uint8_t> o;
    // The frame header stores both sizes in 16 bits. Unusable arguments give an empty vector.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535 || (components != 1 && components != 3)) return o;
    if (quality < 1) quality = 1;
    if (quality > 100) quality = 100;
    // Quality 25 gives 200 percent, 75 gives 50 and 100 gives 0, where the clamp below turns every
    // entry into 1.
    int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    uint8_t q[2][64];
    for (int i = 0; i < 64; ++i) {
        int l = (kLumaQ[i] * scale + 50) / 100, ch = (kChromaQ[i] * scale + 50) / 100;
        // Entries are written as single bytes, and a zero would make Divisors divide by zero.
        q[0][i] = static_cast<uint8_t>(l < 1 ? 1 : l > 255 ? 255 : l);
        q[1][i] = static_cast<uint8_t>(ch < 1 ? 1 : ch > 255 ? 255 : ch);
    }
    const Huffman dc = MakeDc(), ac = MakeAc();

    Marker(o, 0xD8);
    Marker(o, 0xE0);  // JFIF
    Word(o, 16);
    const char jfif[5] = {'J', 'F', 'I', 'F', 0};
    o.insert(o.end(), jfif, jfif + 5);
    o.push_back(1);
    o.push_back(1);
    o.push_back(1);  // dots per inch
    Word(o, dpi > 0 && dpi < 65536 ? dpi : 72);
    Word(o, dpi > 0 && dpi < 65536 ? dpi : 72);
    o.push_back(0);
    o.push_back(0);
    for (int t = 0; t < (components == 3 ? 2 : 1); ++t) {
        Marker(o, 0xDB);
        Word(o, 2 + 65);
        o.push_back(static_cast<uint8_t>(t));
        // q stays in row order for Divisors; only the written copy is reordered.
        for (int i = 0; i < 64; ++i) o.push_back(q[t][kZigzag[i]]);
    }
    Marker(o, 0xC0);
    Word(o, 8 + 3 * components);
    o.push_back(8);
    Word(o, height);
    Word(o, width);
    o.push_back(static_cast<uint8_t>(components));
    for (int k = 0; k < components; ++k) {
        o.push_back(static_cast<uint8_t>(k + 1));
        o.push_back(0x11);
        o.push_back(static_cast<uint8_t>(k ? 1 : 0));
    }
    PutHuffmanTable(o, 0, 0, dc);
    PutHuffmanTable(o, 1, 0, ac);
    Marker(o, 0xDA);
    Word(o, 6 + 2 * components);
    o.push_back(static_cast<uint8_t>(components));
    for (int k = 0; k < components; ++k) {
        o.push_back(static_cast<uint8_t>(k + 1));
        o.push_back(0x00);  // both components use tables 0
    }
    o.push_back(0);
    o.push_back(63);
    o.push_back(0);

    o.reserve(o.size() + static_cast<size_t>(width) * height * components / 3);
    // Holds a reference to o, so nothing else may append to o until Finish has run.
    Bits bits(o);
    float divisors[2][64];
    Divisors(q[0], divisors[0]);
    Divisors(q[1], divisors[1]);
    // DC values are coded as the difference from the same component's previous block.
    int previousDc[3] = {0, 0, 0};
    for (int by = 0; by < height; by += 8)
        for (int bx = 0; bx < width; bx += 8) {
            // The block's samples (edges repeated), as Y, Cb, Cr planes.
            float block[3][64];
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    // A width of 10 makes the second block read columns 8 and 9, then column 9 six
                    // more times.
                    int sx = bx + x < width ? bx + x : width - 1, sy = by + y < height ? by + y : height - 1;
                    const uint8_t* p = &pixels[(static_cast<size_t>(sy) * width + sx) * components];
                    if (components == 1) {
                        block[0][y * 8 + x] = p[0] - 128.0f;
                    } else {
                        float r = p[0], g = p[1], b = p[2];
                        block[0][y * 8 + x] = 0.299f * r + 0.587f * g + 0.114f * b - 128;
                        // The chroma values are already centred on zero, so only luma and gray
                        // have 128 taken off.
                        block[1][y * 8 + x] = -0.168736f * r - 0.331264f * g + 0.5f * b;
                        block[2][y * 8 + x] = 0.5f * r - 0.418688f * g - 0.081312f * b;
                    }
                }
            for (int k = 0; k < components; ++k) {
                ForwardDct(block[k]);
                const float* div = divisors[k ? 1 : 0];
                int zz[64];
                for (int i = 0; i < 64; ++i) {
                    int at = kZigzag[i];
                    zz[i] = _mm_cvtss_si32(_mm_set_ss(block[k][at] * div[at]));  // to nearest
                }
                int diff = zz[0] - previousDc[k];
                previousDc[k] = zz[0];
                // Keeps the category at 11 or less, the last one the DC table has a code for. The
                // AC clamp does the same for size 10.
                if (diff > 2047) diff = 2047;
                if (diff < -2047) diff = -2047;
                int cat = Category(diff);
                bits.Put(dc.code[cat], dc.length);
                PutValue(bits, diff, cat);
                int run = 0;
                for (int i = 1; i < 64; ++i) {
                    int v = zz[i];
                    if (v > 1023) v = 1023;
                    if (v < -1023) v = -1023;
                    if (!v) {
                        ++run;
                        continue;
                    }
                    // Long zero runs are split only once a non-zero value follows. Twenty zeros
                    // and then 5 give 0xF0, symbol 0x43 and the bits 101.
                    while (run > 15) {
                        bits.Put(ac.code[0xF0], ac.length);
                        run -= 16;
                    }
                    int size = Category(v);
                    bits.Put(ac.code[run << 4 | size], ac.length);
                    PutValue(bits, v, size);
                    run = 0;
                }
                // Zeros up to the end of the block need just the end-of-block code. A block whose
                // last coefficient is non-zero gets none.
                if (run) bits.Put(ac.code[0x00], ac.length);
            }
        }
    bits.Finish();
    Marker(o, 0xD9);
    return o;
}

}  // namespace vscan
