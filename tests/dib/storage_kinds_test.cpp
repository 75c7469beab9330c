// Every storage kind against plain storage: seeded random line, column,
// span, pixel, run, flip, turn, copy and height operations at 1, 8 and 24
// bits replayed on a bitmap of each kind and on a plain one, every byte
// compared after each step; and allocation failures on each kind leaving no
// leak and the bitmap as it was.
#include <gtest/gtest.h>

#include "colour/colour.h"
#include "geometry/geometry.h"
#include "kernel/kernel_seam.h"
#include "tests/support/bitmap.h"
#include "tests/support/fenced_record.h"
#include "tests/support/live_counts.h"
#include "tests/support/pixel_model.h"
#include "tests/support/tile_settings.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The order matters. PLAIN is 0, so loops from 0 meet the reference first and loops from 1 skip
// it. The names below are indexed by these values, and KIND_COUNT serves both as the array size
// and as the answer "of no kind".
enum Kind { PLAIN, DISK, MEMORY_TILES, DISK_TILES, RUNS, STRIPS, KIND_COUNT };
const char* const kKindNames[] = {"plain",      "temporary file",   "memory tiles",
                                  "disk tiles", "run-length lines", "strips"};

// Run-length lines exist at 1 bit, strips at 1 and 24 bits. The tests skip the other pairs, so a
// pair left out here is not tested by the loops that ask this function.
bool KindServes(Kind k, int32_t bits) {
    if (k == RUNS) return bits == 1;
    if (k == STRIPS) return bits == 1 || bits == 24;
    return true;
}

// The thread's memory settings while a bitmap of the kind is made or worked
// on: tiles come from a small tile size and a ceiling of 0 (so that every
// bitmap past one tile gets tiles), disk tiles from a single memory tile and
// a single view.
struct KindSettings {
    // These hold the thread's thresholds found at construction. The destructor puts them back for
    // every kind, also when nothing was changed, so an object must live as long as the work that
    // needs its settings and no longer.
    int32_t reserve, ceiling, tile, tiles, view;
    KindSettings(Kind k, int32_t bits) {
        GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
        if (k == MEMORY_TILES || k == DISK_TILES) {
            // Small enough that the test sizes need many tiles: a line of 40 pixels at 8 bits is
            // 40 bytes, so one tile of 400 bytes holds 10 lines.
            const int32_t tileBytes = bits == 1 ? 64 : bits == 8 ? 400 : 1200;
            SetMemoryThresholds(0, 0, tileBytes, k == MEMORY_TILES ? -100 : 1, 1, 31);
        }
    }
    ~KindSettings() { SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31); }
};

// Both tile kinds ask for conventional memory, as their tiles come from the thresholds and not
// from the type. A bitmap made without a KindSettings object alive would therefore not be the kind
// the test names.
uint32_t MemoryType(Kind k) {
    switch (k) {
        case DISK: return BMT_DISK;
        case RUNS: return BMT_COMPRESSED;
        case STRIPS: return BMT_SUPER_COMPRESSED;
        default: return BMT_CONVENTIONAL;
    }
}

// Whether a record is of the kind (tiles of the disk kind hold disk tiles).
bool OfKind(const BitmapRecord* r, Kind k) {
    // The two tile kinds answer alike, because the flag does not tell where the tiles are.
    // Replay::Run checks separately that the disk kind has more tiles than fit in memory.
    const uint32_t f = r->flags;
    switch (k) {
        case PLAIN: return (f & BF_MEMORY) && !(f & (BF_TILES | BF_RUNLENGTH | BF_STRIPS));
        case DISK: return (f & BF_DISK) != 0;
        case MEMORY_TILES:
        case DISK_TILES: return (f & BF_TILES) != 0;
        case RUNS: return (f & BF_RUNLENGTH) != 0;
        case STRIPS: return (f & BF_STRIPS) != 0;
        default: return false;
    }
}

// Bits of a line byte at `byteInLine` that lie on pixels (the rest is padding).
uint8_t PixelMask(const BitmapRecord* r, uint32_t byteInLine) {
    // Counted in bits from the line's start, highest bit first. With 45 pixels at 1 bit, byte 5
    // begins at bit 40 and has 5 pixels left, so the mask is 0xFF << 3 cut to a byte, 0xF8. Byte 6
    // begins past bit 45 and gives 0.
    const uint64_t bits = (uint64_t)r->width * (uint32_t)r->bitsPerPixel;
    const uint64_t first = (uint64_t)byteInLine * 8;
    if (first + 8 <= bits) return 0xFF;
    if (first >= bits) return 0;
    return (uint8_t)(0xFF << (8 - (bits - first)));
}

// Every byte of every line; run-length lines hold pixels only, so there the
// reference's padding bits count as 0.
std::vector<uint8_t> Bytes(BitmapRecord* r, bool pixelsOnly = false) {
    // The buffer holds the lines in stored order without gaps, so two bitmaps of equal size and
    // depth can be compared with one vector comparison.
    const uint32_t bpl = r->bytesPerLine;
    std::vector<uint8_t> all((size_t)bpl * r->height);
    vorn::BitmapAccess access(r);
    for (int32_t y = 0; y < r->height; ++y) {
        uint8_t* line = all.data() + (size_t)y * bpl;
        // An empty vector stands for a failed read. Two failed reads would compare equal, so a
        // caller that depends on the contents must test for it, as Compare does.
        if (GetBitmapRow(r, line, y, bpl) != (int32_t)bpl) return {};
        if (pixelsOnly)
            for (uint32_t i = 0; i < bpl; ++i) line[i] &= PixelMask(r, i);
    }
    return all;
}

// Keeps one bitmap per storage kind and drives them through the same operations. Run makes them,
// then Step changes them all and Compare holds each against the plain one, so an error shows at
// the step that caused it.
class Replay {
public:
    Replay(int32_t bits, uint32_t seed) : bits_(bits), rng_(seed) {}

