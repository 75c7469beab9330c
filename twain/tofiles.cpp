// Acquisition straight to files: the transfer mechanism and its file format or
// compression negotiated for the wanted FileFormatCode, the engine's own event
// loop, and the three page loops: native pages saved whole, file transfers
// written by the source, memory strips handed to the strip savers as they come.
//
// A batch answers its first failure: a page whose file cannot be written does
// not stop the pages after it, and a later page's success does not hide it.
#include "engine.h"

#include <stdio.h>

namespace {

bool InRanges(int32_t code, const int32_t (*ranges)[2], size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (code >= ranges[i][0] && code <= ranges[i][1]) return true;
    return false;
}

// The TWAIN file format that serves a FileFormatCode, or -1.
int32_t TwainFormatFor(int32_t code, uint16_t twff) {
    static const int32_t tiff[][2] = {{3, 3}, {17, 17}, {22, 22}, {24, 24}, {85, 88}, {93, 95}, {138, 140}, {166, 167}};
    static const int32_t fpx[][2] = {{80, 83}};
    static const int32_t exif[][2] = {{96, 98}, {101, 101}};
    switch (twff) {
        case TWFF_TIFF:
        case TWFF_TIFFMULTI: return InRanges(code, tiff, sizeof(tiff) / sizeof(tiff[0]));
        case TWFF_PICT: return code == 56;
        case TWFF_BMP: return code == 6 || code == 84;
        case TWFF_XBM: return code == 110;
        case TWFF_JFIF: return code == 10 || code == 21 || code == 23;
        case TWFF_FPX: return InRanges(code, fpx, 1);
        case TWFF_PNG: return code == 75;
        case TWFF_EXIF: return InRanges(code, exif, 2);
        default: return 0;
    }
}

// Quality factor of whole pages: 2 (the best the modules take) for the JPEG family.
int32_t NativeQuality(int32_t code) {
    static const int32_t jpeg[][2] = {{5, 5},     {10, 11},   {20, 24},   {26, 26},   {30, 31},
                                      {82, 83},   {98, 98},   {127, 128}, {138, 138}, {150, 152},
                                      {161, 161}, {163, 167}, {171, 173}, {276, 276}};
    return InRanges(code, jpeg, sizeof(jpeg) / sizeof(jpeg[0])) ? 2 : 0;
}

bool ContainsValue(const uint16_t* values, uint32_t count, uint16_t value) {
    for (uint32_t i = 0; i < count; ++i)
        if (values[i] == value) return true;
    return false;
}

}  // namespace

int32_t ReadWordList(const TW_CAPABILITY& cap, uint16_t* values, uint32_t capacity, uint32_t* count,
                     uint16_t* itemType) {
    if (!cap.hContainer || (cap.ConType != TWON_ENUMERATION && cap.ConType != TWON_ONEVALUE)) return VS_INVALID_PARAM;
    GlobalView lock(cap.hContainer);
    ContainerView v;
    if (ParseContainer(cap.ConType, lock.data(), lock.size(), &v) != VS_OK ||
        (v.ItemType != TWTY_UINT16 && v.ItemType != TWTY_INT16))
        return VS_INVALID_PARAM;
    *count = v.NumItems < capacity ? v.NumItems : capacity;
    for (uint32_t i = 0; i < *count; ++i) memcpy(&values[i], v.Items + 2 * i, 2);
    *itemType = static_cast<uint16_t>(v.ItemType);
    return VS_OK;
}

int32_t TwainSession::IsMultiPageFormat() const {
    static const int32_t multi[][2] = {{1, 4},     {17, 17},   {22, 22},   {24, 24},   {27, 29},
                                       {66, 68},   {71, 73},   {85, 88},   {91, 95},   {112, 112},
                                       {119, 119}, {134, 134}, {138, 140}, {146, 152}, {166, 167}};
    return InRanges(SaveFormat, multi, sizeof(multi) / sizeof(multi[0])) ? 1 : 0;
}

