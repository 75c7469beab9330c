// Memory and file transfers, and the page preparation that memory strips need.
#include "engine.h"
#include "fileio/fileio.h"

void SwapRedBlue24(uint8_t* row, uint32_t pixels) {
    for (uint32_t i = 0; i < pixels; ++i, row += 3) {
        uint8_t t = row[0];
        row[0] = row[2];
        row[2] = t;
    }
}

void SwapRedBlue48(uint8_t* row, uint32_t pixels) {
    for (uint32_t i = 0; i < pixels; ++i, row += 6) {
        uint8_t t[2] = {row[0], row[1]};
        row[0] = row[4];
        row[1] = row[5];
        row[4] = t[0];
        row[5] = t[1];
    }
}

uint16_t OneValueWord(const CapValueRecord* answer, uint16_t fallback) {
    if (!answer || answer->ConType != TWON_ONEVALUE) return fallback;
    HGLOBAL h = GlobalHandle(answer->Container);
    ContainerView v;
    if (ParseContainer(TWON_ONEVALUE, static_cast<const uint8_t*>(answer->Container), h ? GlobalSize(h) : 0, &v) !=
        VS_OK)
        return fallback;
    // At the item's width: the other bytes of a one-byte item's word are not its value.
    uint16_t word = 0;
    memcpy(&word, v.Items, v.ItemSize < 2 ? v.ItemSize : 2);
    return word;
}

int32_t TwainSession::PrepareBitmapFromImageInfo() {
    memset(&ImageInfo, 0, sizeof(ImageInfo));
    int32_t rc = SendToSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &ImageInfo);
    if (rc != VS_OK || RawToFile) return rc;
    if (!ImageInfoHasDepth(ImageInfo)) return VS_INVALID_BPP;
    const int32_t bits = ImageInfo.BitsPerPixel;
    uint32_t colorOrder = bits > 8 && ImageInfo.PixelType == TWPT_GRAY ? CO_GRAY : CO_BGR;
    FreeSessionBitmap();
    rc = CreateBitmap(&Bitmap, sizeof(BitmapRecord), PageMemoryType, ImageInfo.ImageWidth, ImageInfo.ImageLength, bits,
                      colorOrder, nullptr, 1, nullptr, 0);
    if (rc != VS_OK) return rc;
    if (bits >= 1 && bits <= 8) {
        RGBQUAD colors[256];
        memset(colors, 0, sizeof(colors));
        const uint32_t capacity = 1u << bits;
        uint32_t count = 0;
        switch (ImageInfo.PixelType) {
            case TWPT_BW: {
                CapValueRecord* answer = nullptr;
                uint16_t flavor = 0;
                if (GetCapCurrent(ICAP_PIXELFLAVOR, &answer) == VS_OK) {
                    flavor = OneValueWord(answer, 0);
                    FreeCapValueRecord(answer);
                }
                uint8_t first = flavor == TWPF_CHOCOLATE ? 0 : 255;
                colors[0].rgbRed = colors[0].rgbGreen = colors[0].rgbBlue = first;
                colors[1].rgbRed = colors[1].rgbGreen = colors[1].rgbBlue = static_cast<uint8_t>(255 - first);
                count = 2;
                break;
            }
            case TWPT_GRAY:
                // A ramp over the depth's own number of levels.
                for (uint32_t i = 0; i < capacity; ++i) {
                    uint8_t level = static_cast<uint8_t>(i * 255 / (capacity - 1));
                    colors[i].rgbRed = colors[i].rgbGreen = colors[i].rgbBlue = level;
                }
                count = capacity;
                break;
            case TWPT_RGB: break;
            default: {
                TW_PALETTE8 palette;
                memset(&palette, 0, sizeof(palette));
                bool got = SendToSource(DG_IMAGE, DAT_PALETTE8, MSG_GET, &palette) == VS_OK;
                count = palette.NumColors;
                if (count > capacity) count = capacity;
                for (uint32_t i = 0; i < count; ++i) {
                    if (got) {
                        colors[i].rgbRed = palette.Colors[i].Channel1;
                        colors[i].rgbGreen = palette.Colors[i].Channel2;
                        colors[i].rgbBlue = palette.Colors[i].Channel3;
                    } else {
                        uint8_t level = static_cast<uint8_t>(count > 1 ? i * 255 / (count - 1) : 0);
                        colors[i].rgbRed = colors[i].rgbGreen = colors[i].rgbBlue = level;
                    }
                }
                break;
            }
        }
        if (count > 0 && count <= capacity) SetBitmapColors(&Bitmap, 0, count, colors);
    }
    if (bits != 24 && bits != 48) ImageInfo.Planar = 0;
    Bitmap.xResolution = ImageInfo.XResolution.Whole;
    Bitmap.yResolution = ImageInfo.YResolution.Whole;
    return VS_OK;
}