    void Run(int32_t steps) {
        // The size is drawn once, before the loop, so that all kinds begin with equal geometry.
        const int32_t w = Pick(40, 90), h = Pick(30, 70);
        for (int k = 0; k < KIND_COUNT; ++k) {
            // The entry of a kind that lacks this depth stays null, and the loops below skip null
            // entries.
            if (!KindServes(Kind(k), bits_)) continue;
            KindSettings settings(Kind(k), bits_);
            maps_[k] = std::make_unique<TestBitmap>();
            ASSERT_EQ(
                CreateBitmap(maps_[k]->get(), 164, MemoryType(Kind(k)), w, h, bits_, CO_BGR, nullptr, 1, nullptr, 0), 1)
                << kKindNames[k];
            ASSERT_TRUE(OfKind(maps_[k]->get(), Kind(k))) << kKindNames[k];
        }
        // The flags cannot show a spill to disk, so the store behind the record's data pointer is
        // read directly. Without more tiles than memory tiles this kind would repeat the memory
        // tile case.
        if (maps_[DISK_TILES]) {
            const TileStore* s = reinterpret_cast<const TileStore*>((*maps_[DISK_TILES])->data);
            ASSERT_GT(s->tileCount, s->memoryTiles) << "tiles spill to disk";
        }
        // A failed ASSERT inside Step or Compare leaves just that function. The loop has to look
        // for it, or later steps would go on with bitmaps that already differ.
        for (int32_t step = 0; step < steps && !testing::Test::HasFatalFailure(); ++step) {
            // The bounds match the case labels in Step, and a new operation needs a higher upper
            // bound here to be drawn at all.
            const int32_t op = Pick(0, 13);
            SCOPED_TRACE(testing::Message() << "step " << step << ", operation " << op);
            Step(op);
            Compare();
        }
    }

private:
    // Every random choice goes through the one generator, so a seed fixes the whole sequence. The
    // distribution's algorithm is left to the standard library, so the same seed may give other
    // steps with another library.
    int32_t Pick(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng_); }
    BitmapRecord* Ref() { return maps_[PLAIN]->get(); }

    std::vector<uint8_t> Random(size_t n) {
        std::vector<uint8_t> v(n);
        for (uint8_t& b : v) b = (uint8_t)Pick(0, 255);
        return v;
    }

    // Runs `op` on every kind's bitmap (under its settings), expecting one result.
    template <typename Op>
    void All(const char* what, Op op) {
        // The plain bitmap exists at every depth and has index 0, so its result is in place before
        // another kind is compared with it. The operation must not draw random numbers itself,
        // since each kind would then get different arguments.
        int32_t expected = 0;
        for (int k = 0; k < KIND_COUNT; ++k) {
            if (!maps_[k]) continue;
            // The settings stay in force during the call because an operation may create new
            // storage, which has to be of the same kind again.
            KindSettings settings(Kind(k), bits_);
            const int32_t rc = op(maps_[k]->get(), Kind(k));
            if (k == PLAIN)
                expected = rc;
            else
                EXPECT_EQ(rc, expected) << what << " on " << kKindNames[k];
        }
    }

    // Bytes for a transfer from byte `offset` of line `line`, padding bits 0.
    std::vector<uint8_t> Masked(int32_t line, uint32_t offset, uint32_t count) {
        std::vector<uint8_t> v = Random(count);
        const BitmapRecord* r = Ref();
        // The position wraps at the line length, so a transfer that runs on into the next line is
        // masked by that line's bytes. With 8 bytes a line, offset 5 and count 5, the masks are
        // those of bytes 5, 6, 7, 0 and 1.
        for (uint32_t i = 0; i < count; ++i) v[i] &= PixelMask(r, (offset + i) % r->bytesPerLine);
        (void)line;
        return v;
    }

    // The arguments of each case are drawn before All is called, so the kinds replay identical
    // data. Sizes are read from the plain bitmap, which Compare has shown to match the others
    // after the previous step.
    void Step(int32_t op) {
        BitmapRecord* ref = Ref();
        const uint32_t bpl = ref->bytesPerLine;
        const int32_t w = ref->width, h = ref->height;
        switch (op) {
            case 0: {  // whole lines, sometimes more than one
                // The count is cut at the bottom edge: from line h - 2, a draw of 3 lines becomes
                // 2.
                const int32_t y = Pick(0, h - 1), lines = std::min(Pick(1, 3), h - y);
                const std::vector<uint8_t> data = Masked(y, 0, bpl * (uint32_t)lines);
                All("PutBitmapRow",
                    [&](BitmapRecord* b, Kind) { return PutBitmapRow(b, data.data(), y, (uint32_t)data.size()); });
                break;
            }
            case 1: {  // part of a line from a pixel, into the next line at times
                const int32_t y = Pick(0, h - 1), x = Pick(0, w - 1);
                const uint32_t from = PixelsToBytes(bits_, (uint32_t)x);
                // The bytes from the starting pixel to the end of the last line, which is the most
                // this write may cover. The count drawn goes up to one and a half lines, so near
                // the bottom it is this limit that applies.
                const uint32_t room = (uint32_t)(h - y) * bpl - from;
                const uint32_t count = (uint32_t)Pick(1, (int32_t)(bpl + bpl / 2));
                const uint32_t n = count < room ? count : room;
                const std::vector<uint8_t> data = Masked(y, from, n);
                All("PutBitmapRowCol",
                    [&](BitmapRecord* b, Kind) { return PutBitmapRowCol(b, data.data(), y, (uint32_t)x, n); });
                break;
            }
            case 2: {  // a column
                const int32_t x = Pick(0, w - 1), count = Pick(1, h), up = Pick(0, 1);
                // At 1 bit a unit is the whole byte that holds the column's pixel, at 8 bits the
                // pixel itself, at 24 bits its three bytes.
                const uint32_t unit = bits_ == 24 ? 3 : 1;
                std::vector<uint8_t> units = Random((size_t)count * unit);
                // As whole bytes are written, the neighbours in the byte change too, and in the
                // last byte of a line the padding bits have to stay 0.
                if (bits_ == 1)
                    for (uint8_t& u : units) u &= PixelMask(ref, (uint32_t)x / 8);
                All("PutBitmapColumn",
                    [&](BitmapRecord* b, Kind) { return PutBitmapColumn(b, units.data(), x, count, up); });
                break;
            }
            case 3: {  // spans of a colour line
                const int32_t y = Pick(0, h - 1);
                // At 1 bit the offset is 0, 8 or 16, because run-length lines take spans from
                // whole bytes only.
                const uint32_t offset = bits_ == 1 ? 8 * (uint32_t)Pick(0, 2) : (uint32_t)Pick(0, 9);
                std::vector<uint32_t> spans;
                for (int32_t k = Pick(1, 3); k > 0; --k) {
                    // The second bound may lie up to 5 pixels past the line's end, so clipping is
                    // exercised too. The pair is put in rising order, and two equal draws make an
                    // empty span.
                    const uint32_t a = (uint32_t)Pick(0, w), b = (uint32_t)Pick(0, w + 5);
                    spans.push_back(a < b ? a : b);
                    spans.push_back(a < b ? b : a);
                }
                const std::vector<uint8_t> colour = Random(bpl + 16);
                All("PutRowSpans", [&](BitmapRecord* b, Kind) {
                    return PutRowSpans(b, colour.data(), y, offset, spans.data(), (uint32_t)spans.size(), 0);
                });
                break;
            }
            case 4: {  // pixels read back
                for (int32_t k = 0; k < 8; ++k) {
                    const int32_t y = Pick(0, h - 1), x = Pick(0, w - 1);
                    // Both buffers start as zeros and are compared over all 8 bytes, so a call
                    // that writes more than the pixel's own bytes differently from plain storage
                    // is noticed.
                    uint8_t want[8] = {}, got[8] = {};
                    ASSERT_EQ(GetPixelBytes(ref, want, y, x), 1);
                    for (int i = 1; i < KIND_COUNT; ++i) {
                        if (!maps_[i]) continue;
                        KindSettings settings(Kind(i), bits_);
                        memset(got, 0, sizeof got);
                        ASSERT_EQ(GetPixelBytes(maps_[i]->get(), got, y, x), 1) << kKindNames[i];
                        // At 1 bit the answer is the byte around the pixel, and run-length lines
                        // hold no padding bits, so those are cleared in the expected byte.
                        if (i == RUNS) want[0] &= PixelMask(ref, (uint32_t)x / 8);
                        EXPECT_EQ(memcmp(want, got, 8), 0) << kKindNames[i] << " pixel " << x << "," << y;
                    }
                }
                break;
            }
            case 5: {  // runs (1 bit)
                // At the other depths the step does nothing, and the comparison after it simply
                // runs on unchanged bitmaps.
                if (bits_ != 1) break;
                const int32_t y = Pick(0, h - 1), x = Pick(0, w - 1), n = Pick(1, w - x);
                std::vector<uint8_t> bits = Random(16);
                std::vector<uint8_t> runs(4 + 2 * 80);
                EncodeCompressedLine(runs.data(), bits.data(), 0, (uint32_t)n);
                All("PutCompressedRow", [&](BitmapRecord* b, Kind) {
                    return PutCompressedRow(b, nullptr, runs.data(), y, (uint32_t)x, (uint32_t)n);
                });
                const int32_t first = Pick(0, h - 1), lines = Pick(1, 4);
                // Whole buffers are compared afterwards. They start as zeros, so bytes written
                // past the runs on one side only also count as a difference.
                std::vector<uint8_t> want(4096), got(4096);
                ASSERT_EQ(GetBitmapRowsCompressed(ref, nullptr, want.data(), first, (uint32_t)lines), 1);
                const int32_t from = Pick(0, w - 1), count = Pick(1, w + 20);
                const bool inside = (int64_t)first * w + from + count <= (int64_t)h * w;
                std::vector<uint8_t> wantRange(4096), gotRange(4096);
                const int32_t rangeRc =
                    GetCompressedRow(ref, nullptr, wantRange.data(), first, (uint32_t)from, (uint32_t)count);
                EXPECT_EQ(rangeRc, inside ? count : VS_INVALID_PARAM);
                for (int i = 1; i < KIND_COUNT; ++i) {
                    if (!maps_[i]) continue;
                    ASSERT_EQ(GetBitmapRowsCompressed(maps_[i]->get(), nullptr, got.data(), first, (uint32_t)lines), 1);
                    EXPECT_EQ(want, got) << kKindNames[i];
                    EXPECT_EQ(GetCompressedRow(maps_[i]->get(), nullptr, gotRange.data(), first, (uint32_t)from,
                                               (uint32_t)count),
                              rangeRc);
                    EXPECT_EQ(wantRange, gotRange) << kKindNames[i];
                }
                // Lines back in: every kind stores the reference's runs.
                All("PutBitmapRowsCompressed", [&](BitmapRecord* b, Kind) {
                    // The lines go back one row lower than they were read, so the write really
                    // changes the contents. Lines read from the last row go to row 0.
                    return PutBitmapRowsCompressed(b, nullptr, want.data(), (first + 1) % h, (uint32_t)lines);
                });
                break;
            }
            case 6: All("FlipBitmapLines", [&](BitmapRecord* b, Kind) { return FlipBitmapLines(b); }); break;
            case 7: All("ReverseBitmapLines", [&](BitmapRecord* b, Kind) { return ReverseBitmapLines(b); }); break;
            case 8: All("Rotate180", [&](BitmapRecord* b, Kind) { return Rotate180(b, 0, 100); }); break;
            case 9: {  // a quarter turn: compressed kinds come back plain, and go back to their kind
                const int32_t d = Pick(0, 1);
                const bool direct = Pick(0, 1) == 1;
                All("Rotate90", [&](BitmapRecord* b, Kind k) -> int32_t {
                    // The compressed kinds take one of two ways at random, the turn on their own
                    // form or the general one, and both must give the plain bitmap's pixels. The
                    // other kinds take the general way in either case.
                    if (direct && (k == RUNS || k == STRIPS)) return TurnCompressed(b, k, d);
                    int32_t rc = Rotate90(b, d, 0, 100);
                    // Compare demands that each bitmap is still of its kind, so one that came back
                    // plain is converted again before the next step.
                    if (rc == VS_OK && (k == RUNS || k == STRIPS) && !OfKind(b, k))
                        rc = ChangeStorageKind(b, k == RUNS ? SK_RUN_LENGTH : SK_STRIPS);
                    return rc;
                });
                break;
            }
            case 10: {  // a whole copy takes the place of each bitmap
                All("CopyBitmap", [&](BitmapRecord* b, Kind k) -> int32_t {
                    TestBitmap copy;
                    const int32_t rc = CopyBitmap(copy.get(), b, 164);
                    if (rc != VS_OK) return rc;
                    const bool tiles = k == MEMORY_TILES || k == DISK_TILES;
                    // A copy of a tiled bitmap may also be plain. A copy of a wrong kind answers
                    // -1000, which differs from the plain bitmap's result and so is reported by
                    // All.
                    if (!OfKind(copy.get(), k) && !(tiles && OfKind(copy.get(), PLAIN))) return -1000;
                    // The old storage is freed before the record is overwritten, because
                    // afterwards nothing would refer to it.
                    FreeBitmap(b);
                    *b = copy.r;
                    // The bitmap now owns the copied storage. Without the release, the copy's
                    // destructor would free it as well.
                    copy.owner.release();
                    return rc;
                });
                break;
            }
            case 11: {  // a rectangle copy, compared, then trimmed in place
                // The rectangle can reach past any side, and with l = -5 and rw = 1 it lies wholly
                // to the left of the bitmap. The copy is still expected to succeed.
                const int32_t l = Pick(-5, w - 2), t = Pick(-5, h - 2), rw = Pick(1, w), rh = Pick(1, h);
                TestBitmap want;
                ASSERT_EQ(CopyBitmapRect(want.get(), ref, 164, l, t, rw, rh), 1);
                for (int k = 1; k < KIND_COUNT; ++k) {
                    if (!maps_[k]) continue;
                    KindSettings settings(Kind(k), bits_);
                    TestBitmap got;
                    ASSERT_EQ(CopyBitmapRect(got.get(), maps_[k]->get(), 164, l, t, rw, rh), 1) << kKindNames[k];
                    EXPECT_TRUE(OfKind(got.get(), Kind(k)) || (k >= MEMORY_TILES && k <= DISK_TILES)) << kKindNames[k];
                    // If the copy has run-length lines, both sides are read as pixels only, since
                    // the plain one may carry padding bits that the other cannot hold.
                    EXPECT_EQ(Bytes(got.get(), OfKind(got.get(), RUNS)), Bytes(want.get(), OfKind(got.get(), RUNS)))
                        << "rectangle copy of " << kKindNames[k];
                }
                // Half the time the same rectangle is applied in place, so the bitmaps change size
                // during the replay and later steps draw from the new size.
                if (Pick(0, 1)) All("TrimBitmap", [&](BitmapRecord* b, Kind) { return TrimBitmap(b, l, t, rw, rh); });
                break;
            }
            case 12: {  // a new height
                // The new height can be smaller or larger than the old one, so both dropped and
                // added lines are compared with plain storage.
                const int32_t nh = Pick(10, 80);
                All("SetBitmapHeight", [&](BitmapRecord* b, Kind) { return SetBitmapHeight(b, nh); });
                break;
            }
            case 13: {  // to plain storage and back
                All("ChangeStorageKind", [&](BitmapRecord* b, Kind k) -> int32_t {
                    // Kinds without a compressed form have nothing to convert. They answer VS_OK
                    // to match the plain bitmap, which takes this way too.
                    if (k != RUNS && k != STRIPS) return VS_OK;
                    int32_t rc = ChangeStorageKind(b, SK_PLAIN);
                    if (rc == VS_OK) rc = ChangeStorageKind(b, k == RUNS ? SK_RUN_LENGTH : SK_STRIPS);
                    return rc;
                });
                break;
            }
        }
    }

    // The quarter turn on the compressed form, into a new record of the kind.
    int32_t TurnCompressed(BitmapRecord* b, Kind k, int32_t d) {
        // Until the turn has succeeded only the new record is written, so an early return leaves
        // the bitmap as it was and the half-made result goes with its owner.
        TestBitmap turned;
        int32_t rc = CreateBitmapLike(turned.get(), b, 164, b->height, b->width, b->bitsPerPixel, BP_STORAGE);
        if (rc != VS_OK) return rc;
        rc = k == RUNS ? RotateRunLengthLines90(b, turned.get(), d, 0, 100)
                       : Rotate90StripBitmap(b, turned.get(), d, 0, 100);
        if (rc != VS_OK) return rc;
        // The sides are exchanged, so the resolutions are too, as the turned record was made from
        // the unturned one.
        turned->xResolution = b->yResolution;
        turned->yResolution = b->xResolution;
        // First the old storage goes, then the record is replaced, then the temporary gives up
        // ownership. In another order the storage would be lost or freed twice.
        DestroyBitmapLike(b, BP_STORAGE);
        *b = turned.r;
        turned.owner.release();
        return VS_OK;
    }

    void Compare() {
        BitmapRecord* ref = Ref();
        // Two references are needed: the bytes as stored, and the same with padding cleared for
        // run-length lines.
        const std::vector<uint8_t> want = Bytes(ref), pixels = Bytes(ref, true);
        // A failed read gives an empty vector, which must not pass as a match with another failed
        // read.
        ASSERT_FALSE(want.empty());
        for (int k = 1; k < KIND_COUNT; ++k) {
            if (!maps_[k]) continue;
            BitmapRecord* b = maps_[k]->get();
            ASSERT_EQ(b->width, ref->width) << kKindNames[k];
            ASSERT_EQ(b->height, ref->height) << kKindNames[k];
            // The same sizes as in KindSettings, repeated here, so a change there has to be made
            // in both places.
            const uint32_t tileBytes = bits_ == 1 ? 64 : bits_ == 8 ? 400 : 1200;
            if ((k == MEMORY_TILES || k == DISK_TILES) && OfKind(b, PLAIN)) {
                // Tiles remade smaller than one tile are one mapping; once
                // larger again they are tiled anew.
                if (b->dataSize <= tileBytes) continue;
                KindSettings settings(Kind(k), bits_);
                // A trim or a lower height can shrink a tiled bitmap to one mapping, and it does
                // not become tiled again by itself. Making tiles here, before the contents are
                // compared, also checks that this change keeps the bytes.
                ASSERT_EQ(SetBitmapMemoryInfo(b, BMT_TILES, 3 * b->bytesPerLine, 0, k == MEMORY_TILES ? 1000 : 1, 1, 1,
                                              1 | 2 | 8 | 16 | 32),
                          1);
            }
            ASSERT_TRUE(OfKind(b, Kind(k))) << kKindNames[k] << " flags " << b->flags;
            const std::vector<uint8_t> got = Bytes(b);
            ASSERT_EQ(got, k == RUNS ? pixels : want) << kKindNames[k];
        }
    }

    // Fixed for the whole replay; the operations change size and contents but not the depth.
    int32_t bits_;
    // Shared by the choice of operations, their arguments and their data, so an extra draw
    // anywhere shifts everything that follows it.
    std::mt19937 rng_;
    // Indexed by Kind, with null for kinds that do not serve the depth. The plain entry is the
    // reference and is present in each replay.
    std::unique_ptr<TestBitmap> maps_[KIND_COUNT];
};

}  // namespace