bool TwainSession::BuildPageFileName(char* out) const {
    memset(out, 0, sizeof(BaseFileName));
    const char* base = BaseFileName;
    const size_t length = strnlen(base, sizeof(BaseFileName));
    if (length >= sizeof(BaseFileName)) return false;
    if (SharedPageFile()) {
        memcpy(out, base, length);
        return true;
    }
    // The title follows the last separator; the extension is its last dot on.
    size_t titleStart = 0;
    for (size_t i = 0; i < length; ++i)
        if (base[i] == '\\' || base[i] == '/' || base[i] == ':') titleStart = i + 1;
    size_t extStart = length;
    for (size_t i = length; i > titleStart; --i)
        if (base[i - 1] == '.') {
            extStart = i - 1;
            break;
        }
    // Made within the page name's own buffer: a name that does not fit is not
    // cut to another file's name.
    const int n = snprintf(out, sizeof(BaseFileName), "%.*s000%u%s", static_cast<int>(extStart), base, PageNumber,
                           base + extStart);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(BaseFileName)) {
        memset(out, 0, sizeof(BaseFileName));
        return false;
    }
    return true;
}

// A page saved whole. Into the one file of a multi-page batch the page is
// added after the pages there; a numbered page file is written anew. A
// format of one page a file refuses to add one: the batch's first page then
// replaces what an earlier scan left under the name, and later pages stay
// refused.
int32_t TwainSession::SavePage(BitmapRecord* bitmap) {
    const uint32_t flags = SharedPageFile() ? static_cast<uint32_t>(SFF_APPEND) : 0u;
    const int32_t rc = SaveFile(PageFileName, bitmap, SaveFormat, ImageInfo.BitsPerPixel, QualityFactor, flags, nullptr,
                                nullptr, nullptr);
    if (rc != VS_NOT_AVAILABLE || !flags || PageNumber != 1) return rc;
    return SaveFile(PageFileName, bitmap, SaveFormat, ImageInfo.BitsPerPixel, QualityFactor, 0, nullptr, nullptr,
                    nullptr);
}

// ---------------------------------------------------------------------------
// Negotiation
// ---------------------------------------------------------------------------