int32_t TwainSession::SetupMemoryBuffer() {
    TW_SETUPMEMXFER setup;
    memset(&setup, 0, sizeof(setup));
    int32_t rc = SendToSource(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup);
    if (rc != VS_OK) return rc;
    uint32_t size = TestMode ? TestBufferSize : UsePreferredSize ? setup.Preferred : static_cast<uint32_t>(BufferSize);
    // No size given (a new scanning object's settings, a user configuration left
    // at zero): a buffer of no bytes carries no strip, so the source's preferred size is taken.
    if (size == 0) size = setup.Preferred;
    if (TransferBuffer) FreeGlobalBlock(&TransferBuffer);
    TransferBufferSize = 0;
    TransferBuffer = AllocGlobalBlock(GMEM_MOVEABLE, size);
    if (!TransferBuffer) return VS_NO_MEMORY;
    TransferBufferSize = size;
    MemXfer.Memory.Length = size;
    MemXfer.Memory.TheMem = TransferBuffer;
    return VS_OK;
}

// Asks for the next strip into the transfer buffer. BytesWritten is cleared
// first, so that a source that answers without writing the record shows no bytes.
TW_UINT16 TwainSession::GetStrip() {
    MemXfer.Memory.Length = TransferBufferSize;
    MemXfer.Memory.TheMem = TransferBuffer;
    MemXfer.BytesWritten = 0;
    return CallDsm(&SourceIdentity, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &MemXfer);
}

// False once a source has answered too many strips in a row as more-to-come
// without a byte, or uncompressed without a row or with rows only below the
// page's last row (YOffset counted from the page's first strip): it would be
// asked for ever.
bool TwainSession::StripProgresses(TW_UINT16 twrc) {
    constexpr uint32_t kMaxEmptyStrips = 64;
    const bool noRows = MemXfer.Compression == TWCP_NONE &&
                        (MemXfer.Rows == 0 || (ImageInfo.ImageLength > 0 &&
                                               MemXfer.YOffset >= static_cast<uint32_t>(ImageInfo.ImageLength)));
    if (twrc != TWRC_SUCCESS || (MemXfer.BytesWritten != 0 && !noRows)) {
        EmptyStrips = 0;
        return true;
    }
    return ++EmptyStrips <= kMaxEmptyStrips;
}

// Rows of the current strip that lie inside both the strip's bytes and the bitmap.
uint32_t TwainSession::StripRows(uint32_t rowBytes, uint32_t available) const {
    const TW_IMAGEMEMXFER& m = MemXfer;
    if (m.BytesPerRow == 0 || rowBytes == 0 || m.YOffset >= static_cast<uint32_t>(Bitmap.height)) return 0;
    uint32_t bytes = m.BytesWritten < available ? m.BytesWritten : available;
    uint32_t rows = m.Rows < bytes / m.BytesPerRow ? m.Rows : bytes / m.BytesPerRow;
    // The last row is read `rowBytes` long, which may exceed the source's row stride.
    while (rows > 0 && static_cast<uint64_t>(rows - 1) * m.BytesPerRow + rowBytes > bytes) --rows;
    uint32_t room = static_cast<uint32_t>(Bitmap.height) - m.YOffset;
    return rows < room ? rows : room;
}

bool TwainSession::CompressionIsSet() {
    if (!IsCapInList(ICAP_COMPRESSION, SupportedCaps, SupportedCapCount)) return false;
    CapValueRecord* answer = nullptr;
    if (GetCapCurrent(ICAP_COMPRESSION, &answer) != VS_OK) return false;
    uint16_t compression = OneValueWord(answer, 0);
    FreeCapValueRecord(answer);
    return compression != TWCP_NONE;
}