// Nine separate replays of 160 steps, three seeds at each depth. A fatal failure ends the test at
// once, with the depth and seed in the trace that are needed to repeat it.
TEST(StorageKinds, EveryKindMatchesPlainStorage) {
    for (int32_t bits : {1, 8, 24})
        for (uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, seed " << seed);
            Replay(bits, seed).Run(160);
            if (HasFatalFailure()) return;
        }
}

namespace {

// An operation under the failure sweep. It must answer VS_OK on success and something else on
// failure, because the sweep counts failures by that value alone.
struct Operation {
    const char* what;
    int32_t (*run)(BitmapRecord* b);
};

const Operation kOperations[] = {
    {"copy",
     [](BitmapRecord* b) {
         // The copy is local and released on return, so the live counts after a successful run
         // match those from before.
         TestBitmap copy;
         return CopyBitmap(copy.get(), b, 164);
     }},
    {"quarter turn", [](BitmapRecord* b) { return Rotate90(b, 1, 0, 100); }},
    {"half turn by rotation", [](BitmapRecord* b) { return RotateBitmapEx(b, 18000, 0, 0, 0, 100, 0.0f, 0.0f); }},
    {"rotation by 20 degrees", [](BitmapRecord* b) { return RotateBitmap(b, 2000, 0, 0); }},
    {"flip", [](BitmapRecord* b) { return FlipBitmap(b); }},
    {"mirror", [](BitmapRecord* b) { return ReverseBitmap(b); }},
    {"trim", [](BitmapRecord* b) { return TrimBitmap(b, 3, 2, b->width - 5, b->height - 4); }},
    {"taller", [](BitmapRecord* b) { return SetBitmapHeight(b, b->height + 21); }},
    {"to plain", [](BitmapRecord* b) { return ChangeStorageKind(b, SK_PLAIN); }},
    {"line",
     [](BitmapRecord* b) {
         // PutBitmapRow answers a byte count, which LineResult turns into the status that the
         // sweep expects.
         std::vector<uint8_t> line(b->bytesPerLine, 0x5A);
         return vorn::LineResult(PutBitmapRow(b, line.data(), 17, b->bytesPerLine), b->bytesPerLine, VS_WRITE_ERROR);
     }},
    {"spans",
     [](BitmapRecord* b) {
         std::vector<uint8_t> colour(b->bytesPerLine + 8, 0xA5);
         // Two spans, pixels 3 to 20 and 25 to 45, both inside the sweep's width of 48, with a gap
         // that has to keep its contents.
         const uint32_t spans[] = {3, 20, 25, 45};
         return PutRowSpans(b, colour.data(), 20, 0, spans, 4, 0);
     }},
};

}  // namespace

// Every allocation on the way of an operation failing in turn, on a bitmap
// of each kind: the operation leaves the bitmap as it was (its geometry,
// kind and every byte), and nothing stays allocated once the bitmap is freed.
TEST(StorageKinds, AllocationFailuresLeaveTheBitmapAsItWas) {
    {
        // The codec modules and the thread's records are had once, before counting.
        TestBitmap warm;
        // One bitmap at 24 bits and one at 1 bit, since those are the two depths strips serve.
        // What stays allocated after their first use would otherwise be counted as a leak.
        CreateBitmap(warm.get(), 164, BMT_SUPER_COMPRESSED, 8, 8, 24, CO_BGR, nullptr, 1, nullptr, 0);
        TestBitmap warm1;
        CreateBitmap(warm1.get(), 164, BMT_SUPER_COMPRESSED, 8, 8, 1, CO_BGR, nullptr, 1, nullptr, 0);
    }
    // Counted per kind, to show at the end that the sweep met real failures and did not pass
    // because nothing was ever made to fail.
    int32_t failures[KIND_COUNT] = {};
    for (int32_t bits : {1, 8, 24})
        for (int k = 0; k < KIND_COUNT; ++k) {
            if (!KindServes(Kind(k), bits)) continue;
            for (const Operation& op : kOperations)
                for (SeamKind seam : {SEAM_GLOBAL, SEAM_HEAP, SEAM_MAPPING, SEAM_FILE}) {
                    // A failure that an operation gets past is not the end:
                    // the sweep goes on until three allocations in a row fail
                    // nothing.
                    bool succeeded = false;
                    // Successful runs in a row. If n = 1 and 2 fail, 3 passes because the
                    // operation found another way, and 4 fails, the count returns to 0 there and
                    // the sweep stops after 5, 6 and 7 pass.
                    int32_t clean = 0;
                    for (int32_t n = 1; n <= 80 && clean < 3; ++n) {
                        SCOPED_TRACE(testing::Message() << bits << " bits, " << kKindNames[k] << ", " << op.what
                                                        << ", seam " << seam << ", allocation " << n);
                        KindSettings settings(Kind(k), bits);
                        // Taken outside the inner block, so that the bitmap's destructor has run
                        // before the counts are compared below.
                        const LiveCounts before = LiveCounts::Now();
                        {
                            TestBitmap b;
                            ASSERT_EQ(CreateBitmap(b.get(), 164, MemoryType(Kind(k)), 48, 32, bits, CO_BGR, nullptr, 1,
                                                   nullptr, 0),
                                      1);
                            std::mt19937 rng(n);
                            std::vector<uint8_t> line(b->bytesPerLine);
                            for (int32_t y = 0; y < 32; ++y) {
                                for (uint32_t i = 0; i < line.size(); ++i)
                                    line[i] = (uint8_t)(rng() & PixelMask(b.get(), i));
                                // Each line is masked to its pixels before it is written, so the
                                // bytes read back later do not depend on how a kind treats
                                // padding.
                                ASSERT_EQ(PutBitmapRow(b.get(), line.data(), y, b->bytesPerLine),
                                          (int32_t)b->bytesPerLine);
                            }
                            const std::vector<uint8_t> bytes = Bytes(b.get());
                            // Only the flags that name the kind are kept, so other flags may
                            // change without failing the test.
                            const uint32_t kind =
                                b->flags & (BF_MEMORY | BF_DISK | BF_TILES | BF_RUNLENGTH | BF_STRIPS);
                            // Armed after the bitmap is made, filled and read, so n counts only
                            // the allocations of the operation itself.
                            KernelSeamFailNth(seam, n);
                            const int32_t rc = op.run(b.get());
                            // Disarmed before the checks, as reading the lines back may allocate
                            // too.
                            KernelSeamReset();
                            clean = rc == VS_OK ? clean + 1 : 0;
                            succeeded |= rc == VS_OK;
                            if (rc != VS_OK) {
                                ++failures[k];
                                EXPECT_EQ(b->width, 48);
                                EXPECT_EQ(b->height, 32);
                                EXPECT_EQ(b->flags & (BF_MEMORY | BF_DISK | BF_TILES | BF_RUNLENGTH | BF_STRIPS), kind);
                                EXPECT_EQ(Bytes(b.get()), bytes);
                            }
                        }
                        EXPECT_EQ(LiveCounts::Now(), before);
                    }
                    // Within the 80 rounds the operation must have succeeded at least once.
                    // Otherwise the sweep would have covered only part of its allocations, or the
                    // operation would fail for another reason.
                    EXPECT_TRUE(succeeded);
                    // Stops at the first combination with a failure, because the rest of the sweep
                    // would repeat similar messages.
                    if (HasFailure()) return;
                }
        }
    // Every kind met failures on its way.
    for (int k = 0; k < KIND_COUNT; ++k) EXPECT_GT(failures[k], 10) << kKindNames[k];
}

