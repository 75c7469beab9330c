// Loads each file named on the command line in the ways the bytes can reach
// the file layer and prints the milliseconds of each (best of several rounds)
// and its ratio to the plain load from disk measured in the same run: from
// memory (LoadBitmapFromMemory), push-fed in 64 KB and in 1 KB pieces, and,
// for a JFIF file, its bytes as 32 KB memory strips through the raw strip
// decoder (raw code 161) into a page made beforehand.
#include "bench_util.h"
#include "fileio/fileio.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kFlags = 0x1 | 0x2;  // allocate and store

int32_t Pushed(const std::vector<uint8_t>& bytes, uint32_t piece, BitmapRecord* b) {
    PushLoadHandle h = nullptr;
    int32_t rc = StartPushLoad(b, 164, 0, 1, kFlags, nullptr, nullptr, &h, nullptr, nullptr);
    if (rc != 1) return rc;
    for (size_t at = 0; at < bytes.size() && rc == 1; at += piece)
        rc = PushLoadData(h, bytes.data() + at, uint32_t(bytes.size() - at < piece ? bytes.size() - at : piece));
    const int32_t end = EndPushLoad(h);
    return rc == 1 ? end : rc;
}

int32_t Decoded(const std::vector<uint8_t>& bytes, const BitmapRecord& like, BitmapRecord* b) {
    RawDecoderStart s;
    memset(&s, 0, sizeof s);
    s.structSize = sizeof s;
    s.bitmap = b;
    s.bitmapStructSize = 164;
    s.rawCode = 161;
    s.width = uint32_t(like.width), s.height = uint32_t(like.height), s.bitsPerPixel = uint32_t(like.bitsPerPixel);
    s.orientation = 1, s.byteOrder = 1, s.colorOrder = 1;
    RawDecoderHandle h = nullptr;
    int32_t rc = StartRawDecoder(&h, &s);
    for (size_t at = 0; at < bytes.size() && rc == 1; at += 32768) {
        RawStripRecord strip;
        memset(&strip, 0, sizeof strip);
        strip.structSize = sizeof strip;
        strip.data = bytes.data() + at;
        strip.byteCount = uint32_t(bytes.size() - at < 32768 ? bytes.size() - at : 32768);
        strip.width = s.width, strip.height = s.height;
        rc = DecodeRawStrip(h, &strip);
    }
    const int32_t end = h ? EndRawDecoder(h) : rc;
    return rc == 1 ? end : rc;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = getenv("VORN_BENCH_ROUNDS") ? atoi(getenv("VORN_BENCH_ROUNDS")) : 5;
    printf("%-12s %10s %10s %8s %10s %8s %10s %8s %10s %8s\n", "file", "disk ms", "memory", "ratio", "push 64K",
           "ratio", "push 1K", "ratio", "strips", "ratio");
    for (int i = 1; i < argc; ++i) {
        const std::vector<uint8_t> bytes = ReadWholeFile(argv[i]);
        const bool jpeg = bytes.size() > 2 && bytes[0] == 0xFF && bytes[1] == 0xD8;
        BitmapRecord like = {};
        double best[5] = {1e30, 1e30, 1e30, 1e30, 1e30};
        for (int r = 0; r < rounds; ++r)
            for (int way = 0; way < (jpeg ? 5 : 4); ++way) {
                BitmapRecord b = {};
                b.structSize = 164;
                const double start = Now();
                int32_t rc;
                switch (way) {
                    case 0: rc = LoadBitmapFile(argv[i], &b, 164, 0, 1, nullptr, nullptr); break;
                    case 1:
                        rc =
                            LoadBitmapFromMemory(bytes.data(), &b, 164, 0, 1, uint32_t(bytes.size()), nullptr, nullptr);
                        break;
                    case 2: rc = Pushed(bytes, 65536, &b); break;
                    case 3: rc = Pushed(bytes, 1024, &b); break;
                    default: rc = Decoded(bytes, like, &b); break;
                }
                const double took = Now() - start;
                if (rc != 1) {
                    printf("%s: way %d failed %d\n", argv[i], way, rc);
                    return 1;
                }
                if (took < best[way]) best[way] = took;
                if (way == 0 && r == 0) like = b;
                if (!(way == 0 && r == 0)) FreeBitmap(&b);
            }
        const char* name = strrchr(argv[i], '/') ? strrchr(argv[i], '/') + 1 : argv[i];
        printf("%-12s %10.2f", name, best[0] * 1000);
        for (int way = 1; way < 5; ++way) {
            if (way == 4 && !jpeg)
                printf(" %10s %8s", "-", "-");
            else
                printf(" %10.2f %8.2f", best[way] * 1000, best[way] / best[0]);
        }
        printf("\n");
        FreeBitmap(&like);
    }
    return 0;
}