// Stores `rows` rows of `bits` packed bits each at bit `shift` of the byte
// that holds the strip's first pixel, keeping the other bits of the first and
// last bytes.
int32_t TwainSession::MergeBitStrip(const uint8_t* from, uint32_t rows, uint32_t shift, uint32_t bits) {
    const uint32_t end = shift + bits;
    const uint32_t span = (end + 7) / 8;
    const uint32_t sourceBytes = (bits + 7) / 8;
    vorn::HeapBlock line(span);
    if (!line) return VS_NO_MEMORY;
    uint8_t* bytes = line.bytes();
    const uint8_t firstMask = static_cast<uint8_t>(0xFF >> shift);
    const uint8_t lastMask = end % 8 ? static_cast<uint8_t>(0xFF << (8 - end % 8)) : 0xFF;
    int32_t rc = VS_OK;
    LockBitmapMemory(&Bitmap);
    for (uint32_t i = 0; i < rows && rc == VS_OK; ++i, from += MemXfer.BytesPerRow) {
        const int32_t y = static_cast<int32_t>(MemXfer.YOffset + i);
        rc = vorn::LineResult(GetBitmapRowCol(&Bitmap, bytes, y, MemXfer.XOffset, span), span, VS_READ_ERROR);
        if (rc != VS_OK) break;
        for (uint32_t j = 0; j < span; ++j) {
            uint32_t v = j < sourceBytes ? from[j] >> shift : 0;
            if (j > 0 && shift) v |= static_cast<uint32_t>(from[j - 1]) << (8 - shift);
            uint8_t mask = 0xFF;
            if (j == 0) mask &= firstMask;
            if (j == span - 1) mask &= lastMask;
            bytes[j] = static_cast<uint8_t>((bytes[j] & ~mask) | (v & mask));
        }
        rc = vorn::LineResult(PutBitmapRowCol(&Bitmap, bytes, y, MemXfer.XOffset, span), span, VS_WRITE_ERROR);
    }
    UnlockBitmapMemory(&Bitmap);
    return rc;
}

int32_t TwainSession::CopyChunkyStrip(uint8_t* source, uint32_t available) {
    if (CompressionIsSet()) return VS_FAIL;
    uint8_t* from = source ? source : static_cast<uint8_t*>(MemXfer.Memory.TheMem);
    if (!from) return VS_OK;
    const uint32_t columns = MemXfer.Columns;
    if (MemXfer.XOffset >= static_cast<uint32_t>(Bitmap.width)) return VS_OK;
    uint32_t fit = static_cast<uint32_t>(Bitmap.width) - MemXfer.XOffset;
    const uint32_t pixels = columns < fit ? columns : fit;
    const uint32_t rowBytes = static_cast<uint32_t>((static_cast<uint64_t>(Bitmap.bitsPerPixel) * pixels + 7) / 8);
    const uint32_t rows = StripRows(rowBytes, available);
    // A tile of a page below 8 bits per pixel may start or end inside a byte
    // that it shares with its neighbours: its bits are merged into that byte.
    const uint64_t firstBit = static_cast<uint64_t>(Bitmap.bitsPerPixel) * MemXfer.XOffset;
    const uint64_t bitCount = static_cast<uint64_t>(Bitmap.bitsPerPixel) * pixels;
    const bool toRightEdge = MemXfer.XOffset + pixels == static_cast<uint32_t>(Bitmap.width);
    if (firstBit % 8 != 0 || (bitCount % 8 != 0 && !toRightEdge))
        return MergeBitStrip(from, rows, static_cast<uint32_t>(firstBit % 8), static_cast<uint32_t>(bitCount));
    int32_t rc = VS_OK;
    LockBitmapMemory(&Bitmap);
    for (uint32_t i = 0; i < rows && rc == VS_OK; ++i, from += MemXfer.BytesPerRow) {
        if (Bitmap.bitsPerPixel == 24)
            SwapRedBlue24(from, pixels);
        else if (Bitmap.bitsPerPixel == 48)
            SwapRedBlue48(from, pixels);
        rc = vorn::LineResult(
            PutBitmapRowCol(&Bitmap, from, static_cast<int32_t>(MemXfer.YOffset + i), MemXfer.XOffset, rowBytes),
            rowBytes, VS_WRITE_ERROR);
    }
    UnlockBitmapMemory(&Bitmap);
    return rc;
}

