// Allocation failures swept over the kernel's calls that allocate (copies,
// changes of kind and height, palettes, lines, lists) and the DIB calls: on
// a source of every storage kind and depth, each allocation of each kind
// fails in turn (tests/support/alloc_sweep.h).
#include <gtest/gtest.h>

#include "geometry/geometry.h"
#include "tests/support/alloc_sweep.h"

#include <cstring>
#include <vector>

namespace {

using sweep::Call;
using sweep::Made;

// The bytes of a DIB the call made, which it then frees.
int32_t TakeDib(HGLOBAL dib, Made* m) {
    // The DIB calls report failure only as a null handle, with no code of its own, so it becomes
    // VS_FAIL here. The rows that end in this helper list that code through Also.
    if (!dib) return VS_FAIL;
    // Disarmed once the call under test has succeeded, because copying the bytes into the vector
    // allocates as well and is not part of what is being swept.
    sweep::Disarm();
    const uint8_t* p = (const uint8_t*)GlobalLock(dib);
    // The whole block is kept, header, colour table and pixels together, so a difference in any of
    // them shows in the result. The copy has to be taken before the unlock and free below.
    m->extra.assign(p, p + GlobalSize(dib));
    GlobalUnlock(dib);
    GlobalFree(dib);
    return VS_OK;
}

// The source's lines as an 8-bit run-length DIB, every pixel a run of one.
void MakeRle8(BitmapRecord* s, Made* m) {
    // Each pixel costs two bytes, each line two more and the end two, so data grows to (2 * width
    // + 2) * height + 2 bytes. A line holding 5, 5, 9 becomes 1 5 1 5 1 9 0 0, as equal neighbours
    // are not merged.
    std::vector<uint8_t> data;
    std::vector<uint8_t> line(s->bytesPerLine);
    // The lines go in from last to first because the positive biHeight set below declares a
    // bottom-up DIB, whose first stored line is the lowest one.
    for (int32_t y = s->height - 1; y >= 0; --y) {
        GetBitmapRow(s, line.data(), y, s->bytesPerLine);
        for (int32_t x = 0; x < s->width; ++x) {
            data.push_back(1);
            data.push_back(line[(size_t)x]);
        }
        // A zero count followed by 0 is the end-of-line escape. It is written after the last line
        // too, ahead of the end-of-bitmap escape.
        data.insert(data.end(), {0, 0});
    }
    // A zero count followed by 1 ends the bitmap, which tells a decoder to stop here.
    data.insert(data.end(), {0, 1});
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = s->width;
    h.biHeight = s->height;
    h.biPlanes = 1;
    h.biBitCount = 8;
    h.biCompression = BI_RLE8;
    // A compressed DIB must state its data size, since it can't be worked out from width, height
    // and depth as it can for BI_RGB.
    h.biSizeImage = (DWORD)data.size();
    h.biClrUsed = 256;
    // The block is laid out as a packed DIB: the header, then 256 colours of 4 bytes (the 1024),
    // then the run-length data. With the 40-byte header the data starts at offset 1064, and the
    // three copies below must keep to these offsets.
    m->input = GlobalAlloc(GMEM_MOVEABLE, sizeof h + 1024 + data.size());
    uint8_t* p = (uint8_t*)GlobalLock(m->input);
    memcpy(p, &h, sizeof h);
    // Reads a full 256 entries from the source's palette, so this step suits 8-bit sources only.
    // The rows that use it are held to that depth.
    memcpy(p + sizeof h, s->palette, 1024);
    memcpy(p + sizeof h + 1024, data.data(), data.size());
    GlobalUnlock(m->input);
}

// In each row the first function, if there is one, prepares m->input, and the second makes the
// call being swept. Results that are not a bitmap record go to m->extra as bytes.
const Call kDibCalls[] = {
    Call{"a DIB", nullptr, [](BitmapRecord* s, Made* m) { return TakeDib(DIBFromBitmap(s, DHK_INFO), m); }}.Also(
        {VS_FAIL}),
    Call{"a DIB with a large header, turned", nullptr,
         [](BitmapRecord* s, Made* m) { return TakeDib(DIBFromBitmap(s, DHK_V5), m); }}
        .Also({VS_FAIL})
        .Orientation(6),
    Call{"a bitmap moved to a DIB", nullptr,
         [](BitmapRecord* s, Made* m) { return TakeDib(MoveBitmapToDIB(s, DHK_INFO), m); }}
        .Also({VS_FAIL})
        .Orientation(4),
    Call{"a bitmap moved to a DIB from code 1", nullptr,
         [](BitmapRecord* s, Made* m) { return TakeDib(MoveBitmapToDIB(s, DHK_INFO), m); }}
        .Also({VS_FAIL})
        .MayTurn(),
    Call{"a bitmap moved to a DIB from code 7", nullptr,
         [](BitmapRecord* s, Made* m) { return TakeDib(MoveBitmapToDIB(s, DHK_V4), m); }}
        .Also({VS_FAIL})
        .Orientation(7)
        .MayTurn(),
    Call{"a bitmap from a DIB", [](BitmapRecord* s, Made* m) { m->input = DIBFromBitmap(s, DHK_INFO); },
         [](BitmapRecord*, Made* m) {
             // The handle is given up only on success. After a failure it stays in m->input, still
             // owned by the test, so clearing the field regardless of rc would lose the block.
             const int32_t rc = BitmapFromDIB(m->result.get(), 164, m->input);
             if (rc == VS_OK) m->input = nullptr;  // the bitmap has it
             return rc;
         }}
        .PlainOnly(),
    Call{"a bitmap from a kept DIB", [](BitmapRecord* s, Made* m) { m->input = DIBFromBitmap(s, DHK_V5); },
         [](BitmapRecord*, Made* m) { return BitmapFromDIBKeep(m->result.get(), 164, m->input); }}
        .PlainOnly(),
    Call{"a bitmap decoded from a run-length DIB", MakeRle8,
         [](BitmapRecord*, Made* m) {
             const int32_t rc = BitmapFromDIB(m->result.get(), 164, m->input);
             // Here the handle no longer exists after success, so a pointer left in m->input would
             // be stale. The kept variant of this row leaves the field alone because its input
             // outlives the call.
             if (rc == VS_OK) m->input = nullptr;  // freed once decoded
             return rc;
         }}
        .Depths({8})
        .PlainOnly(),
    Call{"a bitmap decoded from a kept run-length DIB", MakeRle8,
         [](BitmapRecord*, Made* m) { return BitmapFromDIBKeep(m->result.get(), 164, m->input); }}
        .Depths({8})
        .PlainOnly(),
};

// Calls that build a bitmap put it in m->result, calls that change one work on the source itself,
// and other output is stored in m->extra. A trailing list such as {1, 24} names the depths the row
// is for.
const Call kKernelCalls[] = {
    {"a new bitmap of its kind", nullptr,
     [](BitmapRecord* s, Made* m) {
         // The flags are tested in this order and the first match decides. A source with none of
         // the three, whatever else its flags say, gets a conventional bitmap.
         const uint32_t type = (s->flags & BF_DISK)        ? BMT_DISK
                               : (s->flags & BF_RUNLENGTH) ? BMT_COMPRESSED
                               : (s->flags & BF_STRIPS)    ? BMT_SUPER_COMPRESSED
                                                           : BMT_CONVENTIONAL;
         // The record must have its dimensions before storage is allocated for it, so the second
         // step runs only if the first succeeded.
         int32_t rc = InitBitmapHandle(m->result.get(), 164, s->width, s->height, s->bitsPerPixel);
         if (rc == VS_OK) rc = AllocateBitmap(m->result.get(), type);
         return rc;
     }},
    {"a new bitmap with the fixed palette", nullptr,
     [](BitmapRecord* s, Made* m) {
         return CreateBitmap(m->result.get(), 164, BMT_CONVENTIONAL, s->width, s->height, s->bitsPerPixel,
                             s->colorOrder, nullptr, 1, nullptr, 0);
     }},
    {"a copy", nullptr, [](BitmapRecord* s, Made* m) { return CopyBitmap(m->result.get(), s, 164); }},
    {"a copy to a temporary file", nullptr,
     [](BitmapRecord* s, Made* m) { return CopyBitmapToType(m->result.get(), s, BMT_DISK, 164); }},
    {"a copy to run-length lines",
     nullptr,
     [](BitmapRecord* s, Made* m) { return CopyBitmapToType(m->result.get(), s, BMT_COMPRESSED, 164); },
     {1}},
    {"a copy to strips",
     nullptr,
     [](BitmapRecord* s, Made* m) { return CopyBitmapToType(m->result.get(), s, BMT_SUPER_COMPRESSED, 164); },
     {1, 24}},
    {"a copy of a rectangle", nullptr,
     [](BitmapRecord* s, Made* m) {
         // The rectangle stays inside the source with a margin on each side: 5 columns left and 3
         // lines above, then 4 columns right and 2 lines below. The odd left edge makes 1-bit and
         // 4-bit copies start in the middle of a byte.
         return CopyBitmapRect(m->result.get(), s, 164, 5, 3, s->width - 9, s->height - 5);
     }},
    {"a copy of a rectangle to a temporary file", nullptr,
     [](BitmapRecord* s, Made* m) {
         return CopyBitmapRectToType(m->result.get(), s, 164, 7, 2, s->width - 10, s->height - 6, BMT_DISK);
     }},
    {"a copy keeping the kind", nullptr,
     [](BitmapRecord* s, Made* m) { return CopyWithStorageKind(m->result.get(), s, 164, 1, 1); }},
    {"the pixels copied into a bitmap like it",
     [](BitmapRecord* s, Made* m) {
         CreateBitmapLike(m->second.get(), s, 164, s->width, s->height, s->bitsPerPixel, BP_STORAGE | BP_PALETTE);
     },
     [](BitmapRecord* s, Made* m) {
         // The target was made in the preparing step with the source's size and depth. It lives in
         // m->second rather than m->result, so its bytes are added to m->extra to be part of the
         // outcome.
         const int32_t rc = CopyBitmapData(m->second.get(), s);
         if (rc == VS_OK) {
             sweep::Disarm();
             m->extra = sweep::Bytes(m->second.get());
         }
         return rc;
     }},
    {"a bitmap like it", nullptr,
     [](BitmapRecord* s, Made* m) {
         return CreateBitmapLike(m->result.get(), s, 164, s->width, s->height, s->bitsPerPixel, BP_ALL);
     }},
    {"a trim", nullptr, [](BitmapRecord* s, Made*) { return TrimBitmap(s, 3, 2, s->width - 5, s->height - 4); }},
    {"taller", nullptr, [](BitmapRecord* s, Made*) { return SetBitmapHeight(s, s->height + 17); }},
    {"shorter", nullptr, [](BitmapRecord* s, Made*) { return SetBitmapHeight(s, s->height - 7); }},
    {"to plain storage", nullptr, [](BitmapRecord* s, Made*) { return ChangeStorageKind(s, SK_PLAIN); }},
    {"to run-length lines", nullptr, [](BitmapRecord* s, Made*) { return ChangeStorageKind(s, SK_RUN_LENGTH); }, {1}},
    {"to strips", nullptr, [](BitmapRecord* s, Made*) { return ChangeStorageKind(s, SK_STRIPS); }, {1, 24}},
    {"run-length toggled", nullptr, [](BitmapRecord* s, Made*) { return ToggleRunLengthStorage(s); }, {1}},
    {"to tiles", nullptr,
     [](BitmapRecord* s, Made*) {
         // The size is a multiple of the line length, here four whole lines. A later row asks for
         // five, so that it differs from this one.
         return SetBitmapMemoryInfo(s, BMT_TILES, 4 * s->bytesPerLine, 0, 2, 1, 1, 1 | 2 | 8);
     }},
    {"tiles retuned", nullptr,
     [](BitmapRecord* s, Made*) { return SetBitmapMemoryInfo(s, 0, 0, 0, 2, 1, 1, 8 | 16 | 32); }},
    {"tiles of another size", nullptr,
     [](BitmapRecord* s, Made*) { return SetBitmapMemoryInfo(s, 0, 5 * s->bytesPerLine, 0, 1, 1, 1, 2 | 8); }},
    {"to a temporary file", nullptr,
     [](BitmapRecord* s, Made*) { return SetBitmapMemoryInfo(s, BMT_DISK, 0, 0, 0, 0, 0, 1); }},
    {"a colour count",
     nullptr,
     [](BitmapRecord* s, Made* m) {
         uint32_t count = 0;
         // An image can't hold more distinct colours than pixels, so width * height entries
         // suffice for any picture, and 256 more leave room for a full palette on a tiny one.
         std::vector<RGBQUAD> colours(s->width * s->height + 256);
         const int32_t rc = CountBitmapColors(s, &count, colours.data());
         // Only the first count entries are kept, at 4 bytes each. A count of 10 stores 40 bytes,
         // and the unused tail of the buffer stays out of the result.
         if (rc == VS_OK) m->extra.assign((const uint8_t*)colours.data(), (const uint8_t*)(colours.data() + count));
         return rc;
     },
     {1, 4, 8, 16, 24, 32}},
    Call{"an inversion", nullptr, [](BitmapRecord* s, Made*) { return InvertBitmapBytes(s); }}
        .Also({VS_FAIL})
        .MayWritePart(),
    {"the palette copied",
     [](BitmapRecord* s, Made* m) {
         // The target is only 4 by 4 because just its palette matters, but it shares the source's
         // depth so that both have palettes of the same size.
         CreateBitmap(m->second.get(), 164, BMT_CONVENTIONAL, 4, 4, s->bitsPerPixel, CO_BGR, nullptr, 1, nullptr, 0);
     },
     [](BitmapRecord* s, Made* m) {
         const int32_t rc = CopyBitmapPalette(m->second.get(), s);
         if (rc == VS_OK) {
             sweep::Disarm();
             m->extra = sweep::Bytes(m->second.get());
         }
         return rc;
     },
     {1, 4, 8}},
    {"a palette object",
     nullptr,
     [](BitmapRecord* s, Made* m) -> int32_t {
         HPALETTE p = CreateBitmapHPalette(s);
         if (!p) return VS_NO_MEMORY;
         // Room is made for 256 colours before asking, then cut to the number returned: 16 colours
         // leave 64 bytes.
         m->extra.resize(256 * 4);
         const uint32_t n = GetPaletteColors(p, 0, 256, (RGBQUAD*)m->extra.data());
         m->extra.resize(n * 4);
         DeleteObject(p);
         return VS_OK;
     },
     {1, 4, 8}},
    {"a line written", nullptr,
     [](BitmapRecord* s, Made*) {
         std::vector<uint8_t> line(s->bytesPerLine, 0x5A);
         const int32_t rc = PutBitmapRow(s, line.data(), 11, s->bytesPerLine);
         // Success is reported as the number of bytes handled, not as VS_OK, so a full line is
         // translated. Any other value, a short count included, is passed on unchanged.
         return rc == (int32_t)s->bytesPerLine ? VS_OK : rc;
     }},
    {"a line read", nullptr,
     [](BitmapRecord* s, Made* m) {
         m->extra.assign(s->bytesPerLine, 0);
         const int32_t rc = GetBitmapRow(s, m->extra.data(), 10, s->bytesPerLine);
         return rc == (int32_t)s->bytesPerLine ? VS_OK : rc;
     }},
    Call{"a column written", nullptr,
         [](BitmapRecord* s, Made*) {
             // Eight bytes per line of the image is enough for one pixel at up to 64 bits, so one
             // buffer serves each depth. A column touches many lines, so a failure midway can
             // leave some of them written, which the row permits.
             std::vector<uint8_t> column(8 * s->height, 0xA7);
             return PutBitmapColumn(s, column.data(), 11, s->height - 3, 0);
         }}
        .MayWritePart(),
    Call{"spans written", nullptr,
         [](BitmapRecord* s, Made*) {
             std::vector<uint8_t> colour(s->bytesPerLine + 8, 0xA5);
             const uint32_t spans[] = {3, 20, 25, 36};
             return PutRowSpans(s, colour.data(), 9, 0, spans, 4, 0);
         }}
        .MayWritePart(),
    {"items taken out of a list", nullptr,
     [](BitmapRecord* s, Made* m) {
         BitmapList list = nullptr, out = nullptr;
         int32_t rc = CreateBitmapList(&list);
         if (rc != VS_OK) return rc;
         for (uint32_t i = 0; i < 3 && rc == VS_OK; ++i) {
             TestBitmap copy;
             rc = CopyBitmap(copy.get(), s, 164);
             if (rc == VS_OK) rc = InsertBitmapListItem(list, i, copy.get());
             // Once inserted, the bitmap belongs to the list. Without the release, copy would free
             // it at the end of this pass and the list would hold a dead item. If the insertion
             // fails, copy still owns it and cleans up.
             if (rc == VS_OK) copy.owner.release();
         }
         // Takes two items starting at index 1 out of the three, so the list should keep one and
         // the new list hold two. Those counts become the first two bytes of m->extra.
         if (rc == VS_OK) rc = ExtractBitmapListItems(&out, list, 1, 2);
         if (rc == VS_OK) {
             sweep::Disarm();
             uint32_t left = 0, taken = 0;
             GetBitmapListCount(list, &left);
             GetBitmapListCount(out, &taken);
             m->extra = {(uint8_t)left, (uint8_t)taken};
             BitmapRecord item{};
             // The record fetched here describes an item the list still owns, so it is not freed
             // separately. Its bytes must be read before the list is destroyed below.
             GetBitmapListItem(out, 1, &item, 164);
             const std::vector<uint8_t> bytes = sweep::Bytes(&item);
             m->extra.insert(m->extra.end(), bytes.begin(), bytes.end());
         }
         // Both lists are destroyed on success and failure alike. The new list stays null unless
         // the extraction set it, hence the test.
         if (out) DestroyBitmapList(out);
         DestroyBitmapList(list);
         return rc;
     }},
    {"a bitmap list taking a copy", nullptr,
     [](BitmapRecord* s, Made* m) {
         BitmapList list = nullptr;
         int32_t rc = CreateBitmapList(&list);
         if (rc != VS_OK) return rc;
         TestBitmap copy;
         rc = CopyBitmap(copy.get(), s, 164);
         if (rc == VS_OK) rc = InsertBitmapListItem(list, 0, copy.get());
         if (rc == VS_OK) copy.owner.release();
         BitmapList twin = nullptr;
         if (rc == VS_OK) rc = CopyBitmapListItems(&twin, list, 0, 1);
         if (rc == VS_OK) {
             rc = GetBitmapListItem(twin, 0, m->result.get(), 164);
             if (rc == VS_OK) {
                 sweep::Disarm();
                 m->extra = sweep::Bytes(m->result.get());
             }
             // The result record was only borrowed from twin, which frees the item when it is
             // destroyed. Zeroing the record stops the pixels being freed a second time through
             // m->result, and the size word is put back so that it remains a well-formed empty
             // record.
             memset(m->result.get(), 0, sizeof(BitmapRecord));
             m->result->structSize = 164;
         }
         if (twin) DestroyBitmapList(twin);
         DestroyBitmapList(list);
         return rc;
     }},
};

}  // namespace

// Each call of the table on sources of the group's kinds, with each
// allocation of each kind failing in turn: the unarmed answer with the
// unarmed result, or a failure with the source whole, no result, nothing
// left allocated and no temporary file left.
TEST(AllocationSweep, DibCallsOnPlainMemory) { sweep::SweepTable(kDibCalls, sweep::kPlainGroup); }

TEST(AllocationSweep, DibCallsOnDisk) { sweep::SweepTable(kDibCalls, sweep::kDiskGroup); }

TEST(AllocationSweep, DibCallsOnMemoryTilesAndCompressedKinds) {
    sweep::SweepTable(kDibCalls, sweep::kCompressedGroup);
}

// The second table goes through the same three groups as the first. A row added to either table is
// picked up by all three of its tests without further changes.
TEST(AllocationSweep, KernelCallsOnPlainMemory) { sweep::SweepTable(kKernelCalls, sweep::kPlainGroup); }

TEST(AllocationSweep, KernelCallsOnDisk) { sweep::SweepTable(kKernelCalls, sweep::kDiskGroup); }

TEST(AllocationSweep, KernelCallsOnMemoryTilesAndCompressedKinds) {
    sweep::SweepTable(kKernelCalls, sweep::kCompressedGroup);
}
