// Strip savers: each memory strip of a page that goes straight to a file is
// saved as it arrives, by the saver chosen at the page's first strip.
//   bitonal  1-bit pages into a TIFF strip stream: the source's fax or JBIG
//            codes as they come, uncompressed rows, or rows the engine codes
//            (Group 3 strip by strip, Group 3 2-D and Group 4 per page);
//   TIFF     uncompressed 2- to 24-bit pages into a TIFF strip stream;
//   JPEG     8-bit gray and 24-bit RGB pages gathered, then coded through
//            the compressed stream;
//   raw JPEG the source's own JPEG data written as it comes;
//   bitmap   every other page: the strips go into the session bitmap
//            (through the strip decoder when compressed), which is saved
//            whole at the end.
// A strip whose rows or bytes do not fit the page or the transfer buffer is
// refused (-13), as is one in another compression than the page's first and,
// on a stream, one that does not begin at the row after those streamed; a
// page gathered whole is sized in 64 bits.
#include "engine.h"

namespace {

bool IsJpegFormat(int32_t format) { return format == 10 || format == 21 || format == 23; }

uint64_t PackedRowBytes(int32_t bits, uint32_t pixels) { return (static_cast<uint64_t>(bits) * pixels + 7) / 8; }

// The largest block the engine asks for at once.
const uint64_t kMaxBlock = 0x7FFFFFF0u;

void FreeBlock(uint8_t*& block) {
    if (!block) return;
    void* p = block;
    FreeGlobalBlock(&p);
    block = nullptr;
}

int32_t VORN_API CompressedOutputToFile(uint32_t, const uint8_t* bytes, uint32_t count, void* user) {
    DWORD written = 0;
    const BOOL ok = WriteFile(static_cast<HANDLE>(user), bytes, count, &written, nullptr);
    return ok && written == count ? VS_OK : VS_WRITE_ERROR;
}

}  // namespace

// The TIFF strip-stream code of a 1-bit page, or 0 when its strips go to the bitmap.
static uint32_t BitonalCode(uint16_t compression, int32_t saveFormat) {
    switch (compression) {
        case TWCP_NONE:
            switch (saveFormat) {
                case 3: return 1;
                case 66: return 3;
                case 67: return 65537;
                case 68: return 4;
                default: return 0;
            }
        case TWCP_GROUP31D: return 2;
        case TWCP_GROUP31DEOL: return 3;
        case TWCP_GROUP32D: return 65537;
        case TWCP_GROUP4: return 4;
        case TWCP_JBIG: return 34661;
        default: return 0;
    }
}

// The FileFormatCode whose whole-page save writes a TIFF in the coding of strip-stream code `code`.
static int32_t TiffFormatOfCode(uint32_t code) {
    switch (code) {
        case 2: return 25;
        case 3: return 27;
        case 65537: return 28;
        case 4: return 29;
        default: return 3;
    }
}

// Engine-coded 1-bit pages: uncompressed strips for a fax coding.
static bool EngineCoded(uint16_t compression, int32_t saveFormat) {
    return compression == TWCP_NONE && saveFormat >= 66 && saveFormat <= 68;
}

uint32_t TwainSession::ChooseStripSaver() const {
    const int32_t bits = ImageInfo.BitsPerPixel;
    const uint16_t compression = MemXfer.Compression;
    const bool planar = ImageInfo.Planar && (bits == 24 || bits == 48);
    // Streams take whole-width strips of a page of known size.
    const bool streamable = ImageInfo.ImageWidth > 0 && ImageInfo.ImageLength > 0 && MemXfer.XOffset == 0 &&
                            MemXfer.Columns == static_cast<uint32_t>(ImageInfo.ImageWidth);
    if (!streamable) return PAGE_SAVER_BITMAP;
    if (bits == 1) return BitonalCode(compression, SaveFormat) ? PAGE_SAVER_BITONAL : PAGE_SAVER_BITMAP;
    const bool gray = ImageInfo.PixelType == TWPT_GRAY, rgb = ImageInfo.PixelType == TWPT_RGB;
    if (compression == TWCP_JPEG && IsJpegFormat(SaveFormat) && (bits == 8 || bits == 24)) return PAGE_SAVER_RAW_JPEG;
    if (compression != TWCP_NONE || planar) return PAGE_SAVER_BITMAP;
    if (IsJpegFormat(SaveFormat) && ((bits == 8 && gray) || (bits == 24 && rgb))) return PAGE_SAVER_JPEG;
    if (SaveFormat == 3 && (bits == 2 || bits == 4 || bits == 8 || (bits == 16 && gray) || (bits == 24 && rgb)))
        return PAGE_SAVER_TIFF;
    return PAGE_SAVER_BITMAP;
}