int32_t TwainSession::MatchFileFormat(const uint16_t* values, uint32_t count) {
    // The source writes every page of one shared file under the same name: only
    // a multi-page TIFF keeps the pages before it, a plain one is written anew.
    if (SharedPageFile() && TwainFormatFor(SaveFormat, TWFF_TIFFMULTI) == 1 &&
        ContainsValue(values, count, TWFF_TIFFMULTI)) {
        ChosenFileFormat = TWFF_TIFFMULTI;
        return VS_OK;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (TwainFormatFor(SaveFormat, values[i]) == 1) {
            ChosenFileFormat = values[i];
            return VS_OK;
        }
    return VS_INVALID_PARAM;
}

int32_t TwainSession::ChooseTransferFileFormat() {
    CapContainer formats(ICAP_IMAGEFILEFORMAT, TWON_ENUMERATION);
    int32_t rc = SendCapGet(&formats.cap, MSG_GET);
    if (rc != VS_OK) return rc;
    uint16_t values[64], itemType;
    uint32_t count = 0;
    rc = ReadWordList(formats.cap, values, 64, &count, &itemType);
    return rc != VS_OK ? rc : MatchFileFormat(values, count);
}

int32_t TwainSession::NegotiateCompression() {
    uint16_t itemType;
    {
        CapContainer offered(ICAP_COMPRESSION, TWON_ENUMERATION);
        int32_t rc = SendCapGet(&offered.cap, MSG_GET);
        if (rc != VS_OK) return rc;
        uint16_t values[64];
        uint32_t count = 0;
        rc = ReadWordList(offered.cap, values, 64, &count, &itemType);
        if (rc != VS_OK) return rc;
        ChooseCompressionForDepth(values, count);
    }
    CapContainer chosen(ICAP_COMPRESSION, TWON_ONEVALUE);
    int32_t rc = MakeOneValue(&chosen.cap, itemType, ChosenCompression);
    return rc != VS_OK ? rc : SendCapSet(&chosen.cap, MSG_SET);
}

void TwainSession::ChooseCompressionForDepth(const uint16_t* values, uint32_t count) {
    ChosenCompression = TWCP_NONE;
    switch (SaveBitsPerPixel) {
        case 1: ChooseBitonalCompression(values, count); break;
        case 8:
        case 16:
        case 24:
            if (SaveFormat == 10 && ContainsValue(values, count, TWCP_JPEG)) ChosenCompression = TWCP_JPEG;
            break;
        default: break;
    }
}

void TwainSession::ChooseBitonalCompression(const uint16_t* values, uint32_t count) {
    auto offered = [&](uint16_t c) { return ContainsValue(values, count, c) ? c : static_cast<uint16_t>(TWCP_NONE); };
    switch (SaveFormat) {
        case 3: ChosenCompression = TWCP_NONE; return;
        case 27:
        case 66: ChosenCompression = offered(TWCP_GROUP31DEOL); return;
        case 28:
        case 67: ChosenCompression = offered(TWCP_GROUP32D); return;
        case 29:
        case 68: ChosenCompression = offered(TWCP_GROUP4); return;
        case 115: ChosenCompression = offered(TWCP_JBIG); return;
        case 162: ChosenCompression = offered(TWCP_GROUP31D); return;
        default: break;
    }
    // Automatic: Group 4 at once, else the highest-numbered fax or JBIG coding
    // offered; each changes the format of the page files with it.
    ChosenCompression = TWCP_NONE;
    for (uint32_t i = 0; i < count; ++i) {
        int32_t format = 0;
        switch (values[i]) {
            case TWCP_GROUP4:
                ChosenCompression = TWCP_GROUP4;
                SaveFormat = 68;
                return;
            case TWCP_GROUP32D: format = 67; break;
            case TWCP_GROUP31DEOL: format = 66; break;
            case TWCP_GROUP31D: format = 162; break;
            case TWCP_JBIG: format = 115; break;
            default: continue;
        }
        if (values[i] > ChosenCompression) {
            ChosenCompression = values[i];
            SaveFormat = format;
        }
    }
}

// ---------------------------------------------------------------------------
// Page information of memory pages
// ---------------------------------------------------------------------------

int32_t TwainSession::ReadPageInfo() {
    memset(&ImageInfo, 0, sizeof(ImageInfo));
    int32_t rc = SendToSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &ImageInfo);
    if (rc != VS_OK || RawToFile) return rc;
    if (!ImageInfoHasDepth(ImageInfo)) return VS_INVALID_BPP;
    if (ImageInfo.Compression != ChosenCompression && ImageInfo.BitsPerPixel != SaveBitsPerPixel)
        return VS_INVALID_PARAM;  // not the page that was negotiated
    if (ImageInfo.BitsPerPixel > 8) return VS_OK;
    switch (ImageInfo.PixelType) {
        case TWPT_BW: {
            CapValueRecord* answer = nullptr;
            PixelFlavor = 0;
            if (GetCapCurrent(ICAP_PIXELFLAVOR, &answer) == VS_OK) {
                PixelFlavor = OneValueWord(answer, 0);
                FreeCapValueRecord(answer);
            }
            break;
        }
        case TWPT_GRAY:
        case TWPT_RGB: break;
        default:
            memset(&Palette, 0, sizeof(Palette));
            PaletteRead = SendToSource(DG_IMAGE, DAT_PALETTE8, MSG_GET, &Palette) == VS_OK ? 1 : 0;
            break;
    }
    return VS_OK;
}