namespace {

// One colour or geometry road run on a bitmap; a second bitmap, when the
// road makes one, holds its result.
struct Road {
    // The result is compared between kinds as a plain number, so a road may answer a status or a
    // value of its own, as the colour count does.
    const char* what;
    int32_t (*run)(BitmapRecord* b, BitmapRecord* result);
};

const Road kRoads[] = {
    {"depth change to 24 bits",
     [](BitmapRecord* b, BitmapRecord* result) {
         return ChangeBitmapDepth(b, result, 164, 24, DF_BGR, nullptr, nullptr, 0, nullptr, nullptr);
     }},
    {"depth change to 4 bits",
     [](BitmapRecord* b, BitmapRecord* result) {
         return ChangeBitmapDepth(b, result, 164, 4, PK_FIXED, nullptr, nullptr, 0, nullptr, nullptr);
     }},
    {"dithered depth change to 1 bit",
     [](BitmapRecord* b, BitmapRecord* result) {
         return ChangeBitmapDepth(b, result, 164, 1, PK_FIXED | DEPTH_DITHER(DM_FLOYD_STEINBERG), nullptr, nullptr, 0,
                                  nullptr, nullptr);
     }},
    {"dithered depth change to the cube",
     [](BitmapRecord* b, BitmapRecord* result) {
         return ChangeBitmapDepth(b, result, 164, 8, PK_CUBE | DEPTH_DITHER(DM_FLOYD_STEINBERG), nullptr, nullptr, 0,
                                  nullptr, nullptr);
     }},
    {"gray", [](BitmapRecord* b, BitmapRecord*) { return ConvertToGrayscale(b, 8); }},
    {"resize", [](BitmapRecord* b, BitmapRecord*) { return ResizeBitmap(b, b->width * 3 / 2, b->height / 2, 0); }},
    {"resample",
     [](BitmapRecord* b, BitmapRecord*) { return ResizeBitmap(b, b->width / 2 + 7, b->height * 2, RZ_RESAMPLE); }},
    {"rotation by 30 degrees", [](BitmapRecord* b, BitmapRecord*) { return RotateBitmap(b, 3000, RF_FIT, 0); }},
    {"shear", [](BitmapRecord* b, BitmapRecord*) { return ShearBitmap(b, 1500, 1, 0); }},
    {"vertical shear", [](BitmapRecord* b, BitmapRecord*) { return ShearBitmap(b, -2000, 0, 0); }},
    {"fill", [](BitmapRecord* b, BitmapRecord*) { return FillBitmapWithColor(b, 0x00336699); }},
    {"combine",
     [](BitmapRecord* b, BitmapRecord*) {
         TestBitmap source;
         // The source is plain and has a fixed pattern at the target's depth, so the storage kind
         // of the target is the only thing that varies between runs.
         CreateBitmap(source.get(), 164, BMT_CONVENTIONAL, 20, 15, b->bitsPerPixel, CO_BGR, nullptr, 1, nullptr, 0);
         std::vector<uint8_t> line(source->bytesPerLine);
         for (int32_t y = 0; y < 15; ++y) {
             for (uint32_t i = 0; i < line.size(); ++i) line[i] = (uint8_t)(y * 31 + i * 7);
             PutBitmapRow(source.get(), line.data(), y, source->bytesPerLine);
         }
         return CombineBitmap(b, 9, 5, 20, 15, source.get(), 0, 0, 0x300);
     }},
    {"inversion", [](BitmapRecord* b, BitmapRecord*) { return InvertBitmapBytes(b); }},
    {"orientation change", [](BitmapRecord* b, BitmapRecord*) { return ChangeBitmapOrientation(nullptr, b, 164, 6); }},
    {"orientation into a copy",
     [](BitmapRecord* b, BitmapRecord* result) { return ChangeBitmapOrientation(result, b, 164, 7); }},
    {"device-independent bitmap",
     [](BitmapRecord* b, BitmapRecord* result) {
         // Goes to a device-independent bitmap and back, and it is the bitmap made from it that is
         // compared. A missing handle becomes VS_FAIL, so it cannot pass for a result.
         HGLOBAL dib = DIBFromBitmap(b, DHK_INFO);
         return dib ? BitmapFromDIB(result, 164, dib) : VS_FAIL;
     }},
    {"moved to a device-independent bitmap",
     [](BitmapRecord* b, BitmapRecord* result) {
         HGLOBAL dib = MoveBitmapToDIB(b, DHK_INFO);
         return dib ? BitmapFromDIB(result, 164, dib) : VS_FAIL;
     }},
    {"moved to a device-independent bitmap, turned",
     [](BitmapRecord* b, BitmapRecord* result) {
         // The orientation is set on the record alone, leaving the stored lines as they are, so
         // the move itself has to turn them.
         b->orientation = 6;
         HGLOBAL dib = MoveBitmapToDIB(b, DHK_V5);
         return dib ? BitmapFromDIB(result, 164, dib) : VS_FAIL;
     }},
    {"colour count",
     [](BitmapRecord* b, BitmapRecord*) {
         uint32_t count = 0;
         const int32_t rc = CountBitmapColors(b, &count, nullptr);
         // The offset keeps a count apart from the status values: a bitmap of a single colour
         // answers 1001 and not 1, which is VS_OK. The check on the plain result accepts numbers
         // over 1000 for this reason.
         return rc == VS_OK ? (int32_t)(1000 + count) : rc;
     }},
};

}  // namespace

// The colour and geometry roads give the same pixels from every storage
// kind as from plain storage.
TEST(StorageKinds, ColourAndGeometryRoadsWorkOnEveryKind) {
    for (int32_t bits : {1, 8, 24})
        for (const Road& road : kRoads) {
            // Declared outside the loop over the kinds. The plain run comes first and fills them,
            // and the later kinds are compared with them.
            std::vector<uint8_t> want, wantResult;
            int32_t wantRc = 0;
            for (int k = 0; k < KIND_COUNT; ++k) {
                if (!KindServes(Kind(k), bits)) continue;
                SCOPED_TRACE(testing::Message() << bits << " bits, " << kKindNames[k] << ", " << road.what);
                // Declared before the bitmaps and so destroyed after them: the kind's thresholds
                // are still in force when they are freed.
                KindSettings settings(Kind(k), bits);
                TestBitmap b, result;
                ASSERT_EQ(CreateBitmap(b.get(), 164, MemoryType(Kind(k)), 61, 47, bits, CO_BGR, nullptr, 1, nullptr, 0),
                          1);
                // Seeded by the depth inside the loop, so every kind is given the same pixels.
                std::mt19937 rng(bits);
                std::vector<uint8_t> line(b->bytesPerLine);
                for (int32_t y = 0; y < 47; ++y) {
                    for (uint32_t i = 0; i < line.size(); ++i)
                        line[i] = (uint8_t)((y / 8 + i / 5) % 3 == 0 ? rng() : 0xC3 * (y & 1)) & PixelMask(b.get(), i);
                    ASSERT_EQ(PutBitmapRow(b.get(), line.data(), y, b->bytesPerLine), (int32_t)b->bytesPerLine);
                }
                const int32_t rc = road.run(b.get(), result.get());
                // Padding is cleared for every kind, since the roads are compared by their pixels.
                const std::vector<uint8_t> got = Bytes(b.get(), true);
                // Roads that work in place leave the second record unallocated. They give an empty
                // vector on each kind, which then compares equal.
                const std::vector<uint8_t> gotResult =
                    (result->flags & BF_ALLOCATED) ? Bytes(result.get(), true) : std::vector<uint8_t>{};
                if (k == PLAIN) {
                    wantRc = rc;
                    want = got;
                    wantResult = gotResult;
                    // The reference itself has to succeed, or the other kinds could pass by
                    // failing in the same way.
                    EXPECT_TRUE(rc == VS_OK || rc > 1000) << rc;
                    continue;
                }
                EXPECT_EQ(rc, wantRc);
                EXPECT_EQ(got, want);
                EXPECT_EQ(gotResult, wantResult);
            }
        }
}

namespace {

// A bitmap of the kind, every byte of it random (pixels only), and a plain
// one holding the same.
struct KindPair {
    // The plain bitmap is the reference for the other one, and both get each later write, so they
    // stay comparable over a series of cases.
    TestBitmap plain, other;
    bool Make(Kind k, int32_t bits, int32_t w, int32_t h, std::mt19937& rng) {
        // These settings end with this function. Work on the pair afterwards needs settings of its
        // own, which ForEachKindPair provides.
        KindSettings settings(k, bits);
        if (CreateBitmap(plain.get(), 164, BMT_CONVENTIONAL, w, h, bits, CO_BGR, nullptr, 1, nullptr, 0) != 1)
            return false;
        if (CreateBitmap(other.get(), 164, MemoryType(k), w, h, bits, CO_BGR, nullptr, 1, nullptr, 0) != 1)
            return false;
        // Fails when the bitmap came out as a different kind, so a test cannot run on plain
        // storage under another kind's name.
        if (!OfKind(other.get(), k)) return false;
        const uint32_t bpl = plain->bytesPerLine;
        std::vector<uint8_t> line(bpl);
        for (int32_t y = 0; y < h; ++y) {
            for (uint32_t i = 0; i < bpl; ++i) line[i] = (uint8_t)rng() & PixelMask(plain.get(), i);
            if (PutBitmapRow(plain.get(), line.data(), y, bpl) != (int32_t)bpl) return false;
            if (PutBitmapRow(other.get(), line.data(), y, bpl) != (int32_t)bpl) return false;
        }
        return true;
    }
};

// Runs `body`(kind, bits, plain, other) on a 45 x 9 pair of each kind at each
// depth it serves, under the kind's settings (tiles are sized for 1, 8 and
// 24 bits only).
template <typename F>
void ForEachKindPair(std::initializer_list<int32_t> depths, uint32_t seed, F body) {
    // One generator serves all pairs and is handed to the body too, so the data of a pair depend
    // on the depths and kinds that ran before it.
    std::mt19937 rng(seed);
    for (int32_t bits : depths)
        for (int k = 0; k < KIND_COUNT; ++k) {
            if (!KindServes(Kind(k), bits)) continue;
            const bool tiled = Kind(k) == MEMORY_TILES || Kind(k) == DISK_TILES;
            // The depths other than 1, 8 and 24 are therefore tested on plain and temporary file
            // storage only.
            if (tiled && bits != 1 && bits != 8 && bits != 24) continue;
            SCOPED_TRACE(testing::Message() << kKindNames[k] << ", " << bits << " bits");
            KindPair pair;
            ASSERT_TRUE(pair.Make(Kind(k), bits, 45, 9, rng));
            KindSettings settings(Kind(k), bits);
            // The body gets records owned by the pair and must neither free nor keep them. A fatal
            // failure inside it ends just that call, and the loop goes on with the next pair.
            body(Kind(k), bits, pair.plain.get(), pair.other.get(), rng);
        }
}

}  // namespace