int32_t TwainSession::CheckStrip() const {
    const TW_IMAGEMEMXFER& m = MemXfer;
    if (m.BytesWritten > TransferBufferSize) return VS_INVALID_PARAM;  // more than the buffer holds
    // The saver was chosen for the first strip's compression, and the row
    // checks below rest on it.
    if (m.Compression != PageCompression) return VS_INVALID_PARAM;
    if (PageSaver == PAGE_SAVER_BITMAP) return VS_OK;  // the copies clip to the bitmap
    if (m.XOffset != 0 || m.Columns != static_cast<uint32_t>(ImageInfo.ImageWidth)) return VS_INVALID_PARAM;
    if (m.Compression != TWCP_NONE) return VS_OK;
    const uint64_t packed = PackedRowBytes(ImageInfo.BitsPerPixel, m.Columns);
    if (m.BytesPerRow < packed) return VS_INVALID_PARAM;
    if (m.Rows == 0) return VS_OK;
    if (static_cast<uint64_t>(m.Rows - 1) * m.BytesPerRow + packed > m.BytesWritten) return VS_INVALID_PARAM;
    if (static_cast<uint64_t>(m.YOffset) + m.Rows > static_cast<uint64_t>(ImageInfo.ImageLength))
        return VS_INVALID_PARAM;
    // A stream writes rows in the order they come: a strip elsewhere than at
    // the next row would put its rows at another place of the page.
    if (!GathersPage() && m.YOffset != StreamRow) return VS_INVALID_PARAM;
    return VS_OK;
}

// Pages coded whole, whose strips are gathered at their rows' places.
bool TwainSession::GathersPage() const {
    return PageSaver == PAGE_SAVER_JPEG ||
           (PageSaver == PAGE_SAVER_BITONAL && EngineCoded(MemXfer.Compression, SaveFormat) && SaveFormat != 66);
}

int32_t TwainSession::SizeStripBuffer(uint64_t size) {
    if (size > kMaxBlock) return VS_NO_MEMORY;
    if (!StripBuffer || size > StripCapacity) {
        // Its data need not survive: a strip is packed into it after it grows.
        FreeBlock(StripBuffer);
        StripCapacity = 0;
        StripBuffer = static_cast<uint8_t*>(AllocGlobalBlock(GMEM_MOVEABLE, static_cast<uint32_t>(size)));
        if (!StripBuffer) return VS_NO_MEMORY;
        StripCapacity = static_cast<uint32_t>(size);
    }
    StripBytes = static_cast<uint32_t>(size);
    return VS_OK;
}

// Copies the strip's rows from the source's row stride to `toStride`, `rowBytes` each.
void TwainSession::PackStripRows(uint8_t* to, uint32_t toStride, uint32_t rows, uint32_t rowBytes) const {
    const uint8_t* from = static_cast<const uint8_t*>(MemXfer.Memory.TheMem);
    for (uint32_t i = 0; i < rows; ++i, from += MemXfer.BytesPerRow, to += toStride) memcpy(to, from, rowBytes);
}

// Pages coded whole: the strips' rows gathered at their place in the page,
// packed for the JPEG stream, at the 4-byte line stride of a bitmap for the
// fax codings.
int32_t TwainSession::GatherStrip() {
    const uint32_t width = static_cast<uint32_t>(ImageInfo.ImageWidth);
    const uint64_t packed = PackedRowBytes(ImageInfo.BitsPerPixel, width);
    if (FirstStrip) {
        const uint64_t stride = PageSaver == PAGE_SAVER_JPEG ? packed : (packed + 3) / 4 * 4;
        const uint64_t size = stride * static_cast<uint64_t>(ImageInfo.ImageLength);
        if (size > kMaxBlock) return VS_NO_MEMORY;
        if (PageBuffer && PageBufferSize == size) {
            // The batch's pages share one block: a fresh block of a page's size
            // costs its pages' faults again. Rows the source leaves out stay zero.
            memset(PageBuffer, 0, PageBufferSize);
        } else {
            FreeBlock(PageBuffer);
            PageBufferSize = 0;
            PageBuffer =
                static_cast<uint8_t*>(AllocGlobalBlock(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<uint32_t>(size)));
            if (!PageBuffer) return VS_NO_MEMORY;
            PageBufferSize = static_cast<uint32_t>(size);
        }
        PageRowBytes = static_cast<uint32_t>(stride);
    }
    if (!PageBuffer) return VS_NO_MEMORY;
    // CheckStrip keeps the rows inside the page: YOffset + Rows <= ImageLength.
    PackStripRows(PageBuffer + static_cast<size_t>(MemXfer.YOffset) * PageRowBytes, PageRowBytes, MemXfer.Rows,
                  static_cast<uint32_t>(packed));
    return VS_OK;
}

