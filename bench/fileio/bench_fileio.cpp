// CCITT Group 4 line counting of a dense page (a colour change at every
// pixel), at three widths, beside a blank page of the same data size, in the same run. The
// ratio is the cost of one code of the dense page over one code of the
// blank page: it stays near 1 when decoding is linear in the codes, and
// grows with the width when each code searches the reference line again.
#include <stdio.h>
#include <windows.h>

#include <vector>

#include "modules/common/ccitt.h"

namespace {
using vorn::modules::CcittDecoder;
using vorn::modules::CcittMode;

const int kRounds = 3;

double Now() {
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return double(t.QuadPart) / double(freq.QuadPart);
}

class BitWriter {
public:
    void Put(uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) {
            if (bits_ % 8 == 0) bytes_.push_back(0);
            if ((code >> i) & 1) bytes_.back() |= uint8_t(0x80 >> (bits_ % 8));
            ++bits_;
        }
    }
    size_t bits() const { return bits_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    size_t bits_ = 0;
};

// One horizontal-mode line of single-pixel runs, then V0 codes only.
std::vector<uint8_t> DensePage(uint32_t width, uint32_t lines, size_t* codes) {
    BitWriter w;
    for (uint32_t x = 0; x < width; x += 2) {
        w.Put(0x1, 3);
        w.Put(0x7, 6);
        w.Put(0x2, 3);
    }
    for (uint32_t y = 1; y < lines; ++y)
        for (uint32_t x = 0; x < width; ++x) w.Put(0x1, 1);
    *codes = size_t(lines) * width;
    return w.bytes();
}

// Blank lines, one V0 code each, as many bytes as the dense page.
std::vector<uint8_t> BlankPage(size_t bytes, size_t* codes) {
    *codes = bytes * 8;
    return std::vector<uint8_t>(bytes, 0xFF);
}

double Best(const std::vector<uint8_t>& page, uint32_t width, uint32_t* lines) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double t0 = Now();
        *lines = CcittDecoder::CountLines(page.data(), page.size(), width, CcittMode::G4);
        const double t = Now() - t0;
        if (t < best) best = t;
    }
    return best;
}
}  // namespace

int main() {
    for (uint32_t width : {1728u, 4960u, 9920u}) {
        const uint32_t lines = 1382400 / width;  // the same codes at every width
        size_t denseCodes = 0, blankCodes = 0;
        const std::vector<uint8_t> dense = DensePage(width, lines, &denseCodes);
        const std::vector<uint8_t> blank = BlankPage(dense.size(), &blankCodes);
        uint32_t denseLines = 0, blankLines = 0;
        const double td = Best(dense, width, &denseLines), tb = Best(blank, width, &blankLines);
        const double perDense = td / double(denseCodes), perBlank = tb / double(blankCodes);
        printf(
            "G4 width %5u, %4u dense lines (%6zu bytes): %6.1f ms; blank: %6.1f ms, %u lines; "
            "cost per code dense/blank %.2f\n",
            width, denseLines, dense.size(), td * 1e3, tb * 1e3, blankLines, perDense / perBlank);
    }
    return 0;
}