// Line transfers whose buffer is exactly the byte count given, placed at the
// end of readable memory: on every kind a read or write of fewer bytes than
// a line (from a pixel, or running into the next lines) touches no byte
// past the count, and moves the bytes that plain storage moves.
TEST(StorageKinds, LineTransfersStayInsideTheCountGiven) {
    ForEachKindPair(
        {1, 8, 24}, 11, [](Kind k, int32_t bits, BitmapRecord* plain, BitmapRecord* other, std::mt19937& rng) {
            const uint32_t bpl = plain->bytesPerLine;
            struct Case {
                int32_t line;
                uint32_t pixel, count;
            };
            const Case cases[] = {
                {0, 0, 1},    {3, 0, bpl - 1}, {2, 8, 1},        {2, 8, bpl - 1 - PixelsToBytes(bits, 8)},
                {4, 16, bpl}, {8, 0, bpl},     {7, 24, bpl + 3}, {5, 0, 2 * bpl + 1},
                {8, 40, 1},   {0, 0, 9 * bpl}, {6, 32, 5},       {1, 0, 0}};
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message()
                             << "line " << c.line << ", pixel " << c.pixel << ", " << c.count << " bytes");
                // A count of 0 still gets a buffer of 4 bytes. Both buffers are filled with 0xEE,
                // so a byte that should have been left alone shows up in the comparison.
                FencedBytes got(c.count ? c.count : 4, 0xEE), want(c.count ? c.count : 4, 0xEE);
                int32_t rc = 0;
                uintptr_t at = 0;
                ASSERT_EQ(GetBitmapRowCol(plain, want.data(), c.line, c.pixel, c.count), (int32_t)c.count);
                // A fault is caught and reported with its address instead of ending the whole test
                // program.
                EXPECT_TRUE(
                    RunsWithoutFault([&] { rc = GetBitmapRowCol(other, got.data(), c.line, c.pixel, c.count); }, &at))
                    << "read faulted at 0x" << std::hex << at;
                EXPECT_EQ(rc, (int32_t)c.count);
                EXPECT_TRUE(got.bytes() == want.bytes()) << "read";

                // The starting pixel as a byte offset, needed to mask the source by the place each
                // byte has in its line.
                const uint32_t from = PixelsToBytes(bits, c.pixel);
                FencedBytes put(c.count ? c.count : 4);
                for (uint32_t i = 0; i < c.count; ++i)
                    put.data()[i] = (uint8_t)rng() & PixelMask(plain, (from + i) % bpl);
                ASSERT_EQ(PutBitmapRowCol(plain, put.data(), c.line, c.pixel, c.count), (int32_t)c.count);
                // Cleared first, or a call that faulted would leave the count of the read above
                // and seem to have succeeded.
                rc = 0;
                EXPECT_TRUE(
                    RunsWithoutFault([&] { rc = PutBitmapRowCol(other, put.data(), c.line, c.pixel, c.count); }, &at))
                    << "write faulted at 0x" << std::hex << at;
                EXPECT_EQ(rc, (int32_t)c.count);
                // All lines are compared, not just the one written, so a write that strays into a
                // neighbour is found. Both bitmaps take each write, so the cases build on one
                // another.
                EXPECT_TRUE(Bytes(other, k == RUNS) == Bytes(plain, k == RUNS)) << "write";
            }
        });
}

// Column and span writes whose source holds exactly the pixels the call uses
// (a column's units for its line count; a colour line up to the last span's
// end; the span words given), each at the end of readable memory: nothing
// past them is read, on every kind and depth, and the result is that of
// plain storage.
TEST(StorageKinds, ColumnAndSpanSourcesAreReadNoFurtherThanGiven) {
    ForEachKindPair({1, 2, 3, 4, 7, 8, 12, 16, 24, 32, 48}, 23,
                    [](Kind k, int32_t bits, BitmapRecord* plain, BitmapRecord* other, std::mt19937& rng) {
                        uintptr_t at = 0;
                        struct Column {
                            int32_t column, count, up;
                        };
                        // Columns 0 and 44 are the first and last of 45 and take the full height
                        // of 9. The others cover part of the height, with both values of the
                        // direction argument.
                        for (const Column& c :
                             {Column{0, 9, 0}, Column{44, 9, 1}, Column{17, 5, 0}, Column{40, 1, 1}, Column{8, 3, 1}}) {
                            SCOPED_TRACE(testing::Message() << "column " << c.column << ", " << c.count << " lines");
                            // At these depths, and for run-length lines, a column takes one byte
                            // per line; elsewhere the units are packed bit by bit. Five lines at
                            // 12 bits are 60 bits, so 8 bytes, and nine lines at 3 bits are 27
                            // bits, so 4 bytes.
                            const bool wholeBytes = bits == 1 || bits == 4 || bits == 8 || k == RUNS;
                            const uint32_t bytes =
                                wholeBytes ? (uint32_t)c.count : ((uint32_t)c.count * (uint32_t)bits + 7) / 8;
                            FencedBytes units(bytes);
                            for (uint32_t i = 0; i < bytes; ++i) units.data()[i] = (uint8_t)rng();
                            if (bits == 1)
                                for (uint32_t i = 0; i < bytes; ++i)
                                    units.data()[i] &= PixelMask(plain, (uint32_t)c.column / 8);
                            // The plain bitmap is written first and without the fault guard, and
                            // its result and lines are what the other kind is held to.
                            const int32_t want = PutBitmapColumn(plain, units.data(), c.column, c.count, c.up);
                            int32_t rc = 0;
                            EXPECT_TRUE(RunsWithoutFault(
                                [&] { rc = PutBitmapColumn(other, units.data(), c.column, c.count, c.up); }, &at))
                                << "faulted at 0x" << std::hex << at;
                            EXPECT_EQ(rc, want);
                            EXPECT_TRUE(Bytes(other, k == RUNS) == Bytes(plain, k == RUNS));
                        }
                        struct Spans {
                            int32_t line;
                            uint32_t offset;
                            std::vector<uint32_t> words;
                        };
                        const uint32_t step = bits == 1 ? 8 : 1;  // run-length lines take spans from whole bytes
                        // Besides ordinary pairs there are a list of five words whose last has no
                        // partner, a single word that forms no span, an end of 60 past the width
                        // of 45, and a list whose pairs are not in rising order.
                        const Spans spanCases[] = {{0, 0, {0, 45}},
                                                   {1, 0, {3, 4, 10, 17, 30}},
                                                   {2, step, {0, 1}},
                                                   {3, 2 * step, {5, 60}},
                                                   {4, 0, {44, 45, 0, 1}},
                                                   {8, 0, {7}},
                                                   {5, 3 * step, {1, 2, 9, 20}}};
                        for (const Spans& s : spanCases) {
                            SCOPED_TRACE(testing::Message() << "spans on line " << s.line << " from " << s.offset);
                            uint32_t end = 0;
                            // Finds how many colour pixels the spans use. At 8 bits the pair 5, 60
                            // with offset 2 is cut to 45 - 2 = 43. The largest end counts because
                            // the pair 44, 45 is followed by 0, 1, and a last word without a
                            // partner is ignored.
                            for (size_t i = 0; i + 1 < s.words.size(); i += 2)
                                end = std::max(end, std::min(s.words[i + 1], 45 - s.offset));
                            // At least one byte, because the list with a single word uses no
                            // colour pixel at all. In the other cases the buffer ends with the
                            // byte of the last pixel used.
                            FencedBytes colour(std::max(1u, (end * (uint32_t)bits + 7) / 8));
                            for (uint32_t i = 0; i < colour.size(); ++i) colour.data()[i] = (uint8_t)rng();
                            // The span words have a fenced buffer of their own, so taking a
                            // partner for the odd last word would fault.
                            FencedBytes words((uint32_t)(4 * s.words.size()));
                            memcpy(words.data(), s.words.data(), 4 * s.words.size());
                            const int32_t want = PutRowSpans(plain, colour.data(), s.line, s.offset,
                                                             words.as<uint32_t>(), (uint32_t)s.words.size(), 0);
                            int32_t rc = 0;
                            EXPECT_TRUE(RunsWithoutFault(
                                [&] {
                                    rc = PutRowSpans(other, colour.data(), s.line, s.offset, words.as<uint32_t>(),
                                                     (uint32_t)s.words.size(), 0);
                                },
                                &at))
                                << "faulted at 0x" << std::hex << at;
                            EXPECT_EQ(rc, want);
                            EXPECT_TRUE(Bytes(other, k == RUNS) == Bytes(plain, k == RUNS));
                        }
                    });
}

namespace {

// A 1-bit line as the exchange form writes it, built from pixel values: runs
// from a 0-run, no run longer than 65535 (the widths here stay below that).
std::vector<uint8_t> ModelRuns(const std::vector<int>& pixels) {
    // Each change of value closes a run, so the pixels 1, 1, 0 give the runs 0, 2, 1: the leading
    // 0 says that the line does not begin with a 0 pixel. Three runs make 4 + 2 * 3 = 10 bytes.
    std::vector<uint16_t> runs;
    int colour = 0;
    uint16_t run = 0;
    for (int p : pixels) {
        if (p != colour) {
            runs.push_back(run);
            run = 0;
            colour = p;
        }
        ++run;
    }
    // The last run has no change after it to close it. For an empty list this adds a single run of
    // 0.
    runs.push_back(run);
    std::vector<uint8_t> out(4 + 2 * runs.size());
    const uint32_t n = (uint32_t)runs.size();
    // The run count comes first as 32 bits, then the runs as 16 bits each, in the machine's byte
    // order. Copying avoids writing through pointers that may not be aligned.
    memcpy(out.data(), &n, 4);
    memcpy(out.data() + 4, runs.data(), 2 * runs.size());
    return out;
}

// Pixel values of the stored lines of a 1-bit bitmap, from its bytes.
std::vector<std::vector<int>> StoredPixels(BitmapRecord* r) {
    // Pixels are taken from the highest bit down: x = 10 is in byte 1, shifted right by 7 - 2 = 5.
    // The test reads the bytes itself so that the run calls are not checked by one another.
    std::vector<std::vector<int>> lines(r->height, std::vector<int>(r->width));
    std::vector<uint8_t> line(r->bytesPerLine);
    for (int32_t y = 0; y < r->height; ++y) {
        EXPECT_EQ(GetBitmapRow(r, line.data(), y, r->bytesPerLine), (int32_t)r->bytesPerLine);
        for (int32_t x = 0; x < r->width; ++x) lines[y][x] = (line[x >> 3] >> (7 - (x & 7))) & 1;
    }
    return lines;
}

}  // namespace