int32_t TwainSession::CopyPlanarStrip(uint8_t* source, uint32_t available) {
    if (CompressionIsSet()) return VS_FAIL;
    if (MemXfer.XOffset == 0 && MemXfer.YOffset == 0) {
        if (PlaneIndex == 0) return VS_OK;  // a fourth plane has no byte to fill
        --PlaneIndex;
    }
    if (PlaneIndex > 2) return VS_OK;
    const uint8_t* from = source ? source : static_cast<const uint8_t*>(MemXfer.Memory.TheMem);
    if (!from || MemXfer.XOffset >= static_cast<uint32_t>(Bitmap.width)) return VS_OK;
    uint32_t fit = static_cast<uint32_t>(Bitmap.width) - MemXfer.XOffset;
    const uint32_t pixels = MemXfer.Columns < fit ? MemXfer.Columns : fit;
    const uint32_t rowBytes = 3 * pixels;
    // A plane's row holds one byte per pixel.
    const uint32_t rows = StripRows(pixels, available);
    GlobalBlock row(AllocGlobalBlock(GMEM_MOVEABLE, Bitmap.bytesPerLine > rowBytes ? Bitmap.bytesPerLine : rowBytes));
    if (!row) return VS_NO_MEMORY;
    uint8_t* buffer = static_cast<uint8_t*>(row.get());
    int32_t rc = VS_OK;
    LockBitmapMemory(&Bitmap);
    for (uint32_t i = 0; i < rows && rc == VS_OK; ++i, from += MemXfer.BytesPerRow) {
        const int32_t line = static_cast<int32_t>(MemXfer.YOffset + i);
        // The other two planes' bytes come from the page: a row not read whole
        // would write stale bytes over them.
        rc = vorn::LineResult(GetBitmapRowCol(&Bitmap, buffer, line, MemXfer.XOffset, rowBytes), rowBytes,
                              VS_READ_ERROR);
        if (rc != VS_OK) break;
        for (uint32_t k = 0; k < pixels; ++k) buffer[PlaneIndex + 3 * k] = from[k];
        rc = vorn::LineResult(PutBitmapRowCol(&Bitmap, buffer, line, MemXfer.XOffset, rowBytes), rowBytes,
                              VS_WRITE_ERROR);
    }
    UnlockBitmapMemory(&Bitmap);
    return rc;
}

// The strip decoder's raw code for a compression at a depth, or 0.
static int32_t RawCodeFor(TW_UINT16 compression, int32_t bits) {
    switch (compression) {
        case TWCP_PACKBITS: return 160;
        case TWCP_GROUP31D: return bits == 1 ? 162 : 0;
        case TWCP_GROUP31DEOL: return bits == 1 ? 66 : 0;
        case TWCP_GROUP32D: return bits == 1 ? 67 : 0;
        case TWCP_GROUP4: return bits == 1 ? 68 : 0;
        case TWCP_JPEG: return bits == 8 || bits == 24 ? 161 : 0;
        case TWCP_RLE4: return bits == 4 ? 157 : 0;
        case TWCP_RLE8: return bits == 8 ? 158 : 0;
        case TWCP_BITFIELDS: return bits == 16 || bits == 32 ? 159 : 0;
        default: return 0;
    }
}

// Starts the strip decoder on the page's first compressed strip. The session
// bitmap stays as the page preparation made it: the decoder is given no
// record size, answers -789 and keeps it. 0 when no decoder takes the
// compression at the page's depth.
int32_t TwainSession::StartStripDecoder() {
    const int32_t bits = ImageInfo.BitsPerPixel;
    const int32_t code = RawCodeFor(MemXfer.Compression, bits);
    if (code == 0) return VS_FAIL;
    RawDecoderStart start;
    memset(&start, 0, sizeof start);
    start.structSize = sizeof start;
    start.bitmap = &Bitmap;
    start.rawCode = code;
    start.width = static_cast<uint32_t>(ImageInfo.ImageWidth);
    start.height = static_cast<uint32_t>(ImageInfo.ImageLength);
    start.bitsPerPixel = static_cast<uint32_t>(bits);
    start.orientation = 1;
    // Bytes the uncompressed copy would swap (24 and 48-bit samples in TWAIN's
    // red-first order) are described as RGB; decoders of JPEG and bit fields
    // deliver the bitmap's BGR themselves.
    start.byteOrder = code == 160 && (bits == 24 || bits == 48) ? 0 : 1;
    start.colorOrder = CO_BGR;
    start.xResolution = ImageInfo.XResolution.Whole;
    start.yResolution = ImageInfo.YResolution.Whole;
    // Fax white takes the white entry of the page's palette (the pixel flavor).
    start.polarity = Bitmap.palette && Bitmap.palette[0].rgbGreen < 128 ? 1 : 0;
    start.descriptionWord1080 = ImageInfo.Planar ? 1 : 0;
    if (code == 159) {
        // The masks of the widths the source gives, blue lowest, as a DIB packs them.
        uint32_t shift = 0;
        for (int k = 2; k >= 0; --k) {
            const int32_t width = ImageInfo.BitsPerSample[k];
            if (width <= 0 || width > 16 || shift + width > 32) {
                memset(start.descriptionWords, 0, sizeof start.descriptionWords);
                break;
            }
            start.descriptionWords[k] = ((1u << width) - 1) << shift;
            shift += static_cast<uint32_t>(width);
        }
    }
    RawDecoder = nullptr;
    const int32_t rc = StartRawDecoder(&RawDecoder, &start);
    return RawDecoder ? VS_OK : rc;
}

