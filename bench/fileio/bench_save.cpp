// SaveFile of an A4 page at 300 dpi (TIFF G4 of the bilevel page; TIFF LZW
// and Deflate, PNG and JPEG quality 75 of the colour page) into system
// files, best of several rounds: the whole save road, rules, row services
// and module. The colour page is BGR, as scanned pages are. Run by
// bench/modules/run.sh beside the module-level saves and the tools:
//   bench_save.exe PAGE.rgb PAGE.bw OUT_DIR
#include "fileio/fileio.h"

#include "bench_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

constexpr int32_t kWidth = 2480, kHeight = 3508;

// The page as a bitmap record; packed rows of `rowBytes` each.
bool MakePage(BitmapRecord* b, int32_t bits, const std::vector<uint8_t>& rows, uint32_t rowBytes) {
    const RGBQUAD bilevel[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};  // 1 = black
    if (CreateBitmap(b, BITMAP_RECORD_SIZE, BMT_CONVENTIONAL, kWidth, kHeight, bits, CO_BGR,
                     bits == 1 ? bilevel : nullptr, 1, nullptr, 0) != 1)
        return false;
    b->xResolution = b->yResolution = 300;
    std::vector<uint8_t> line(b->bytesPerLine, 0);
    for (int32_t y = 0; y < kHeight; ++y) {
        memcpy(line.data(), rows.data() + size_t(y) * rowBytes, rowBytes);
        if (bits == 24)
            for (int32_t x = 0; x < kWidth; ++x) std::swap(line[3 * x], line[3 * x + 2]);
        if (PutBitmapRow(b, line.data(), y, b->bytesPerLine) != int32_t(b->bytesPerLine)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: bench_save PAGE.rgb PAGE.bw OUT_DIR\n");
        return 2;
    }
    const int rounds = getenv("VORN_BENCH_ROUNDS") ? atoi(getenv("VORN_BENCH_ROUNDS")) : 5;
    const std::vector<uint8_t> rgb = ReadWholeFile(argv[1]), bw = ReadWholeFile(argv[2]);
    const uint32_t rgbRow = kWidth * 3, bwRow = (kWidth + 7) / 8;
    if (rgb.size() != size_t(rgbRow) * kHeight || bw.size() != size_t(bwRow) * kHeight) {
        fprintf(stderr, "bad page files\n");
        return 1;
    }
    BitmapRecord colour = {}, bilevel = {};
    if (!MakePage(&colour, 24, rgb, rgbRow) || !MakePage(&bilevel, 1, bw, bwRow)) {
        fprintf(stderr, "no memory for the pages\n");
        return 1;
    }
    SaveOptions options;
    InitSaveOptions(&options, sizeof options);
    options.jpegQuality = 75;
    const struct {
        const char* name;
        int32_t format;
        BitmapRecord* page;
        const char* file;
    } runs[] = {{"tif_g4", 29, &bilevel, "save_g4.tif"},
                {"tif_lzw", 17, &colour, "save_lzw.tif"},
                {"tif_deflate", 86, &colour, "save_deflate.tif"},
                {"png", 75, &colour, "save_page.png"},
                {"jpeg_q75", 10, &colour, "save_page.jpg"}};
    for (const auto& r : runs) {
        const std::string out = std::string(argv[3]) + "\\" + r.file;
        double best = 1e30;
        for (int i = 0; i < rounds; ++i) {
            const double start = Now();
            const int32_t rc = SaveFile(out.c_str(), r.page, r.format, 0, 0, 0, nullptr, nullptr, &options);
            const double took = Now() - start;
            if (rc != 1) {
                fprintf(stderr, "%s: %d\n", r.name, rc);
                return 1;
            }
            if (took < best) best = took;
        }
        printf("%s %.1f\n", r.name, best * 1000);
    }
    FreeBitmap(&colour);
    FreeBitmap(&bilevel);
    return 0;
}