// The run exchange calls on every kind that holds 1-bit lines, with narrow
// and odd widths, against runs built by the test from the pixels: output
// areas, work lines and given runs are exactly as large as needed and end at
// the end of readable memory, so nothing is read or written past them.
TEST(StorageKinds, RunExchangeMatchesThePixelsWithinExactBuffers) {
    std::mt19937 rng(41);
    for (int32_t width : {1, 7, 9, 45})
        for (int k = 0; k < KIND_COUNT; ++k) {
            if (!KindServes(Kind(k), 1)) continue;
            SCOPED_TRACE(testing::Message() << kKindNames[k] << ", width " << width);
            const int32_t h = 24;  // lines enough for a width of 1 to take several tiles
            KindPair pair;
            ASSERT_TRUE(pair.Make(Kind(k), 1, width, h, rng));
            KindSettings settings(Kind(k), 1);
            BitmapRecord* b = pair.other.get();
            // The expected pixels, read once from the plain bitmap. From here on the test changes
            // them beside each write, and the plain bitmap is not used again.
            std::vector<std::vector<int>> model = StoredPixels(pair.plain.get());
            const uint32_t bpl = b->bytesPerLine;
            uintptr_t at = 0;
            int32_t rc = 0;

            // Whole lines out, the count running past the last line.
            for (int32_t first : {0, h - 2, h - 1}) {
                // The lines follow one another without gaps, each with its own run count, so the
                // expected length depends on the pixels.
                std::vector<uint8_t> want;
                for (int32_t y = first; y < h; ++y) {
                    const std::vector<uint8_t> l = ModelRuns(model[y]);
                    want.insert(want.end(), l.begin(), l.end());
                }
                // The output ends exactly with the last line's runs. A count of h + 5 that was not
                // cut at the bottom edge would write past it and fault.
                FencedBytes out((uint32_t)want.size(), 0xEE), work(bpl, 0xEE);
                EXPECT_TRUE(RunsWithoutFault(
                    [&] { rc = GetBitmapRowsCompressed(b, work.data(), out.data(), first, h + 5); }, &at))
                    << "GetBitmapRowsCompressed faulted at 0x" << std::hex << at;
                EXPECT_EQ(rc, 1);
                EXPECT_EQ(out.bytes(), want) << "lines from " << first;
            }

            // Ranges out: from a pixel, into the following lines, to the last pixel.
            struct Range {
                int32_t line;
                uint32_t from, count;
            };
            const uint32_t w = (uint32_t)width;
            const Range ranges[] = {{0, 0, 1},
                                    {h - 1, w - 1, 1},
                                    {0, 0, w},
                                    {3, w / 2, w},
                                    {h - 2, 0, 2 * w},
                                    {2, w - 1, 3 * w + 1},
                                    {4, w / 3, w - w / 3}};
            for (const Range& g : ranges) {
                SCOPED_TRACE(testing::Message() << "range line " << g.line << " from " << g.from << ", " << g.count);
                std::vector<uint8_t> want;
                uint32_t left = g.count, x = g.from;
                for (int32_t y = g.line; left; ++y, x = 0) {
                    const uint32_t n = std::min(left, w - x);
                    const std::vector<uint8_t> l =
                        ModelRuns(std::vector<int>(model[y].begin() + x, model[y].begin() + x + n));
                    want.insert(want.end(), l.begin(), l.end());
                    left -= n;
                }
                FencedBytes out((uint32_t)want.size(), 0xEE), work(bpl, 0xEE);
                EXPECT_TRUE(RunsWithoutFault(
                    [&] { rc = GetCompressedRow(b, work.data(), out.data(), g.line, g.from, g.count); }, &at))
                    << "GetCompressedRow faulted at 0x" << std::hex << at;
                EXPECT_EQ(rc, (int32_t)g.count);
                EXPECT_EQ(out.bytes(), want);
            }

            // A range in, at byte starts and inside bytes: the pixels beside it keep their values.
            for (const Range& g : {Range{0, 0, 1}, Range{h - 1, 0, w}, Range{5, w > 8 ? 8u : 0u, w > 8 ? w - 8 : w},
                                   Range{6, w - 1, 1}, Range{7, w / 2, w - w / 2}}) {
                SCOPED_TRACE(testing::Message() << "put line " << g.line << " from " << g.from << ", " << g.count);
                // New random values for the range alone, turned into runs by the test's own
                // encoder.
                std::vector<int> values(g.count);
                for (int& v : values) v = (int)(rng() & 1);
                const std::vector<uint8_t> runs = ModelRuns(values);
                FencedBytes given((uint32_t)runs.size()), work(bpl, 0xEE);
                memcpy(given.data(), runs.data(), runs.size());
                EXPECT_TRUE(RunsWithoutFault(
                    [&] { rc = PutCompressedRow(b, work.data(), given.data(), g.line, g.from, g.count); }, &at))
                    << "PutCompressedRow faulted at 0x" << std::hex << at;
                EXPECT_EQ(rc, (int32_t)g.count);
                // The model takes the same range, and the whole bitmap is then compared, which
                // shows damage beside the range and on other lines.
                std::copy(values.begin(), values.end(), model[g.line].begin() + g.from);
                EXPECT_EQ(StoredPixels(b), model);
            }

            // Whole lines in, the count running past the last line.
            {
                std::vector<uint8_t> lines;
                // Just the last three lines are given, while the call below asks for h + 5. The
                // input ends with the third line, so reading a fourth would fault.
                for (int32_t y = h - 3; y < h; ++y) {
                    for (int& v : model[y]) v = (int)(rng() & 1);
                    const std::vector<uint8_t> l = ModelRuns(model[y]);
                    lines.insert(lines.end(), l.begin(), l.end());
                }
                FencedBytes given((uint32_t)lines.size()), work(bpl, 0xEE);
                memcpy(given.data(), lines.data(), lines.size());
                EXPECT_TRUE(RunsWithoutFault(
                    [&] { rc = PutBitmapRowsCompressed(b, work.data(), given.data(), h - 3, h + 5); }, &at))
                    << "PutBitmapRowsCompressed faulted at 0x" << std::hex << at;
                EXPECT_EQ(rc, 1);
                EXPECT_EQ(StoredPixels(b), model);
            }
        }
}

namespace {

// Exchange form of pixels with runs longer than 65535 cut into pieces joined
// by runs of 0 of the other colour.
std::vector<uint8_t> SplitRuns(const std::vector<int>& pixels) {
    // Differs from ModelRuns only in long runs: 140000 equal pixels become 65535, 0, 65535, 0,
    // 8930. The 0 between the pieces belongs to the other colour and keeps the alternation in
    // step.
    std::vector<uint16_t> runs;
    int colour = 0;
    uint64_t run = 0;
    auto close = [&] {
        // A run of exactly 65535 still fits the counter and is not cut.
        while (run > 65535) {
            runs.push_back(65535);
            runs.push_back(0);
            run -= 65535;
        }
        runs.push_back((uint16_t)run);
    };
    for (int p : pixels) {
        if (p != colour) {
            close();
            run = 0;
            colour = p;
        }
        ++run;
    }
    close();
    std::vector<uint8_t> out(4 + 2 * runs.size());
    const uint32_t n = (uint32_t)runs.size();
    memcpy(out.data(), &n, 4);
    memcpy(out.data() + 4, runs.data(), 2 * runs.size());
    return out;
}

// The pixels of one exchange line at `at` (its byte length in `used`); empty
// when the line is not a well-formed line of `pixels` pixels.
std::vector<int> ExpandExchange(const uint8_t* at, size_t avail, uint32_t pixels, size_t* used) {
    // `used` is set only after all runs have been read and is left alone on the earlier returns,
    // so a caller sets it to 0 first and can tell by it whether the next line can be found.
    if (avail < 4) return {};
    uint32_t n;
    memcpy(&n, at, 4);
    // The product is formed in 64 bits, as a damaged count could wrap around in 32 bits and pass
    // the test.
    if (4 + 2 * (uint64_t)n > avail) return {};
    std::vector<int> out;
    int colour = 0;
    // The colour changes after every run, those of 0 pixels too, so pieces of one long run join up
    // again.
    for (uint32_t i = 0; i < n; ++i, colour ^= 1) {
        uint16_t r;
        memcpy(&r, at + 4 + 2 * i, 2);
        // Checked before the insertion, so bad run lengths cannot make the vector grow past the
        // line.
        if (out.size() + r > pixels) return {};
        out.insert(out.end(), r, colour);
    }
    *used = 4 + 2 * (size_t)n;
    if (out.size() != pixels) return {};
    return out;
}

// The reverse of StoredPixels: pixel 10 sets 0x80 >> 2 in byte 1. Bytes past the pixels stay 0,
// and `bytes` must be enough for them.
std::vector<uint8_t> PackBits(const std::vector<int>& px, uint32_t bytes) {
    std::vector<uint8_t> out(bytes, 0);
    for (size_t i = 0; i < px.size(); ++i)
        if (px[i]) out[i / 8] |= (uint8_t)(0x80 >> (i & 7));
    return out;
}

}  // namespace