// From what ReadPageInfo read: no source call, so the savers may ask for it
// on the page-saving thread.
uint32_t TwainSession::GetStripPalette(RGBQUAD* colors) const {
    const int32_t bits = ImageInfo.BitsPerPixel;
    if (bits < 1 || bits > 8) return 0;
    const uint32_t capacity = 1u << bits;
    auto gray = [&](uint32_t i, uint8_t level) {
        colors[i].rgbRed = colors[i].rgbGreen = colors[i].rgbBlue = level;
        colors[i].rgbReserved = 0;
    };
    switch (ImageInfo.PixelType) {
        case TWPT_BW: {
            if (capacity < 2) return 0;
            const uint8_t first = PixelFlavor == TWPF_CHOCOLATE ? 0 : 255;
            gray(0, first);
            gray(1, static_cast<uint8_t>(255 - first));
            return 2;
        }
        case TWPT_GRAY:
            // A ramp over the depth's own levels: 17 i for 16 entries, i for 256.
            for (uint32_t i = 0; i < capacity; ++i) gray(i, static_cast<uint8_t>(i * 255 / (capacity - 1)));
            return capacity;
        case TWPT_RGB: return 0;
        default: {
            uint32_t count = Palette.NumColors < capacity ? Palette.NumColors : capacity;
            for (uint32_t i = 0; i < count; ++i) {
                if (PaletteRead) {
                    colors[i].rgbRed = Palette.Colors[i].Channel1;
                    colors[i].rgbGreen = Palette.Colors[i].Channel2;
                    colors[i].rgbBlue = Palette.Colors[i].Channel3;
                    colors[i].rgbReserved = 0;
                } else {
                    gray(i, static_cast<uint8_t>(count > 1 ? i * 255 / (count - 1) : 0));
                }
            }
            return count;
        }
    }
}

int32_t TwainSession::PreparePageBitmap() {
    const int32_t bits = ImageInfo.BitsPerPixel;
    const uint32_t colorOrder = bits > 8 && ImageInfo.PixelType == TWPT_GRAY ? CO_GRAY : CO_BGR;
    FreeSessionBitmap();
    int32_t rc = CreateBitmap(&Bitmap, sizeof(BitmapRecord), PageMemoryType, ImageInfo.ImageWidth,
                              ImageInfo.ImageLength, bits, colorOrder, nullptr, 1, nullptr, 0);
    if (rc != VS_OK) return rc;
    RGBQUAD colors[256];
    const uint32_t count = GetStripPalette(colors);
    if (count) SetBitmapColors(&Bitmap, 0, count, colors);
    if (bits != 24 && bits != 48) ImageInfo.Planar = 0;
    Bitmap.xResolution = ImageInfo.XResolution.Whole;
    Bitmap.yResolution = ImageInfo.YResolution.Whole;
    return VS_OK;
}

// ---------------------------------------------------------------------------
// The page loops
// ---------------------------------------------------------------------------

namespace {

// The first failure of a batch; the pages after it still go on, until so
// many pages in a row have failed that the source is given up on: one whose
// pages keep failing while it reports more to come would be taken for ever.
class BatchResult {
public:
    void Note(int32_t rc) {
        if (rc != VS_OK && first_ == VS_OK) first_ = rc;
    }
    // Notes a page's result; true when the batch should end after it.
    bool Page(int32_t rc) {
        Note(rc);
        failedInARow_ = rc == VS_OK ? 0 : failedInARow_ + 1;
        return failedInARow_ >= kMaxFailedPages;
    }
    int32_t End(int32_t rc) {
        Note(rc);
        return first_;
    }
    int32_t get() const { return first_; }

private:
    int32_t first_ = VS_OK;
    uint32_t failedInARow_ = 0;
};

}  // namespace

