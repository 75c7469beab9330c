#include "jpeg.h"

#include <math.h>

namespace vscan {
namespace {

const uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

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
    std::vector<uint8_t> symbols;
    int length;
    uint16_t code[256];
    bool has[256];
};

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
    h.symbols.push_back(0xF0);
    for (int run = 0; run < 16; ++run)
        for (int size = 1; size <= 10; ++size) h.symbols.push_back(static_cast<uint8_t>(run << 4 | size));
    for (size_t i = 0; i < h.symbols.size(); ++i) {
        h.code[h.symbols[i]] = static_cast<uint16_t>(i);
        h.has[h.symbols[i]] = true;
    }
    return h;
}

class Bits {
public:
    explicit Bits(std::vector<uint8_t>& out) : out_(out) {}
    void Put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc_ = static_cast<uint8_t>(acc_ << 1 | ((value >> i) & 1));
            if (++count_ == 8) Flush();
        }
    }
    void Finish() {
        while (count_) Put(1, 1);  // pad with ones
    }

private:
    void Flush() {
        out_.push_back(acc_);
        if (acc_ == 0xFF) out_.push_back(0);  // stuffing
        acc_ = 0;
        count_ = 0;
    }
    std::vector<uint8_t>& out_;
    uint8_t acc_ = 0;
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
    Word(o, 2 + 1 + 16 + static_cast<int>(h.symbols.size()));
    o.push_back(static_cast<uint8_t>(cls << 4 | id));
    for (int len = 1; len <= 16; ++len) o.push_back(static_cast<uint8_t>(len == h.length ? h.symbols.size() : 0));
    o.insert(o.end(), h.symbols.begin(), h.symbols.end());
}

int Category(int v) {
    int a = v < 0 ? -v : v, n = 0;
    while (a) {
        ++n;
        a >>= 1;
    }
    return n;
}

void PutValue(Bits& b, int v, int n) {
    if (!n) return;
    b.Put(static_cast<uint32_t>(v < 0 ? v + (1 << n) - 1 : v), n);
}

void ForwardDct(const float in[64], float out[64]) {
    static float c[8][8];
    static bool init = false;
    if (!init) {
        for (int u = 0; u < 8; ++u)
            for (int x = 0; x < 8; ++x)
                c[u][x] =
                    static_cast<float>((u ? 0.5 : sqrt(0.125)) * cos((2 * x + 1) * u * 3.14159265358979323846 / 16));
        init = true;
    }
    float tmp[64];
    for (int y = 0; y < 8; ++y)
        for (int u = 0; u < 8; ++u) {
            float s = 0;
            for (int x = 0; x < 8; ++x) s += c[u][x] * in[y * 8 + x];
            tmp[y * 8 + u] = s;
        }
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            float s = 0;
            for (int y = 0; y < 8; ++y) s += c[v][y] * tmp[y * 8 + u];
            out[v * 8 + u] = s;
        }
}

}  // namespace

std::vector<uint8_t> JpegEncode(const std::vector<uint8_t>& pixels, int width, int height, int components, int quality,
                                int dpi) {
    std::vector<uint8_t> o;
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535 || (components != 1 && components != 3)) return o;
    if (quality < 1) quality = 1;
    if (quality > 100) quality = 100;
    int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    uint8_t q[2][64];
    for (int i = 0; i < 64; ++i) {
        int l = (kLumaQ[i] * scale + 50) / 100, ch = (kChromaQ[i] * scale + 50) / 100;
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

    Bits bits(o);
    int previousDc[3] = {0, 0, 0};
    for (int by = 0; by < height; by += 8)
        for (int bx = 0; bx < width; bx += 8)
            for (int k = 0; k < components; ++k) {
                float block[64], coef[64];
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x) {
                        int sx = bx + x < width ? bx + x : width - 1, sy = by + y < height ? by + y : height - 1;
                        const uint8_t* p = &pixels[(static_cast<size_t>(sy) * width + sx) * components];
                        float v;
                        if (components == 1) {
                            v = p[0];
                        } else {
                            float r = p[0], g = p[1], b = p[2];
                            v = k == 0   ? 0.299f * r + 0.587f * g + 0.114f * b
                                : k == 1 ? -0.168736f * r - 0.331264f * g + 0.5f * b + 128
                                         : 0.5f * r - 0.418688f * g - 0.081312f * b + 128;
                        }
                        block[y * 8 + x] = v - 128;
                    }
                ForwardDct(block, coef);
                int zz[64];
                for (int i = 0; i < 64; ++i) {
                    int at = kZigzag[i];
                    zz[i] = static_cast<int>(lroundf(coef[at] / q[k ? 1 : 0][at]));
                }
                int diff = zz[0] - previousDc[k];
                previousDc[k] = zz[0];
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
                    while (run > 15) {
                        bits.Put(ac.code[0xF0], ac.length);
                        run -= 16;
                    }
                    int size = Category(v);
                    bits.Put(ac.code[run << 4 | size], ac.length);
                    PutValue(bits, v, size);
                    run = 0;
                }
                if (run) bits.Put(ac.code[0x00], ac.length);
            }
    bits.Finish();
    Marker(o, 0xD9);
    return o;
}

}  // namespace vscan