// Lines wider than 65535 pixels, with runs longer than that, through the
// row, range and compressed-row calls on every 1-bit kind.
TEST(StorageKinds, LinesWiderThanRunCountersKeepTheirPixels) {
    // More than twice 65535, so a line of one colour needs three pieces: 65535, 65535 and 8933.
    const int32_t w = 140003, h = 6;
    std::mt19937 rng(5);
    std::vector<std::vector<int>> model(h, std::vector<int>(w, 0));
    for (int x = 0; x < w; ++x) model[1][x] = 1;
    for (int x = 3; x < 139000; ++x) model[2][x] = 1;
    for (int x = 0; x < w; ++x) model[3][x] = (x / 70000) & 1;
    model[3][65535] ^= 1;
    for (int x = 0; x < w; ++x) model[4][x] = (int)(rng() & 1);
    model[5][65535] = model[5][65536] = model[5][w - 1] = 1;
    for (int k = 0; k < KIND_COUNT; ++k) {
        if (!KindServes(Kind(k), 1)) continue;
        SCOPED_TRACE(kKindNames[k]);
        const uint32_t bpl = (uint32_t)((w + 31) / 32 * 4);
        const bool tiled = k == MEMORY_TILES || k == DISK_TILES;
        // Two lines to a tile, so the six lines need three. The tile sizes of KindSettings are not
        // used, as they are far smaller than one line of this width.
        TileSettings settings(tiled ? (int32_t)bpl * 2 : 0, k == DISK_TILES);
        TestBitmap b;
        const int32_t made = CreateBitmap(b.get(), 164, MemoryType(Kind(k)), w, h, 1, CO_BGR, nullptr, 1, nullptr, 0);
        ASSERT_EQ(made, 1);
        ASSERT_TRUE(OfKind(b.get(), Kind(k)));
        // Lines never written read as all 0, in pieces of at most 65535.
        {
            // Four bytes per pixel is more than the longest form needs, which is a run for each
            // pixel, one leading run and the count.
            std::vector<uint8_t> fresh(4 * (size_t)w, 0xEE);
            ASSERT_EQ(GetBitmapRowsCompressed(b.get(), nullptr, fresh.data(), h - 1, 1), 1);
            size_t used = 0;
            EXPECT_EQ(ExpandExchange(fresh.data(), fresh.size(), (uint32_t)w, &used), std::vector<int>(w, 0));
            ASSERT_EQ(GetCompressedRow(b.get(), nullptr, fresh.data(), 0, 65530, 70000), 70000);
            EXPECT_EQ(ExpandExchange(fresh.data(), fresh.size(), 70000, &used), std::vector<int>(70000, 0));
        }
        // Each kind gets its own copy, because the writes below change the expected pixels.
        std::vector<std::vector<int>> m = model;
        for (int32_t y = 0; y < h; ++y)
            ASSERT_EQ(PutBitmapRow(b.get(), PackBits(m[y], bpl).data(), y, bpl), (int32_t)bpl);
        EXPECT_EQ(StoredPixels(b.get()), m) << "lines written whole";

        // Whole lines out as runs.
        std::vector<uint8_t> out(4 * (size_t)w * h, 0xEE);
        ASSERT_EQ(GetBitmapRowsCompressed(b.get(), nullptr, out.data(), 0, h), 1);
        size_t at = 0;
        for (int32_t y = 0; y < h; ++y) {
            size_t used = 0;
            // The decoder accepts any well-formed split of a long run, so the test fixes the
            // pixels and not the place of the cuts.
            EXPECT_EQ(ExpandExchange(out.data() + at, out.size() - at, (uint32_t)w, &used), m[y]) << "line " << y;
            // Without a length the next line's start is unknown, and going on would only report
            // errors that follow from this one.
            if (!used) break;
            at += used;
        }

        // A range out from past pixel 65535, into the next line.
        {
            std::vector<uint8_t> r(4 * (size_t)w, 0xEE);
            ASSERT_EQ(GetCompressedRow(b.get(), nullptr, r.data(), 2, 70001, (uint32_t)w), w);
            size_t used = 0, used2 = 0;
            std::vector<int> first = ExpandExchange(r.data(), r.size(), (uint32_t)(w - 70001), &used);
            EXPECT_EQ(first, std::vector<int>(m[2].begin() + 70001, m[2].end()));
            std::vector<int> second = ExpandExchange(r.data() + used, r.size() - used, 70001, &used2);
            EXPECT_EQ(second, std::vector<int>(m[3].begin(), m[3].begin() + 70001));
        }

        // A range in, over pixel 65535, with a run longer than 65535.
        {
            // 80000 ones, 7 zeros and ones again, written from pixel 3. The first long run is
            // itself split, and it crosses pixel 65535 of the line.
            std::vector<int> values(100000, 1);
            for (int i = 80000; i < 80007; ++i) values[i] = 0;
            const std::vector<uint8_t> runs = SplitRuns(values);
            ASSERT_EQ(PutCompressedRow(b.get(), nullptr, runs.data(), 4, 3, 100000), 100000);
            // Pixels 0 to 2 and those from 100003 on are left as they were, and the full
            // comparison shows that the call did the same.
            std::copy(values.begin(), values.end(), m[4].begin() + 3);
            EXPECT_EQ(StoredPixels(b.get()), m) << "range written";
        }

        // Bytes out and in past byte 8191 (pixel 65535).
        {
            std::vector<uint8_t> part(5000, 0xEE);
            // Pixel 70000 is byte 8750, and 5000 bytes from there end well inside the line.
            ASSERT_EQ(GetBitmapRowCol(b.get(), part.data(), 3, 70000, 5000), 5000);
            const std::vector<uint8_t> packed = PackBits(m[3], bpl);
            EXPECT_EQ(part, std::vector<uint8_t>(packed.begin() + 70000 / 8, packed.begin() + 70000 / 8 + 5000));
            std::vector<uint8_t> ones(3000, 0xA5);
            // Pixel 65536 is the first bit of byte 8192, so the pattern lies on byte starts and
            // the model can take each bit from x & 7. The 3000 bytes cover 24000 pixels.
            ASSERT_EQ(PutBitmapRowCol(b.get(), ones.data(), 0, 65536, 3000), 3000);
            for (int x = 65536; x < 65536 + 24000; ++x) m[0][x] = (0xA5 >> (7 - (x & 7))) & 1;
            EXPECT_EQ(StoredPixels(b.get()), m) << "bytes written";
        }

        // Whole lines in as runs.
        {
            std::vector<uint8_t> lines;
            for (int32_t y = 0; y < h; ++y) {
                // Mirroring each line moves its runs to other places, so a line that was not
                // rewritten would normally differ from the model.
                std::reverse(m[y].begin(), m[y].end());
                const std::vector<uint8_t> l = SplitRuns(m[y]);
                lines.insert(lines.end(), l.begin(), l.end());
            }
            // All six lines go in with one call, so the start of each line depends on the run
            // count of the one before.
            ASSERT_EQ(PutBitmapRowsCompressed(b.get(), nullptr, lines.data(), 0, h), 1);
            EXPECT_EQ(StoredPixels(b.get()), m) << "lines written as runs";
        }
    }
}

// Strips of lines wider than 65535 pixels go through their codec and back:
// every line written, then read after its strip has been packed away.
TEST(StorageKinds, WideStripsSurviveTheirCodec) {
    for (int32_t bits : {1, 24}) {
        // At both depths the width is over 65535, and 40 lines leave enough work for the strips to
        // be packed and opened again.
        const int32_t w = bits == 1 ? 140003 : 70001, h = 40;
        SCOPED_TRACE(testing::Message() << bits << " bits");
        TestBitmap b;
        ASSERT_EQ(CreateBitmap(b.get(), 164, BMT_SUPER_COMPRESSED, w, h, bits, CO_BGR, nullptr, 1, nullptr, 0), 1);
        ASSERT_TRUE(OfKind(b.get(), STRIPS));
        const uint32_t bpl = b->bytesPerLine;
        std::mt19937 rng(9);
        std::vector<std::vector<uint8_t>> want(h, std::vector<uint8_t>(bpl, 0));
        for (int32_t y = 0; y < h; ++y) {
            std::vector<uint8_t>& l = want[y];
            // Long flat stretches with noise between, and the pixel at 65535 marked.
            for (uint32_t i = 0; i < bpl; ++i)
                l[i] = (i / 4096 + (uint32_t)y) % 3 == 0 ? (uint8_t)rng() : (uint8_t)((i / 4096) * 37 + y);
            for (uint32_t i = 0; i < bpl; ++i) l[i] &= PixelMask(b.get(), i);
            // All lines are written before the first is read back, so the early ones cannot simply
            // come from the strip worked on last.
            ASSERT_EQ(PutBitmapRow(b.get(), l.data(), y, bpl), (int32_t)bpl);
        }
        // The order jumps between the top, the middle and the bottom, so reads go backwards as
        // well as forwards.
        for (int32_t y : {0, 17, 39, 1, 16, 38}) {
            std::vector<uint8_t> got(bpl, 0xEE);
            ASSERT_EQ(GetBitmapRow(b.get(), got.data(), y, bpl), (int32_t)bpl);
            // Padding may differ after the codec, so only the pixels are compared.
            for (uint32_t i = 0; i < bpl; ++i) got[i] &= PixelMask(b.get(), i);
            EXPECT_TRUE(got == want[y]) << "line " << y;
        }
    }
}

namespace {

// The thread's settings for kind changes of a bitmap with `bytesPerLine`:
// tiles of three lines past a tile size of two, one tile in memory for the
// disk kind of tiles.
struct ChangeSettings {
    // The saved thresholds, restored on destruction as in KindSettings. Here the limits follow
    // from the line length, so they work at any depth and width, and they are set for the kinds
    // without tiles as well.
    int32_t reserve, ceiling, tile, tiles, view;
    ChangeSettings(Kind k, uint32_t bytesPerLine) {
        GetMemoryThresholds(&reserve, &ceiling, &tile, &tiles, &view);
        if (k == MEMORY_TILES || k == DISK_TILES)
            SetMemoryThresholds(0, 0, (int32_t)(3 * bytesPerLine), k == MEMORY_TILES ? -100 : 1, 1, 31);
        else
            SetMemoryThresholds(0, -100, (int32_t)(2 * bytesPerLine), -100, 1, 31);
    }
    ~ChangeSettings() { SetMemoryThresholds(reserve, ceiling, tile, tiles, view, 31); }
};

// A bitmap of the kind holding the model image; false when it cannot be had.
bool MakeOfKind(TestBitmap* b, Kind k, const model::Image& im) {
    // 12 and 16 bits are made as gray, the other depths with blue, green, red order.
    const uint32_t order = im.bits == 12 || im.bits == 16 ? CO_GRAY : CO_BGR;
    uint32_t bpl = 0;
    {
        // The settings need the line length before the bitmap exists, so a record that is only
        // initialised supplies it.
        BitmapRecord probe;
        if (InitBitmapHandle(&probe, 164, im.w, im.h, im.bits) != 1) return false;
        bpl = probe.bytesPerLine;
    }
    // In force until the function returns. A caller that goes on to change the bitmap chooses its
    // own settings for that.
    ChangeSettings settings(k, bpl);
    if (CreateBitmap(b->get(), 164, MemoryType(k), im.w, im.h, im.bits, order, nullptr, 1, nullptr, 0) != 1)
        return false;
    if (!OfKind(b->get(), k)) return false;
    model::Write(b->get(), im);
    // Reading back at once proves the starting state, so a later difference comes from the change
    // of kind under test.
    return model::Read(b->get()) == im;
}

// The storage kind a record is of, by its flags.
Kind KindNow(const BitmapRecord* r) {
    // The first match wins, so a record with more than one of these flags is named by the order
    // here. Disk tiles answer MEMORY_TILES, since the two share a flag.
    for (Kind k : {RUNS, STRIPS, MEMORY_TILES, DISK, PLAIN})
        if (OfKind(r, k)) return k;
    return KIND_COUNT;
}

}  // namespace