int32_t TwainSession::SaveStrip(bool last) {
    LastStrip = last ? 1 : 0;
    if (FirstStrip) {
        PageCompression = MemXfer.Compression;
        StreamRow = 0;
    }
    int32_t rc = CheckStrip();
    if (rc != VS_OK) return rc;
    if (MemXfer.Rows) StreamRow = MemXfer.YOffset + MemXfer.Rows;
    if (GathersPage()) {
        rc = GatherStrip();
        if (rc != VS_OK || !last) return rc;
    }
    // Uncompressed rows that streams take packed: repacked here when the
    // source pads them.
    StripBytes = 0;
    const bool packedRows = PageSaver == PAGE_SAVER_TIFF ||
                            (PageSaver == PAGE_SAVER_BITONAL && MemXfer.Compression == TWCP_NONE && SaveFormat == 3);
    if (packedRows) {
        const uint64_t packed = PackedRowBytes(ImageInfo.BitsPerPixel, MemXfer.Columns);
        if (MemXfer.BytesPerRow != packed && MemXfer.Rows) {
            rc = SizeStripBuffer(packed * MemXfer.Rows);
            if (rc != VS_OK) return rc;
            PackStripRows(StripBuffer, static_cast<uint32_t>(packed), MemXfer.Rows, static_cast<uint32_t>(packed));
        }
    }
    // The strip decoder is driven from one thread: such pages are saved here.
    const bool threadBound = PageSaver == PAGE_SAVER_BITMAP && MemXfer.Compression != TWCP_NONE;
    if (ThreadMode && !threadBound) return StartSaverThread();
    return SaveStripNow();
}

int32_t TwainSession::SaveStripNow() {
    switch (PageSaver) {
        case PAGE_SAVER_BITONAL: return SaveBitonalStrip();
        case PAGE_SAVER_TIFF: return SaveTiffStrip();
        case PAGE_SAVER_JPEG: return SaveJpegStrip();
        case PAGE_SAVER_RAW_JPEG: return SaveRawJpegStrip();
        default: return SaveStripToBitmap();
    }
}

int32_t TwainSession::StartStripStream(uint32_t compression, uint32_t bits, const RGBQUAD* palette, uint32_t colors) {
    ++StripSaveOptions.pageNumber;
    StripSaveOptions.flags = SOF_STRIP_STREAM;
    // The stream keeps the addresses of the name and the palette.
    StripColors = colors <= 256 ? colors : 256;
    if (palette && StripColors) memcpy(StripPalette, palette, StripColors * sizeof(RGBQUAD));
    StripStream = nullptr;
    // A shared file's page is written as a file of its own first; JBIG data,
    // which no writer here codes again, still goes straight into the shared file.
    const bool own = SharedPageFile() && StreamFileName[0] && compression != 34661;
    const int32_t rc = StartSaveData(
        &StripStream, own ? StreamFileName : PageFileName, compression, 1, 1,
        static_cast<uint32_t>(ImageInfo.ImageWidth), static_cast<uint32_t>(ImageInfo.ImageLength), bits,
        StripColors ? StripPalette : nullptr, StripColors, static_cast<uint32_t>(ImageInfo.XResolution.Whole),
        static_cast<uint32_t>(ImageInfo.YResolution.Whole), SharedPageFile() && !own ? 1 : 0, &StripSaveOptions);
    if (rc != VS_OK) StripStream = nullptr;
    StreamedFormat = rc == VS_OK && own ? TiffFormatOfCode(compression) : 0;
    return rc;
}

// The strip's bytes for a stream: its rows repacked, or the transfer buffer as it is.
static void StripData(const TwainSession& s, const void** data, uint32_t* count) {
    if (s.StripBytes) {
        *data = s.StripBuffer;
        *count = s.StripBytes;
        return;
    }
    *data = s.MemXfer.Memory.TheMem;
    *count = s.MemXfer.Compression == TWCP_NONE
                 ? static_cast<uint32_t>(PackedRowBytes(s.ImageInfo.BitsPerPixel, s.MemXfer.Columns) * s.MemXfer.Rows)
                 : s.MemXfer.BytesWritten;
}