int32_t TwainSession::NativePagesToFiles() {
    const int32_t named = StartTimedPages();
    if (named != VS_OK) {
        DropTransfers(false);
        return named;
    }
    PageNumber = 0;
    QualityFactor = NativeQuality(SaveFormat);
    BatchResult batch;
    bool more = true;
    while (more) {
        ++PageNumber;
        if (!BuildPageFileName(PageFileName)) {
            PageNumber = 0;
            DropTransfers(false);
            return batch.End(VS_INVALID_PARAM);
        }
        if (MultiPageCallback) MultiPageCallback(this, ++PageCounter, PageFileName, 0, MultiPageUser);
        memset(&ImageInfo, 0, sizeof(ImageInfo));
        int32_t rc = SendToSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &ImageInfo);
        if (rc != VS_OK) {
            PageNumber = 0;
            PendingTransfers(MSG_RESET);
            return batch.End(rc);
        }
        NativeHandle = nullptr;
        const TW_UINT16 twrc = CallDsm(&SourceIdentity, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &NativeHandle);
        if (twrc == TWRC_XFERDONE) {
            EndTicks = GetTickCount();
            BitmapRecord page;
            memset(&page, 0, sizeof(page));
            HGLOBAL dib = static_cast<HGLOBAL>(NativeHandle);
            NativeHandle = nullptr;
            // The kernel takes the handle: the bitmap adopts it, or it is freed.
            rc = BitmapFromDIB(&page, sizeof(page), dib);
            if (rc == VS_OK) {
                rc = SavePage(&page);
                FreeBitmap(&page);
            }
            // What a failed page left under a name of its own (an earlier
            // scan's file, or one emptied by a failed write) is not the page.
            if (rc != VS_OK && !SharedPageFile()) DeleteFileA(PageFileName);
            if (MultiPageCallback) MultiPageCallback(this, PageCounter, PageFileName, 1, MultiPageUser);
            if (rc == VS_STOP_FEED_PAGES) {
                DropTransfers(true);
                return batch.End(rc);
            }
            if (batch.Page(rc)) {
                DropTransfers(true);
                return batch.get();
            }
            more = EndTransfer() != 0;
            continue;
        }
        PageNumber = 0;
        rc = NoPageResult(twrc);
        if (twrc == TWRC_FAILURE)
            PendingTransfers(MSG_RESET);
        else
            DropTransfers(true);  // cancelled, or neither a page nor a refusal
        return batch.End(twrc == TWRC_CANCEL ? VS_TWAIN_CANCELED : rc);
    }
    return batch.get();
}