// Every change of storage kind, from each kind a depth has to each kind and
// memory type, at every depth and at odd widths: ChangeStorageKind and
// SetBitmapMemoryInfo keep every pixel of the model, give the kind asked for
// where the depth has it, and refuse the others leaving the bitmap whole.
TEST(StorageKinds, EveryChangeOfKindKeepsEveryPixel) {
    for (int32_t bits : {1, 2, 4, 8, 12, 16, 24, 32, 48, 64})
        for (int32_t w : {1, 13, 33})
            for (int k = 0; k < KIND_COUNT; ++k) {
                if (!KindServes(Kind(k), bits)) continue;
                // The seed depends on width and depth, so the cases do not share one picture, and
                // the same picture is used for each target kind.
                const model::Image im = model::Pattern(w, 17, bits, (uint32_t)(w * 64 + bits));
                const bool runs = bits == 1, strips = bits == 1 || bits == 24;
                for (int32_t to : {SK_PLAIN, SK_RUN_LENGTH, SK_STRIPS}) {
                    SCOPED_TRACE(testing::Message()
                                 << bits << " bits, width " << w << ", " << kKindNames[k] << " to storage kind " << to);
                    TestBitmap b;
                    // A bitmap that cannot be made is reported, and the sweep goes on with the
                    // next target.
                    if (!MakeOfKind(&b, Kind(k), im)) {
                        ADD_FAILURE() << "no bitmap of the kind";
                        continue;
                    }
                    // Taken from the flags and not from k, as disk tiles are reported as memory
                    // tiles and would otherwise seem to have changed.
                    const Kind before = KindNow(b.get());
                    const int32_t rc = ChangeStorageKind(b.get(), to);
                    EXPECT_TRUE(model::Read(b.get()) == im);
                    // Strips are refused outside 1 and 24 bits, and the refusal must leave both
                    // the kind and the pixels, which were compared just above.
                    if (to == SK_STRIPS && !strips) {
                        EXPECT_EQ(rc, VS_INVALID_PARAM);
                        EXPECT_EQ(KindNow(b.get()), before);
                        continue;
                    }
                    EXPECT_EQ(rc, VS_OK);
                    const Kind now = KindNow(b.get());
                    if (to == SK_STRIPS) {
                        EXPECT_EQ(now, STRIPS);
                    }
                    // Unlike strips, run-length lines are not refused at other depths: the call
                    // succeeds, and the bitmap ends up in some uncompressed kind.
                    if (to == SK_RUN_LENGTH) {
                        EXPECT_TRUE(runs ? now == RUNS : now != RUNS && now != STRIPS);
                    }
                    // Tiles and a temporary file count as plain here, because the call only has to
                    // take the bitmap out of its compressed form.
                    if (to == SK_PLAIN) {
                        EXPECT_TRUE(now != RUNS && now != STRIPS);
                    }
                }
                // Each memory type with the kind that KindNow should report and whether the depth
                // has it. BMT_TILES is expected as MEMORY_TILES, the name KindNow gives to tiles
                // of either sort.
                const struct {
                    uint32_t type;
                    Kind kind;
                    bool served;
                } types[] = {{BMT_CONVENTIONAL, PLAIN, true},
                             {BMT_TILES, MEMORY_TILES, true},
                             {BMT_DISK, DISK, true},
                             {BMT_COMPRESSED, RUNS, runs},
                             {BMT_SUPER_COMPRESSED, STRIPS, strips}};
                for (const auto& t : types) {
                    SCOPED_TRACE(testing::Message() << bits << " bits, width " << w << ", " << kKindNames[k]
                                                    << " to memory type " << t.type);
                    TestBitmap b;
                    if (!MakeOfKind(&b, Kind(k), im)) {
                        ADD_FAILURE() << "no bitmap of the kind";
                        continue;
                    }
                    const Kind before = KindNow(b.get());
                    const uint32_t bpl = b->bytesPerLine;
                    // The plain kind's thresholds are used whatever the source kind was, so that
                    // the type asked for decides the result and not the limits under which the
                    // bitmap was made.
                    ChangeSettings settings(PLAIN, bpl);
                    const int32_t rc = SetBitmapMemoryInfo(b.get(), t.type, 3 * bpl, 0, 1, 1, 1, 1 | 2 | 8 | 16 | 32);
                    EXPECT_TRUE(model::Read(b.get()) == im);
                    // Here run-length lines are refused too when the depth is not 1, although
                    // ChangeStorageKind accepts them.
                    if (!t.served) {
                        EXPECT_EQ(rc, VS_INVALID_PARAM);
                        EXPECT_EQ(KindNow(b.get()), before);
                        continue;
                    }
                    EXPECT_EQ(rc, VS_OK);
                    EXPECT_EQ(KindNow(b.get()), t.kind);
                }
            }
}

// Each allocation of a change of kind into or out of the compressed kinds
// failing in turn: the change answers the failure and leaves the bitmap of
// its kind with every pixel, and nothing stays allocated.
TEST(StorageKinds, FailedChangesOfKindLeaveTheBitmapWhole) {
    {
        // The codec modules and the thread's records are had once, before counting.
        TestBitmap warm, warm1;
        CreateBitmap(warm.get(), 164, BMT_SUPER_COMPRESSED, 8, 8, 24, CO_BGR, nullptr, 1, nullptr, 0);
        CreateBitmap(warm1.get(), 164, BMT_SUPER_COMPRESSED, 8, 8, 1, CO_BGR, nullptr, 1, nullptr, 0);
    }
    // Every change is tried from every kind the depth has, including one to the kind the bitmap
    // already has, which may allocate nothing and then ends after three rounds.
    const struct {
        const char* what;
        int32_t (*run)(BitmapRecord* b);
    } changes[] = {
        {"to run-length lines", [](BitmapRecord* b) { return ChangeStorageKind(b, SK_RUN_LENGTH); }},
        {"to strips", [](BitmapRecord* b) { return ChangeStorageKind(b, SK_STRIPS); }},
        {"to tiles",
         [](BitmapRecord* b) { return SetBitmapMemoryInfo(b, BMT_TILES, 3 * b->bytesPerLine, 0, 1, 1, 1, 1 | 2 | 8); }},
        {"to a temporary file", [](BitmapRecord* b) { return SetBitmapMemoryInfo(b, BMT_DISK, 0, 0, 0, 0, 0, 1); }},
    };
    int32_t failures = 0;
    for (int32_t bits : {1, 24})
        for (int k = 0; k < KIND_COUNT; ++k) {
            if (!KindServes(Kind(k), bits)) continue;
            for (const auto& change : changes)
                for (SeamKind seam : {SEAM_GLOBAL, SEAM_HEAP, SEAM_MAPPING, SEAM_FILE}) {
                    // Counts successes in a row, as in the sweep over the operations above.
                    int32_t clean = 0;
                    for (int32_t n = 1; n <= 40 && clean < 3; ++n) {
                        SCOPED_TRACE(testing::Message() << bits << " bits, " << kKindNames[k] << " " << change.what
                                                        << ", seam " << seam << ", allocation " << n);
                        // The picture is made before the counts are taken, so its memory does not
                        // enter the balance.
                        const model::Image im = model::Pattern(13, 40, bits, (uint32_t)n);
                        const LiveCounts before = LiveCounts::Now();
                        {
                            TestBitmap b;
                            ASSERT_TRUE(MakeOfKind(&b, Kind(k), im));
                            // Taken before the failure is armed, as the state a failed change must
                            // keep.
                            const uint32_t kind =
                                b->flags & (BF_MEMORY | BF_DISK | BF_TILES | BF_RUNLENGTH | BF_STRIPS);
                            // Replaces the settings under which the bitmap was made, so the change
                            // runs under the plain thresholds for each source kind.
                            ChangeSettings settings(PLAIN, b->bytesPerLine);
                            KernelSeamFailNth(seam, n);
                            const int32_t rc = change.run(b.get());
                            KernelSeamReset();
                            clean = rc == VS_OK ? clean + 1 : 0;
                            if (rc != VS_OK) {
                                ++failures;
                                EXPECT_EQ(b->flags & (BF_MEMORY | BF_DISK | BF_TILES | BF_RUNLENGTH | BF_STRIPS), kind);
                            }
                            // Checked after success too: a change that gets past a failed
                            // allocation must also keep the pixels.
                            EXPECT_TRUE(model::Read(b.get()) == im);
                        }
                        EXPECT_EQ(LiveCounts::Now(), before);
                    }
                    if (HasFailure()) return;
                }
        }
    // Guards against a sweep in which the failures never reach the changes, since it would pass
    // without testing them.
    EXPECT_GT(failures, 100);
}

// DIBs copied and moved from a bitmap of every kind, at every depth written
// as stored, in every orientation and each header kind, hold the displayed image
// bottom row first, with the header's sizes.
TEST(StorageKinds, DibsOfEveryKindAndOrientationHoldTheDisplayedImage) {
    for (const int32_t bits : {1, 4, 8, 16, 24, 32})
        for (int k = 0; k < KIND_COUNT; ++k) {
            if (!KindServes(Kind(k), bits)) continue;
            for (uint32_t code = 1; code <= 8; ++code)
                for (const bool move : {false, true}) {
                    // Copied and moved bitmaps of one orientation get different headers: code 1
                    // takes kind 1 when copied and kind 2 when moved. Over the eight codes each
                    // way meets all three.
                    const uint32_t header = (code + move) % 3;  // DHK_INFO, DHK_V4, DHK_V5 in turn
                    SCOPED_TRACE(testing::Message() << bits << " bits, " << kKindNames[k] << ", orientation " << code
                                                    << (move ? ", moved" : ", copied") << ", header kind " << header);
                    const model::Image im = model::Pattern(97, 47, bits, uint32_t(bits * 8 + code));
                    // The expected picture is turned by the model, so its sides are exchanged for
                    // codes 5 to 8. All sizes below come from it and not from the stored image.
                    const model::Image d = model::Displayed(im, code);
                    KindSettings settings(Kind(k), bits);
                    TestBitmap b;
                    ASSERT_EQ(model::Make(b.get(), im, code, MemoryType(Kind(k))), 1);
                    ASSERT_TRUE(OfKind(b.get(), Kind(k)));
                    HGLOBAL dib = move ? MoveBitmapToDIB(b.get(), header) : DIBFromBitmap(b.get(), header);
                    ASSERT_NE(dib, nullptr);
                    const uint8_t* p = static_cast<const uint8_t*>(GlobalLock(dib));
                    // The first nine 32-bit words are the same in the three header kinds, so one
                    // layout serves for all.
                    uint32_t f[9];
                    memcpy(f, p, sizeof f);
                    const uint32_t headerBytes = header == DHK_V4 ? 108 : header == DHK_V5 ? 124 : 40;
                    // Up to 8 bits a full colour table of 4 bytes an entry follows the header: 256
                    // entries, or 1024 bytes, at 8 bits. Above that there is none.
                    const uint32_t colours = bits <= 8 ? 1u << bits : 0;
                    // Rows are padded to 4 bytes: 97 pixels at 24 bits are 291 bytes, stored as
                    // 292.
                    const uint32_t rowBytes = ((uint32_t)d.w * bits + 31) / 32 * 4;
                    EXPECT_EQ(f[0], headerBytes);
                    EXPECT_EQ((int32_t)f[1], d.w);
                    EXPECT_EQ((int32_t)f[2], d.h);
                    // Two 16-bit fields read as one word, with the plane count of 1 below and the
                    // depth above it: 24 bits give 0x00180001.
                    EXPECT_EQ(f[3], 1u | (uint32_t)bits << 16);
                    // Compression 0 means plain uncompressed rows, and the positive height above
                    // says that they run from the bottom up.
                    EXPECT_EQ(f[4], 0u);
                    EXPECT_EQ(f[5], rowBytes * d.h);
                    EXPECT_EQ(f[8], colours);
                    // The block must be exactly header, colour table and rows, with nothing left
                    // over.
                    EXPECT_EQ(GlobalSize(dib), headerBytes + 4 * colours + rowBytes * d.h);
                    const uint8_t* rows = p + headerBytes + 4 * colours;
                    // Differences are counted and reported once, as a check per pixel would give
                    // thousands of messages for one wrong row.
                    int32_t wrong = 0;
                    for (int32_t i = 0; i < d.h; ++i)
                        for (int32_t x = 0; x < d.w; ++x)
                            wrong += model::Get(rows + (size_t)i * rowBytes, (uint32_t)x, bits) != d.at(x, d.h - 1 - i);
                    EXPECT_EQ(wrong, 0);
                    // The pointer into the block is valid only while it is locked, so this comes
                    // after the last read. The handle belongs to the test, which frees it in each
                    // round.
                    GlobalUnlock(dib);
                    GlobalFree(dib);
                    if (HasFailure()) return;
                }
        }
}