// Stops the page's stream after its last strip: the first failure of the page stands.
static int32_t StopStream(TwainSession& s, int32_t rc) {
    if (!s.LastStrip || !s.StripStream) return rc;
    const int32_t stopped = StopSaveData(s.StripStream);
    s.StripStream = nullptr;
    return rc != VS_OK ? rc : stopped;
}

int32_t TwainSession::SaveBitonalStrip() {
    uint32_t code = BitonalCode(MemXfer.Compression, SaveFormat);
    if (code == 0) return SaveStripToBitmap();
    const uint8_t* strip = static_cast<const uint8_t*>(MemXfer.Memory.TheMem);
    int32_t rc = VS_OK;
    if (!StripStream) {
        // Modified Huffman data that begins with an end-of-line code is Group 3.
        if (code == 2 && MemXfer.BytesWritten >= 2 && strip[0] == 0 && (strip[1] & 1)) code = 3;
        RGBQUAD palette[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
        if (code == 1) GetStripPalette(palette);
        rc = StartStripStream(code, 1, palette, 2);
        if (rc != VS_OK) return rc;
    }
    if (EngineCoded(MemXfer.Compression, SaveFormat)) {
        // Group 3 strip by strip; the other codings once, with the whole page.
        if (SaveFormat != 66 && !LastStrip) return VS_OK;
        HGLOBAL encoded = nullptr;
        uint32_t count = 0;
        rc = EncodeBitonalStrip(&encoded, &count);
        // A strip without rows codes to nothing.
        if (rc == VS_OK && encoded) {
            OwnedGlobal owner(encoded);
            GlobalView bytes(encoded);
            rc = bytes.data() && bytes.size() >= count ? SaveData(StripStream, bytes.data(), count) : VS_NO_MEMORY;
        }
    } else {
        const void* data;
        uint32_t count;
        StripData(*this, &data, &count);
        rc = SaveData(StripStream, data, count);
    }
    return StopStream(*this, rc);
}

int32_t TwainSession::EncodeBitonalStrip(HGLOBAL* encoded, uint32_t* count) {
    *encoded = nullptr;
    *count = 0;
    RGBQUAD palette[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    GetStripPalette(palette);
    const bool wholePage = SaveFormat == 67 || SaveFormat == 68;
    const int32_t width = wholePage ? ImageInfo.ImageWidth : static_cast<int32_t>(MemXfer.Columns);
    const int32_t height = wholePage ? ImageInfo.ImageLength : static_cast<int32_t>(MemXfer.Rows);
    if (width <= 0 || height <= 0) return VS_OK;
    BitmapRecord strip;
    int32_t rc = InitBitmapHandle(&strip, sizeof(strip), width, height, 1);
    if (rc != VS_OK) return rc;
    uint8_t* rows = PageBuffer;
    if (!wholePage) {
        // The strip's rows repacked from the source's stride to the bitmap's lines.
        rc = SizeStripBuffer(strip.dataSize);
        if (rc != VS_OK) return rc;
        memset(StripBuffer, 0, strip.dataSize);
        PackStripRows(StripBuffer, strip.bytesPerLine, MemXfer.Rows,
                      static_cast<uint32_t>(PackedRowBytes(1, MemXfer.Columns)));
        rows = StripBuffer;
    } else if (!PageBuffer || PageBufferSize != strip.dataSize) {
        return VS_NO_MEMORY;
    }
    rc = CreateBitmap(&strip, sizeof(strip), BMT_USER, width, height, 1, CO_BGR, palette, 1, rows, strip.dataSize);
    if (rc != VS_OK) return rc;
    rc = SaveBitmapToMemory(encoded, &strip, SaveFormat, 1, QualityFactor, count, nullptr);
    FreeBitmap(&strip);  // the rows stay: they are the page's buffer
    return rc;
}

int32_t TwainSession::SaveTiffStrip() {
    int32_t rc = VS_OK;
    if (!StripStream) {
        RGBQUAD palette[256];
        const uint32_t colors = GetStripPalette(palette);
        rc = StartStripStream(1, static_cast<uint32_t>(ImageInfo.BitsPerPixel), palette, colors);
        if (rc != VS_OK) return rc;
    }
    const void* data;
    uint32_t count;
    StripData(*this, &data, &count);
    rc = SaveData(StripStream, data, count);
    return StopStream(*this, rc);
}

// Runs once per page, at its last strip, with the page gathered in PageBuffer.
int32_t TwainSession::SaveJpegStrip() {
    uint32_t subtype;
    switch (SaveFormat) {
        case 10: subtype = 1; break;
        case 21: subtype = 3; break;
        case 23: subtype = 5; break;
        default: return VS_INVALID_FORMAT;
    }
    if (!PageBuffer) return VS_NO_MEMORY;
    const int32_t bits = ImageInfo.BitsPerPixel;
    BitmapRecord description;
    int32_t rc = InitBitmapHandle(&description, sizeof(description), ImageInfo.ImageWidth, ImageInfo.ImageLength, bits);
    if (rc != VS_OK) return rc;
    description.orientation = 1;
    description.colorOrder = bits == 24 ? CO_RGB : CO_GRAY;  // TWAIN sends red first
    description.xResolution = ImageInfo.XResolution.Whole;
    description.yResolution = ImageInfo.YResolution.Whole;
    HANDLE file = CreateFileA(PageFileName, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return VS_CANNOT_OPEN;
    GlobalBlock output(AllocGlobalBlock(GMEM_MOVEABLE, 8192));
    if (!output) {
        CloseHandle(file);
        return VS_NO_MEMORY;
    }
    const uint32_t rowBytes = PageRowBytes, block = 16 * rowBytes;
    rc = StartCompressBuffer(&description, CompressedOutputToFile, block, 8192, static_cast<uint8_t*>(output.get()),
                             subtype, QualityFactor, file, nullptr);
    if (rc == VS_OK) {
        // Every block is given to the stream; the first failure is the page's.
        int32_t first = VS_OK;
        for (uint32_t y = 0; y < static_cast<uint32_t>(ImageInfo.ImageLength); y += 16) {
            const int32_t coded = CompressBuffer(PageBuffer + static_cast<size_t>(y) * rowBytes);
            if (first == VS_OK) first = coded;
        }
        const int32_t ended = EndCompressBuffer();
        rc = first != VS_OK ? first : ended;
    }
    CloseHandle(file);
    if (rc != VS_OK) DeleteFileA(PageFileName);  // no file claims to hold the page
    return rc;
}

int32_t TwainSession::SaveRawJpegStrip() {
    if (RawJpegFile == VORN_FILE_NONE) {
        RawJpegFile = RoutedOpen(PageFileName, 0x8302, 0x80);
        if (RawJpegFile == VORN_FILE_NONE) return VS_CANNOT_OPEN;
    }
    int32_t rc = VS_OK;
    if (MemXfer.BytesWritten) {
        const int32_t written = RoutedWrite(RawJpegFile, MemXfer.Memory.TheMem, MemXfer.BytesWritten);
        if (written < 0 || static_cast<uint32_t>(written) != MemXfer.BytesWritten) rc = VS_WRITE_ERROR;
    }
    if (LastStrip && rc == VS_OK) {
        RoutedClose(RawJpegFile);
        RawJpegFile = VORN_FILE_NONE;
    }
    return rc;
}

int32_t TwainSession::SaveStripToBitmap() {
    int32_t rc;
    if (MemXfer.Compression == TWCP_NONE) {
        uint8_t* strip = static_cast<uint8_t*>(MemXfer.Memory.TheMem);
        rc = ImageInfo.Planar ? CopyPlanarStrip(strip, TransferBufferSize) : CopyChunkyStrip(strip, TransferBufferSize);
    } else {
        rc = FirstStrip ? StartStripDecoder() : VS_OK;
        if (rc == VS_OK) rc = DecodeStrip();
        // The page's rows are complete when its decoder has ended.
        if (LastStrip) {
            const int32_t ended = EndStripDecoder();
            if (rc == VS_OK) rc = ended;
        }
    }
    if (rc == VS_OK && LastStrip) rc = SavePage(&Bitmap);
    return rc;
}

int32_t TwainSession::EndPageSavers(bool failed, bool keepPageBlock) {
    int32_t rc = VS_OK;
    if (StripStream) {
        rc = StopSaveData(StripStream);
        StripStream = nullptr;
    }
    if (RawJpegFile != VORN_FILE_NONE) {
        RoutedClose(RawJpegFile);
        RawJpegFile = VORN_FILE_NONE;
    }
    const int32_t decoded = EndStripDecoder();
    if (rc == VS_OK) rc = decoded;
    if (!keepPageBlock) {
        FreeBlock(PageBuffer);
        PageBufferSize = 0;
    }
    FreeSessionBitmap();
    // What a failed page left under a name of its own is not the page.
    if (failed && !SharedPageFile() && PageFileName[0]) DeleteFileA(PageFileName);
    return rc;
}

void TwainSession::FreeStripBuffers() {
    FreeBlock(StripBuffer);
    StripCapacity = StripBytes = 0;
    FreeBlock(PageBuffer);
    PageBufferSize = 0;
}