// Feeds the current strip to the decoder; its failure is the page's.
int32_t TwainSession::DecodeStrip() {
    if (MemXfer.BytesWritten == 0) return VS_OK;
    RawStripRecord strip;
    memset(&strip, 0, sizeof strip);
    strip.structSize = sizeof strip;
    strip.data = MemXfer.Memory.TheMem;
    strip.width = static_cast<uint32_t>(ImageInfo.ImageWidth);
    strip.height = static_cast<uint32_t>(ImageInfo.ImageLength);
    strip.byteCount = MemXfer.BytesWritten < TransferBufferSize ? MemXfer.BytesWritten : TransferBufferSize;
    strip.firstLine = MemXfer.YOffset;
    strip.firstColumn = MemXfer.XOffset;
    return DecodeRawStrip(RawDecoder, &strip);
}

// Ends the decoder of the page, when one runs: the status of its load.
int32_t TwainSession::EndStripDecoder() {
    if (!RawDecoder) return VS_OK;
    const int32_t rc = EndRawDecoder(RawDecoder);
    RawDecoder = nullptr;
    return rc;
}

// Appends the current strip to the raw-strip file named in the current settings.
int32_t TwainSession::AppendRawStrip() {
    char name[sizeof(ScanSettings::FileName) + 1];
    memcpy(name, CurrentSettings->FileName, sizeof(ScanSettings::FileName));
    name[sizeof(name) - 1] = 0;
    RawFile = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (RawFile == INVALID_HANDLE_VALUE) return VS_TWAIN_CANNOT_OPEN_FILE;
    // A 64-bit move: past 4 GB the 32-bit one fails, and the strip would
    // overwrite the file's start.
    const LARGE_INTEGER none = {};
    if (!SetFilePointerEx(RawFile, none, nullptr, FILE_END)) {
        CloseHandle(RawFile);
        RawFile = INVALID_HANDLE_VALUE;
        return VS_TWAIN_CANNOT_WRITE;
    }
    uint32_t bytes = MemXfer.BytesWritten < TransferBufferSize ? MemXfer.BytesWritten : TransferBufferSize;
    DWORD written = 0;
    BOOL ok = WriteFile(RawFile, MemXfer.Memory.TheMem, bytes, &written, nullptr);
    CloseHandle(RawFile);
    RawFile = INVALID_HANDLE_VALUE;
    return ok && written == bytes ? VS_OK : VS_TWAIN_CANNOT_WRITE;
}

// Hands the finished page to the callback as the native loop does; answers the new result.
int32_t TwainSession::DeliverPage(int32_t result, bool nullRecord) {
    if (result != VS_OK || !PageCallback) return result;
    if (nullRecord) {
        InPageCallback = 1;
        result = PageCallback(this, nullptr, PageUser);
        InPageCallback = 0;
        return result;
    }
    auto* page = static_cast<BitmapRecord*>(AllocGlobalBlock(GMEM_MOVEABLE, sizeof(BitmapRecord)));
    if (!page) return VS_NO_MEMORY;
    if (HandOverBitmap(&Bitmap, page, sizeof(BitmapRecord), PageMemoryType) != VS_OK) {
        result = VS_FAIL;
    } else {
        InPageCallback = 1;
        result = PageCallback(this, page, PageUser);
        InPageCallback = 0;
    }
    void* p = page;
    FreeGlobalBlock(&p);
    return result;
}