namespace {

// The size of the file `name`; 0 when there is none.
uint64_t FileBytes(const char* name) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(name, GetFileExInfoStandard, &data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return 0;
    return static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

// A temporary file for each page in turn, removed when the batch ends.
struct CollectedPage {
    char name[MAX_PATH] = {};
    ~CollectedPage() {
        if (name[0]) DeleteFileA(name);
    }
    // In the temporary folder, or when that cannot take one, beside the
    // file `beside` (when given); a name of fewer than `room` characters.
    bool Make(const char* beside = nullptr, size_t room = MAX_PATH) {
        char folder[MAX_PATH];
        const DWORD n = GetTempPathA(MAX_PATH, folder);
        if (n > 0 && n < MAX_PATH && MakeTempFileIn(folder, "VORN", name, room)) return true;
        if (!beside) return false;
        size_t end = 0;
        for (size_t i = 0; i < MAX_PATH && beside[i]; ++i)
            if (beside[i] == '\\' || beside[i] == '/' || beside[i] == ':') end = i + 1;
        if (end == 0 || end >= MAX_PATH) {
            strcpy(folder, ".");
        } else {
            memcpy(folder, beside, end);
            folder[end] = 0;
        }
        return MakeTempFileIn(folder, "VORN", name, room);
    }
    // Emptied before each page: a page the source does not write is not the one before it.
    bool Empty() const { return EmptyPageFile(name); }
};

}  // namespace

int32_t TwainSession::FilePagesToFiles() {
    const int32_t named = StartTimedPages();
    if (named != VS_OK) {
        DropTransfers(false);
        return named;
    }
    PageNumber = 0;
    // One shared file in a format to which the source cannot add pages (a
    // plain TIFF): the source writes each page into a file of its own, which
    // the engine adds to the shared file, so no page is written over another.
    CollectedPage collected;
    const bool collect = SharedPageFile() && ChosenFileFormat != TWFF_TIFFMULTI;
    if (collect && !collected.Make(nullptr, sizeof(TW_STR255))) {
        DropTransfers(false);
        return VS_TWAIN_CANNOT_OPEN_FILE;
    }
    if (collect) QualityFactor = NativeQuality(SaveFormat);
    BatchResult batch;
    bool more = true;
    while (more) {
        ++PageNumber;
        if (!BuildPageFileName(PageFileName) || strlen(PageFileName) >= sizeof(TW_STR255)) {
            PageNumber = 0;
            DropTransfers(false);
            return VS_INVALID_PARAM;  // longer than the transfer's file name field
        }
        // A numbered page file is written anew: what an earlier scan left under
        // its name does not pass for the page.
        if (!collect && !SharedPageFile()) DeleteFileA(PageFileName);
        // The source adds a later page of the batch to the end of the shared file.
        const uint64_t before = !collect && SharedPageFile() && PageNumber > 1 ? FileBytes(PageFileName) : 0;
        if (collect && !collected.Empty()) {
            PageNumber = 0;
            DropTransfers(false);
            return batch.End(VS_TWAIN_CANNOT_OPEN_FILE);
        }
        TW_SETUPFILEXFER setup;
        memset(&setup, 0, sizeof(setup));
        const char* written = collect ? collected.name : PageFileName;
        memcpy(setup.FileName, written, strlen(written));
        setup.Format = ChosenFileFormat;
        if (MultiPageCallback) MultiPageCallback(this, ++PageCounter, PageFileName, 0, MultiPageUser);
        int32_t rc = SendToSource(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup);
        if (rc != VS_OK) {
            DropTransfers(false);
            return batch.End(rc);
        }
        TW_UINT16 twrc = CallDsm(&SourceIdentity, DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);
        if (twrc != TWRC_XFERDONE) {
            // What the source wrote of a page it broke off is not the page.
            if (!collect && !SharedPageFile()) DeleteFileA(PageFileName);
            PageNumber = 0;
            rc = NoPageResult(twrc);
            DropTransfers(true);
            return batch.End(rc);
        }
        EndTicks = GetTickCount();
        // A page that cannot be added, or that the source answered without
        // writing into its file, is the batch's failure; the next pages go on.
        const int32_t added = collect ? AppendFileAsPage(collected.name, PageFileName, SaveFormat, QualityFactor)
                              : FileBytes(PageFileName) > before ? VS_OK
                                                                 : VS_FAIL;
        if (MultiPageCallback) MultiPageCallback(this, PageCounter, PageFileName, 1, MultiPageUser);
        if (batch.Page(added)) {
            DropTransfers(true);
            return batch.get();
        }
        more = EndTransfer() != 0;
    }
    return batch.get();
}

int32_t TwainSession::AddStreamedPage() {
    return AppendFileAsPage(StreamFileName, PageFileName, StreamedFormat, QualityFactor, ImageInfo.BitsPerPixel);
}

int32_t TwainSession::MemoryPagesToFiles() {
    FreeSessionBitmap();
    PageMemoryType = BMT_CONVENTIONAL;
    // This thread's file-layer record keeps the format modules loaded while
    // page-saving threads come and go with theirs.
    if (ThreadMode) GetLoadInfoUserData();
    const int32_t rc = MemoryStripLoop();
    FreeStripBuffers();
    return rc;
}

int32_t TwainSession::MemoryStripLoop() {
    EmptyStrips = 0;
    const int32_t named = StartTimedPages();
    if (named != VS_OK) {
        DropTransfers(false);
        return named;
    }
    PageNumber = 0;
    FirstStripYOffset = 0;
    // One shared file: each page's stream writes a file of its own, added to
    // the shared file when the page is whole (a page broken off adds nothing);
    // it is made beside the shared file when the temporary folder cannot take
    // it. Without such a file the streams write into the shared file itself.
    struct StreamedPages {
        TwainSession* s;
        CollectedPage file;
        ~StreamedPages() {
            s->StreamFileName[0] = 0;
            s->StreamedFormat = 0;
        }
    } streamed{this, {}};
    if (SharedPageFile() && streamed.file.Make(BaseFileName))
        memcpy(StreamFileName, streamed.file.name, sizeof(StreamFileName));
    BatchResult batch;
    int32_t page = VS_OK;  // the current page's first failure
    bool newPage = true, pageDone = false;
    // Ends the batch after a failure of the protocol: nothing is left running.
    // Before a page's first strip the page name is still the saved page's.
    auto abandon = [&](int32_t rc, bool transferring, bool pageBegun = true) {
        JoinSaverThread();
        EndPageSavers(pageBegun);
        PageNumber = 0;
        DropTransfers(transferring);
        return batch.End(rc);
    };
    for (;;) {
        const int32_t saved = JoinSaverThread();
        if (page == VS_OK) page = saved;
        if (pageDone) {
            pageDone = false;
            newPage = true;
            const int32_t ended = EndPageSavers(page != VS_OK, true);
            if (page == VS_OK) page = ended;
            if (page == VS_OK && StreamedFormat) page = AddStreamedPage();
            StreamedFormat = 0;
            if (MultiPageCallback) MultiPageCallback(this, PageCounter, PageFileName, 1, MultiPageUser);
            if (page == VS_STOP_FEED_PAGES) {
                DropTransfers(true);
                return batch.End(page);
            }
            if (batch.Page(page)) {
                DropTransfers(true);
                return batch.get();
            }
            if (EndTransfer() == 0) break;
        }
        if (newPage) {
            QualityFactor = SaveFormat == 10 || SaveFormat == 11 || SaveFormat == 21 || SaveFormat == 23 ? 2 : 0;
            PlaneIndex = 3;
            int32_t rc = ReadPageInfo();
            if (rc != VS_OK) return abandon(rc, false, false);
            memset(&MemXfer, 0, sizeof(MemXfer));
            MemXfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
            rc = SetupMemoryBuffer();
            if (rc != VS_OK) return abandon(rc, false, false);
            ++PageNumber;
            if (!BuildPageFileName(PageFileName)) return abandon(VS_INVALID_PARAM, false);
            ++PageCounter;
            page = VS_OK;
        }
        const TW_UINT16 twrc = GetStrip();
        if (twrc != TWRC_SUCCESS && twrc != TWRC_XFERDONE) return abandon(MapTwainResult(twrc, &SourceIdentity), true);
        if (newPage) FirstStripYOffset = MemXfer.YOffset;
        MemXfer.YOffset -= FirstStripYOffset;
        // The savers read the strip from the buffer the engine gave; a source
        // that answers another address has put its bytes where none can be checked.
        if (MemXfer.Memory.TheMem != TransferBuffer || !StripProgresses(twrc)) return abandon(VS_FAIL, true);
        const bool last = twrc == TWRC_XFERDONE;
        if (last) EndTicks = GetTickCount();
        if (newPage) {
            FirstStrip = 1;
            PageSaver = ChooseStripSaver();
            if (PageSaver == PAGE_SAVER_BITMAP) page = PreparePageBitmap();
            if (MultiPageCallback) MultiPageCallback(this, PageCounter, PageFileName, 0, MultiPageUser);
        }
        // The strips of a page that failed are taken and not saved.
        if (page == VS_OK) page = SaveStrip(last);
        FirstStrip = 0;
        newPage = false;
        pageDone = last;
    }
    return batch.get();
}

// ---------------------------------------------------------------------------
// The loop and the entry point
// ---------------------------------------------------------------------------

int32_t TwainSession::FastEventLoop() {
    if (!Dsm || !Dsm->Entry) return VS_TWAIN_NOT_INITIALIZED;
    int32_t result = VS_OK;
    PumpSourceEvents([&](TW_UINT16 rc, TW_UINT16 message) {
        result = MapTwainResult(rc, &SourceIdentity);
        if (message == MSG_XFERREADY) {
            EndTransferFailure = VS_OK;
            switch (WantedMechanism) {
                case TWSX_NATIVE: result = NativePagesToFiles(); break;
                case TWSX_FILE: result = FilePagesToFiles(); break;
                default: result = MemoryPagesToFiles(); break;
            }
            if (result == VS_OK && EndTransferFailure != VS_OK) result = EndTransferFailure;
        } else if (message == MSG_CLOSEDSREQ || message == MSG_CLOSEDSOK) {
            EmptyHook();
        }
    });
    return result;
}

int32_t TwainSession::EnableForFastAcquire(uint32_t flags) {
    return EnableAndRun(flags, true, nullptr, nullptr, nullptr, 0, true);
}

namespace {
enum : uint32_t { kThreadMode = 8 };
}

int32_t VORN_API FastAcquireToFiles(TwainSession* session, const char* baseFileName, uint32_t flags,
                                    uint32_t transferMode, int32_t fileFormatCode, int32_t bitsPerPixel,
                                    uint32_t multiPageFile, int32_t bufferSize, uint32_t usePreferredSize,
                                    MultiPageCallback callback, uint32_t user) {
    if (!session || !baseFileName) return VS_INVALID_PARAM;
    if (strnlen(baseFileName, sizeof(session->BaseFileName)) >= sizeof(session->BaseFileName))
        return VS_INVALID_PARAM;  // does not fit a file name
    if (transferMode != 1 && transferMode != 2 && transferMode != 4) return VS_INVALID_PARAM;
    // From a callback of a running search, batch or acquisition: its source is enabled, and
    // its test mode or its callback and page count would end.
    if (session->InSearch || session->InFastAcquire || session->InAcquire) return VS_TWAIN_INVALID_STATE;
    try {
        TwainSession* s = session;
        struct Running {
            TwainSession* s;
            ~Running() { s->InFastAcquire = 0; }
        } running{s};
        s->InFastAcquire = 1;
        memset(&s->StripSaveOptions, 0, sizeof(s->StripSaveOptions));
        memset(s->BaseFileName, 0, sizeof(s->BaseFileName));
        strcpy(s->BaseFileName, baseFileName);
        s->PageCounter = 0;
        s->TestMode = 0;
        s->SaveFormat = fileFormatCode;
        s->SaveBitsPerPixel = bitsPerPixel;
        s->MultiPageFile = multiPageFile;
        s->BufferSize = bufferSize;
        s->UsePreferredSize = usePreferredSize;
        s->MultiPageCallback = callback;
        s->MultiPageUser = user;
        s->ThreadMode = (flags & kThreadMode) ? 1 : 0;
        auto finish = [s](int32_t rc) {
            s->BufferSize = 0;
            s->UsePreferredSize = 1;
            s->PageCounter = 0;
            s->MultiPageCallback = nullptr;
            s->MultiPageUser = 0;
            return rc;
        };
        int32_t rc = s->OpenSource();
        if (rc != VS_OK) return finish(rc);
        s->NotNegotiating = 0;
        switch (transferMode) {
            case 1: s->WantedMechanism = TWSX_FILE; break;
            case 2: s->WantedMechanism = TWSX_MEMORY; break;
            default: s->WantedMechanism = TWSX_NATIVE; break;
        }
        CapContainer mech(ICAP_XFERMECH, TWON_ONEVALUE);
        rc = MakeOneValue(&mech.cap, TWTY_UINT16, s->WantedMechanism);
        if (rc == VS_OK) rc = s->SendCapSet(&mech.cap, MSG_SET) == VS_OK ? VS_OK : VS_TWAIN_CAP_UNSUPPORTED;
        if (rc == VS_OK && s->WantedMechanism == TWSX_FILE) rc = s->ChooseTransferFileFormat();
        if (rc == VS_OK && s->WantedMechanism == TWSX_MEMORY) rc = s->NegotiateCompression();
        s->NotNegotiating = 1;
        if (rc == VS_OK) {
            rc = s->EnableForFastAcquire(flags);
            const int32_t disabled = s->DisableSource();
            if (rc == VS_OK) rc = disabled;
        }
        s->ShutSource();
        return finish(rc);
    } catch (...) {
        return VS_NO_MEMORY;
    }
}