int32_t TwainSession::MemoryTransferLoop() {
    int32_t result = VS_OK;
    bool more = true;
    bool firstStrip = true;
    bool firstPage = true;
    TW_UINT16 pageCompression = TWCP_NONE;
    int32_t rc = SetupMemoryBuffer();
    if (rc != VS_OK) {
        DropTransfers(false);
        return rc;
    }
    PlaneIndex = 3;
    MemXfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    FirstStripYOffset = 0;
    EmptyStrips = 0;
    while (more) {
        if (firstStrip && !firstPage) {
            rc = PrepareBitmapFromImageInfo();
            if (rc != VS_OK) {
                DropTransfers(false);
                return rc;
            }
            PlaneIndex = 3;
        }
        TW_UINT16 twrc = GetStrip();
        if (twrc != TWRC_SUCCESS && twrc != TWRC_XFERDONE) {
            result = MapTwainResult(twrc, &SourceIdentity);
            EndStripDecoder();
            DropTransfers(true);
            return result;
        }
        if (firstStrip) {
            FirstStripYOffset = MemXfer.YOffset;
            pageCompression = MemXfer.Compression;
        }
        MemXfer.YOffset -= FirstStripYOffset;
        // The strip is read from the buffer the engine gave; a source that
        // answers another address has put its bytes where none can be checked.
        if (MemXfer.Memory.TheMem != TransferBuffer || !StripProgresses(twrc)) {
            EndStripDecoder();
            DropTransfers(true);
            return VS_FAIL;
        }
        // The page's rows come either from its decoder or straight from its
        // strips: a strip in another compression than the page's first would
        // have its rows lost to the decoder's or taken for coded data.
        if (!RawToFile && MemXfer.Compression != pageCompression) {
            EndStripDecoder();
            DropTransfers(true);
            return VS_INVALID_PARAM;
        }
        if (RawToFile) {
            rc = AppendRawStrip();
        } else if (MemXfer.Compression != TWCP_NONE) {
            // Compressed strips go through the strip decoder; a compression and
            // depth that no decoder takes is a general failure.
            rc = firstStrip ? StartStripDecoder() : VS_OK;
            if (rc == VS_OK) rc = DecodeStrip();
        } else {
            rc = ImageInfo.Planar ? CopyPlanarStrip(nullptr, TransferBufferSize)
                                  : CopyChunkyStrip(nullptr, TransferBufferSize);
        }
        // The page's rows are complete when its decoder has ended.
        if (rc == VS_OK && twrc == TWRC_XFERDONE) rc = EndStripDecoder();
        if (rc != VS_OK) {
            EndStripDecoder();
            DropTransfers(true);
            return rc;
        }
        if (twrc == TWRC_SUCCESS) {
            firstStrip = false;
            continue;
        }
        result = DeliverPage(result, RawToFile != 0);
        firstStrip = true;
        firstPage = false;
        if (result == VS_STOP_FEED_PAGES) {
            DropTransfers(true);
            return result;
        }
        more = EndTransfer() != 0;
    }
    return result;
}

int32_t TwainSession::MemoryTransfer() {
    FreeSessionBitmap();
    int32_t rc = PrepareBitmapFromImageInfo();
    if (rc != VS_OK) {
        DropTransfers(false);
        return rc;
    }
    return MemoryTransferLoop();
}

int32_t TwainSession::FileTransferLoop() {
    CapValueRecord* mechanisms = nullptr;
    int32_t rc = GetCapValues(ICAP_XFERMECH, &mechanisms);
    if (rc != VS_OK) {
        DropTransfers(false);
        return rc;
    }
    const uint32_t file = TWSX_FILE;
    rc = IsCapValueSupported(mechanisms, &file);
    FreeCapValueRecord(mechanisms);
    if (rc != 1) {
        DropTransfers(false);
        return rc;
    }
    if (!FileTransferName[0] || FileTransferFormat == 99) {
        TW_SETUPFILEXFER defaults;
        memset(&defaults, 0, sizeof(defaults));
        rc = SendToSource(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETDEFAULT, &defaults);
        if (rc != VS_OK) {
            DropTransfers(false);
            return rc;
        }
        if (!FileTransferName[0]) {
            memcpy(FileTransferName, defaults.FileName, sizeof(FileTransferName));
            FileTransferName[sizeof(FileTransferName) - 1] = 0;
        }
        if (FileTransferFormat == 99) FileTransferFormat = defaults.Format;
    }
    TW_SETUPFILEXFER setup;
    memset(&setup, 0, sizeof(setup));
    const bool collect = AppendPages && FileTransferFormat == TWFF_TIFFMULTI;
    // The file the pages are collected into is the one the batch began with:
    // settings a page callback applies are for the next batch.
    char target[sizeof(FileTransferName)];
    memcpy(target, FileTransferName, sizeof(target));
    if (collect) {
        // The source writes each page as BMP into a temporary file, which is
        // added to the multi-page TIFF after each page (and removed at the end).
        char folder[MAX_PATH];
        const DWORD n = GetTempPathA(MAX_PATH, folder);
        if (n == 0 || n >= MAX_PATH || !MakeTempFileIn(folder, "VORN", TempFileName, sizeof(setup.FileName))) {
            DropTransfers(false);
            return VS_TWAIN_CANNOT_OPEN_FILE;
        }
        memcpy(setup.FileName, TempFileName, strlen(TempFileName) + 1);
        setup.Format = TWFF_BMP;
        if (!KeepFile) DeleteFileA(target);
    } else {
        memcpy(setup.FileName, FileTransferName, sizeof(setup.FileName));
        setup.Format = FileTransferFormat;
    }
    struct TempFile {
        const char* name;
        bool made;
        ~TempFile() {
            if (made) DeleteFileA(name);
        }
    } temp{TempFileName, collect};
    rc = SendToSource(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup);
    if (rc != VS_OK) {
        DropTransfers(false);
        return rc;
    }
    bool more = true;
    int32_t result = VS_OK;
    while (more) {
        // A page the source does not write is not the page before it again.
        if (collect && !EmptyPageFile(TempFileName)) {
            DropTransfers(false);
            return VS_TWAIN_CANNOT_OPEN_FILE;
        }
        TW_UINT16 twrc = CallDsm(&SourceIdentity, DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);
        if (twrc != TWRC_XFERDONE) {
            rc = NoPageResult(twrc);
            DropTransfers(true);
            return rc;
        }
        // A page that cannot be added to the collected file ends the road with its failure.
        rc = collect ? AppendPageToMultiPageFile(target) : VS_OK;
        if (rc != VS_OK) {
            DropTransfers(true);
            return rc;
        }
        // A page whose record cannot be made never reaches the callback: no
        // memory is the batch's result, and no later page is handed over.
        if (PageCallback && result == VS_OK) {
            auto* page = static_cast<BitmapRecord*>(AllocGlobalBlock(GMEM_MOVEABLE, sizeof(BitmapRecord)));
            int32_t answer = VS_OK;
            if (page) {
                page->structSize = sizeof(BitmapRecord);
                answer = PageCallback(this, page, PageUser);
                void* p = page;
                FreeGlobalBlock(&p);
            } else {
                result = VS_NO_MEMORY;
            }
            if (answer == VS_STOP_FEED_PAGES) {
                DropTransfers(true);
                return VS_OK;
            }
        }
        more = EndTransfer() != 0;
    }
    return result;
}

// Adds the page the source wrote into the temporary file as a page of its own
// at the end of the multi-page TIFF `target` (made when missing).
int32_t TwainSession::AppendPageToMultiPageFile(const char* target) {
    return AppendFileAsPage(TempFileName, target, 3, -1);
}

bool MakeTempFileIn(const char* folder, const char* prefix, char* out, size_t room) {
    out[0] = 0;
    if (!vorn::TempFileNameFits(folder, strnlen(prefix, 3), room)) return false;
    if (GetTempFileNameA(folder, prefix, 0, out)) return true;
    out[0] = 0;
    return false;
}

bool EmptyPageFile(const char* name) {
    HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

// Loads the page of `from` and adds it after the pages of `to` (made when missing).
int32_t AppendFileAsPage(const char* from, const char* to, int32_t format, int32_t quality, int32_t bits) {
    FileInfoRecord info;
    memset(&info, 0, sizeof info);
    info.structSize = sizeof info;
    int32_t rc = GetFileInformation(from, &info, sizeof info, 1, nullptr);
    if (rc != VS_OK) return rc;
    // The record is the load's to make: the file road reads no image information.
    BitmapRecord page;
    memset(&page, 0, sizeof page);
    page.structSize = sizeof page;
    vorn::BitmapOwner owner(&page);
    rc = LoadBitmapFile(from, &page, sizeof page, 0, static_cast<int32_t>(info.colorOrder), nullptr, nullptr);
    if (rc != VS_OK) return rc;
    return SaveFile(to, &page, format, bits, quality, SFF_APPEND, nullptr, nullptr, nullptr);
}
