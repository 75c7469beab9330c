// Private header of the TWAIN session engine: the session record and its helpers.
#pragma once

#include "twain.h"
#include "fileio/fileio.h"
#include "kernel/owners.h"

#include <string.h>

struct DsmLibrary {
    HMODULE Module;
    DSMENTRYPROC Entry;

    int32_t Load();
    int32_t Unload();
};

// The kernel's owners: locked blocks, unlocked handles, scoped locks.
using vorn::GlobalBlock;
using vorn::GlobalView;
using vorn::OwnedGlobal;

// Frees a container handle when the handle came from a locked address.
void FreeLockedContainer(void* locked);

// A new zero-filled container block of `size` bytes, locked once (*locked);
// the caller unlocks it. Null when it cannot be had. Containers are movable
// handles that sources and hosts free with GlobalFree, not kernel blocks.
HGLOBAL NewContainerBlock(size_t size, uint8_t** locked);

// Frees a capability record's container, if it has one, and clears the handle.
// A source may have answered with the locked address of the container's block.
inline void DropContainer(TW_CAPABILITY* cap) {
    OwnedGlobal gone(vorn::GivenBlock(cap->hContainer));
    cap->hContainer = nullptr;
}

// A capability record whose container the engine owns: it is freed with the
// record unless another owner took it (and cleared hContainer).
struct CapContainer {
    TW_CAPABILITY cap;
    explicit CapContainer(TW_UINT16 id, TW_UINT16 conType = TWON_DONTCARE16) : cap{id, conType, nullptr} {}
    ~CapContainer() { DropContainer(&cap); }
    CapContainer(const CapContainer&) = delete;
    CapContainer& operator=(const CapContainer&) = delete;
};

// Frees a capability record in a global block and its container.
void FreeCapRecord(TW_CAPABILITY* cap);

// Bounded copy of a text into a TW_STR32 field: at most 33 characters and a NUL,
// the rest of the field zeroed. `capacity` bounds the reading of `text`.
void CopyStr32(char* field, const char* text, size_t capacity);

// ---------------------------------------------------------------------------
// Containers: one checked reading of a container's bytes.
// ---------------------------------------------------------------------------

struct ContainerView {
    uint32_t ConType = 0;
    uint32_t ItemType = 0;
    uint32_t ItemSize = 0;
    uint32_t NumItems = 0;  // 1 for a one-value container
    uint32_t CurrentIndex = 0;
    uint32_t DefaultIndex = 0;
    const uint8_t* Items = nullptr;  // items (or the one value's item, or the range's first word)
    const uint8_t* Base = nullptr;
};

// 1 when `bytes` (of `size`) holds a well-formed container of `conType`;
// -13 otherwise (unknown container or item type, header or items past the block).
int32_t ParseContainer(uint32_t conType, const uint8_t* bytes, size_t size, ContainerView* view);

// Range word by index 0 min, 1 max, 2 step, 3 default, 4 current.
uint32_t RangeWord(const ContainerView& view, int index);

int32_t IsCapInList(uint32_t id, const uint16_t* list, uint32_t count);
int32_t IsCapValueSupported(const CapValueRecord* record, const void* value);

float ScanFix32ToFloat(TW_FIX32 value);
TW_FIX32 ScanFloatToFix32(float value);

// ---------------------------------------------------------------------------
// Hidden window
// ---------------------------------------------------------------------------
HINSTANCE EngineInstance();
void RegisterHiddenWindowClass(HINSTANCE instance);
HWND CreateHiddenWindow(HINSTANCE instance, HWND owner);
HWND MakeHiddenWindow(HINSTANCE instance, HWND owner);
void DestroyHiddenWindow(HWND window);
void UnregisterHiddenWindowClass();

// ---------------------------------------------------------------------------
// The session
// ---------------------------------------------------------------------------
// Marks the session as in use by a callback of one of its walks.
struct CallbackScope {
    uint32_t& depth;
    explicit CallbackScope(uint32_t& counter) : depth(counter) { ++depth; }
    ~CallbackScope() { --depth; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
};

struct TwainSession {
    uint32_t PlaneIndex = 0;
    void* TransferBuffer = nullptr;
    uint32_t TransferBufferSize = 0;
    char FileTransferName[256] = {};
    uint16_t FileTransferFormat = 99;
    uint32_t TransferMechanism = 0;
    BitmapRecord Bitmap = {};
    TW_HANDLE NativeHandle = nullptr;
    TW_IDENTITY ScratchIdentity = {};
    TW_IDENTITY SourceIdentity = {};
    TW_IDENTITY AppIdentity = {};
    HWND ParentWindow = nullptr;
    DsmLibrary* Dsm = nullptr;
    ApplicationInfo AppInfo = {};
    TW_IMAGEINFO ImageInfo = {};
    TW_IMAGEMEMXFER MemXfer = {};
    TW_PENDINGXFERS Pending = {};
    ScanSettings* DefaultSettings = nullptr;
    ScanSettings* CurrentSettings = nullptr;
    uint32_t SettingsSetMode = 0;
    uint32_t SettingsGetMode = 0;
    uint32_t AppendPages = 0;
    uint32_t KeepFile = 0;
    uint32_t SourceClosed = 1;
    uint32_t NotNegotiating = 1;
    char TempFileName[260] = {};
    uint32_t InPageCallback = 0;
    uint32_t InAcquire = 0;  // 1 while AcquirePages or RunTemplateDialog runs its source
    // The first refused end of a transfer in the batch running: the batch's result.
    int32_t EndTransferFailure = 0;
    // Depth of the source, capability and settings callbacks running.
    uint32_t InCallback = 0;
    // 1 while a walk over the manager's sources runs: its list position is the manager's.
    uint32_t InSourceWalk = 0;
    // 1 when the last source loop ended on a WM_QUIT (posted again for the host).
    uint32_t QuitPosted = 0;
    uint32_t RawToFile = 0;
    uint32_t PageMemoryType = 1;
    uint16_t PixelFlavor = 0;
    TW_PALETTE8 Palette = {};
    uint32_t PaletteRead = 1;
    ::PageCallback PageCallback = nullptr;
    uint32_t PageUser = 0;
    uint32_t SupportedCapCount = 0;
    uint16_t* SupportedCaps = nullptr;
    HANDLE RawFile = INVALID_HANDLE_VALUE;
    HGLOBAL RawDecoder = nullptr;
    uint32_t FirstStripYOffset = 0;
    uint32_t EmptyStrips = 0;  // strips in a row answered as more-to-come without bytes
    uint32_t ChosenByName = 0;
    int32_t BufferSize = 0;
    uint32_t UsePreferredSize = 1;
    uint32_t DsmOpen = 0;  // this session holds the manager open
    // Acquisition to files (tofiles.cpp).
    uint32_t PageNumber = 0;
    int32_t SaveFormat = 0;
    int32_t SaveBitsPerPixel = 0;
    int32_t QualityFactor = 0;
    uint16_t ChosenCompression = 0;
    uint16_t ChosenFileFormat = 0;
    uint32_t WantedMechanism = 0;
    char BaseFileName[260] = {};
    uint32_t MultiPageFile = 0;
    SaveOptions StripSaveOptions = {};
    ::MultiPageCallback MultiPageCallback = nullptr;
    uint32_t InFastAcquire = 0;  // 1 while FastAcquireToFiles runs
    uint32_t MultiPageUser = 0;
    uint32_t PageCounter = 0;
    char PageFileName[260] = {};  // the current page's file; streams keep its address
    // A page of one shared file is streamed into this file of its own and added
    // to the shared file once whole, so that a page broken off adds nothing.
    char StreamFileName[MAX_PATH] = {};
    int32_t StreamedFormat = 0;  // the TIFF format of the page that went there; 0 none
    // Strip savers (strip_savers.cpp) and the page-saving thread (save_thread.cpp).
    SaveDataHandle StripStream = nullptr;
    int32_t RawJpegFile = VORN_FILE_NONE;
    uint32_t ThreadMode = 0;
    HANDLE SaverThread = nullptr;
    DWORD SaverThreadId = 0;
    uint32_t LastStrip = 0;
    uint32_t FirstStrip = 0;
    uint8_t* StripBuffer = nullptr;  // one strip's data to save; only grows
    uint32_t StripBytes = 0;
    uint32_t StripCapacity = 0;
    uint8_t* PageBuffer = nullptr;  // a page gathered whole: packed rows
    uint32_t PageBufferSize = 0;
    uint32_t PageRowBytes = 0;     // the row stride in PageBuffer
    uint32_t PageSaver = 0;        // PAGE_SAVER_ of the current page
    uint16_t PageCompression = 0;  // the compression of the page's first strip
    uint32_t StreamRow = 0;        // the row that the page's next streamed strip begins at
    RGBQUAD StripPalette[256] = {};
    uint32_t StripColors = 0;
    // The configuration search (fastconfig.cpp).
    const char* WorkingFolder = nullptr;  // the caller's, during a search only
    uint32_t SearchFlags = 0;
    uint32_t TestMode = 0;  // the page loops name their files after the test
    uint32_t TestBufferSize = 0;
    ::ConfigCallback ConfigCallback = nullptr;
    uint32_t ConfigUser = 0;
    uint32_t StartTicks = 0;
    uint32_t EndTicks = 0;
    uint32_t InSearch = 0;
    uint32_t DialogWanted = 1;
    GlobalBlock Candidates;  // FastConfigRecord[CandidateCount]
    uint32_t CandidateCount = 0;
    GlobalBlock Results;  // FastConfigRecord[ResultCount]: the configurations that passed
    uint32_t ResultCount = 0;
    FastConfigRecord Best = {};

    TwainSession() = default;
    ~TwainSession();
    TwainSession(const TwainSession&) = delete;
    TwainSession& operator=(const TwainSession&) = delete;

    // Manager calls.
    TW_UINT16 CallDsm(TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
    int32_t Send(TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
    int32_t SendToSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
        return Send(&SourceIdentity, dg, dat, msg, data);
    }
    // Status of a TWAIN return code; a failure asks `dest` (null: the manager) for its condition.
    int32_t MapTwainResult(TW_UINT16 rc, TW_IDENTITY* dest);
    // Status of a page transfer that brought no page: a source's success there
    // is neither a page nor a refusal, and the pages left are lost.
    int32_t NoPageResult(TW_UINT16 rc) { return rc == TWRC_SUCCESS ? VS_FAIL : MapTwainResult(rc, &SourceIdentity); }

    int32_t LoadDsm(HWND window);
    int32_t UnloadDsm();
    int32_t OpenDsm(const ApplicationInfo* info);
    int32_t CloseDsm();
    void ReleaseDsm();
    int32_t OpenSource();
    int32_t CloseSource();
    int32_t ShutSource();
    int32_t GetFirstSource();
    int32_t GetNextSource();
    int32_t GetDefaultSource();
    int32_t EndTransfer();
    int32_t PendingTransfers(TW_UINT16 msg);
    int32_t DisableSource();
    int32_t EnableSourceQuietly();
    int32_t EmptyHook() { return VS_OK; }

    // Sources.
    int32_t SelectSource(bool byName, const SourceChoice* choice);
    int32_t EnumerateSources(SourceCallback callback, uint32_t structSize, uint32_t user);
    int32_t ReportDefaultSource(SourceCallback callback, uint32_t structSize, uint32_t user);
    int32_t FillSourceInfo(SourceInfo* info);

    // Capabilities.
    int32_t SendCapSet(TW_CAPABILITY* cap, TW_UINT16 msg);
    int32_t SendCapGet(TW_CAPABILITY* cap, TW_UINT16 msg);
    int32_t GetCapValues(uint16_t id, CapValueRecord** out);
    int32_t GetCapDefault(uint16_t id, CapValueRecord** out);
    int32_t GetCapCurrent(uint16_t id, CapValueRecord** out);
    int32_t ResetCap(uint16_t id);
    int32_t WrapCapAnswer(TW_CAPABILITY* cap, CapValueRecord** out, uint32_t structSize);
    int32_t GetSupportedCaps(TW_CAPABILITY* cap, TW_UINT16 msg);
    int32_t ReadSupportedCapList(uint16_t** list, uint32_t* count);
    void FreeSupportedCapList();

    // Scan settings.
    int32_t SetScanProperty(uint32_t id, void* value);
    int32_t SetAllScanProperties(SettingsErrorCallback callback, uint32_t user);
    int32_t ResetAllScanProperties(SettingsErrorCallback callback, uint32_t user);
    int32_t ReadCurrentScanProperties();
    int32_t ReadDefaultScanProperties();
    int32_t ReadScanProperties(ScanSettings* into, bool defaults);
    int32_t ImageLayoutRequest(TW_UINT16 msg, ScanSettings* record);
    int32_t SetupMemXferRequest(TW_UINT16 msg, ScanSettings* record);
    int32_t SetupFileXferRequest(TW_UINT16 msg, ScanSettings* record);

    // Acquisition.
    int32_t EnableAndRun(uint32_t flags, bool acquire, const char* templateFile, TemplateSaveCallback saveCallback,
                         TemplateErrorCallback errorCallback, uint32_t user, bool toFiles = false);
    // Acquisition to files.
    int32_t IsMultiPageFormat() const;
    bool SharedPageFile() const { return IsMultiPageFormat() && MultiPageFile; }
    // The name of page PageNumber into `out` (260 bytes); false when it does not fit.
    bool BuildPageFileName(char* out) const;
    int32_t SavePage(BitmapRecord* bitmap);
    int32_t MatchFileFormat(const uint16_t* values, uint32_t count);
    int32_t ChooseTransferFileFormat();
    int32_t NegotiateCompression();
    void ChooseCompressionForDepth(const uint16_t* values, uint32_t count);
    void ChooseBitonalCompression(const uint16_t* values, uint32_t count);
    int32_t FilePagesToFiles();
    int32_t NativePagesToFiles();
    int32_t MemoryPagesToFiles();
    int32_t MemoryStripLoop();
    int32_t ReadPageInfo();
    int32_t PreparePageBitmap();
    // The palette of the page's strips (at most 2^BitsPerPixel entries, none above 8 bits).
    uint32_t GetStripPalette(RGBQUAD* colors) const;
    // Strip savers.
    int32_t SaveStrip(bool last);
    int32_t SaveStripNow();
    uint32_t ChooseStripSaver() const;
    int32_t CheckStrip() const;
    bool GathersPage() const;
    int32_t GatherStrip();
    int32_t SaveBitonalStrip();
    int32_t SaveTiffStrip();
    int32_t SaveJpegStrip();
    int32_t SaveRawJpegStrip();
    int32_t SaveStripToBitmap();
    int32_t EncodeBitonalStrip(HGLOBAL* encoded, uint32_t* count);
    int32_t StartStripStream(uint32_t compression, uint32_t bits, const RGBQUAD* palette, uint32_t colors);
    // Adds the page streamed into StreamFileName to the shared file, in the stream's coding.
    int32_t AddStreamedPage();
    int32_t SizeStripBuffer(uint64_t size);
    void PackStripRows(uint8_t* to, uint32_t toStride, uint32_t rows, uint32_t rowBytes) const;
    // Ends what a page left running (a stream, a raw file, a decoder, a gathered page);
    // a page that failed loses its numbered file. Answers the first failure of ending.
    // keepPageBlock: the gathered page's block stays for the batch's next page.
    int32_t EndPageSavers(bool failed, bool keepPageBlock = false);
    void FreeStripBuffers();
    // Page-saving thread: the strip's save runs there; the join answers its status.
    int32_t StartSaverThread();
    int32_t JoinSaverThread();
    template <class OnSourceEvent>
    void PumpSourceEvents(OnSourceEvent onEvent);
    int32_t FastEventLoop();
    int32_t EnableForFastAcquire(uint32_t flags);
    int32_t AcquireEventLoop(const char* templateFile);
    int32_t TemplateEventLoop(const char* templateFile, TemplateSaveCallback saveCallback,
                              TemplateErrorCallback errorCallback, uint32_t user);
    int32_t TransferPages();
    int32_t NativeTransferLoop();
    int32_t TakeNativePage(TW_HANDLE handle);
    int32_t FreeSessionBitmap();
    void DropTransfers(bool transferring);
    int32_t DeliverPage(int32_t result, bool nullRecord);
    int32_t PrepareBitmapFromImageInfo();
    int32_t SetupMemoryBuffer();
    int32_t MemoryTransfer();
    int32_t MemoryTransferLoop();
    int32_t FileTransferLoop();
    int32_t AppendPageToMultiPageFile(const char* target);
    // Strip copies; `source` null for the transfer buffer, `available` its bytes.
    int32_t CopyChunkyStrip(uint8_t* source, uint32_t available);
    int32_t CopyPlanarStrip(uint8_t* source, uint32_t available);
    int32_t MergeBitStrip(const uint8_t* from, uint32_t rows, uint32_t shift, uint32_t bits);
    uint32_t StripRows(uint32_t rowBytes, uint32_t available) const;
    TW_UINT16 GetStrip();
    bool StripProgresses(TW_UINT16 twrc);
    bool CompressionIsSet();
    int32_t AppendRawStrip();
    // The strip decoder of a compressed page.
    int32_t StartStripDecoder();
    int32_t DecodeStrip();
    int32_t EndStripDecoder();
    // The configuration search.
    int32_t BuildCandidates(uint32_t iterations, int32_t bitsPerPixel, bool everyDepth);
    int32_t FileCandidates(FastConfigRecord** list, uint32_t structSize, uint32_t* count, int32_t bitsPerPixel);
    int32_t MemoryCandidatesFor(int32_t bitsPerPixel, uint32_t iterations, FastConfigRecord** list, uint32_t structSize,
                                uint32_t* count);
    int32_t UsableCompressions(int32_t bitsPerPixel, uint16_t* list, uint32_t* count);
    int32_t TestBufferSizes(uint32_t iterations, uint32_t* sizes, uint32_t* count);
    int32_t AppendCandidates(const FastConfigRecord* list, uint32_t count);
    int32_t RunConfigTests(const FastConfigRecord* list, uint32_t count);
    int32_t SetUpConfig(const FastConfigRecord& config);
    int32_t CompressionForFormat(int32_t fileFormatCode, uint16_t* compression, uint32_t* count);
    uint32_t FeederEnabled();
    int32_t ReportConfig(FastConfigRecord* record);
    void PickFastest(const FastConfigRecord* list, uint32_t count);
    // Page loops: in test mode the test's file name, then the start of the clock.
    int32_t StartTimedPages();
    // The interface of a search's test: shown only until a configuration passed.
    void SearchInterface(TW_USERINTERFACE* ui);

private:
    int32_t QueryCap(uint16_t id, TW_UINT16 msg, CapValueRecord** out, uint32_t structSize);
};

// Runs the thread's messages through the source until it answers with a message
// of its own; messages that are not the source's are translated and dispatched.
// onEvent(return code, source message) sees every answer first. A WM_QUIT ends
// the loop and is posted again, so that the host's own loop ends as well.
template <class OnSourceEvent>
void TwainSession::PumpSourceEvents(OnSourceEvent onEvent) {
    MSG msg;
    QuitPosted = 0;
    for (;;) {
        const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got == 0) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            QuitPosted = 1;
        }
        if (got <= 0) break;
        TW_EVENT event;
        event.pEvent = &msg;
        event.TWMessage = MSG_NULL;
        const TW_UINT16 rc = CallDsm(&SourceIdentity, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
        onEvent(rc, event.TWMessage);
        // Only a message the source took is kept from its window; one it failed on is not its own.
        if (rc != TWRC_DSEVENT) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (event.TWMessage != MSG_NULL) break;
    }
}

// Failed pages in a row after which a page loop gives up on a source that
// still reports more to come: such a source would be taken for ever.
inline constexpr uint32_t kMaxFailedPages = 64;

// A source's page depth of 0 or below is no depth (CreateBitmap would take 0
// for an 8-bit gray page).
inline bool ImageInfoHasDepth(const TW_IMAGEINFO& info) { return info.BitsPerPixel > 0; }

// Moves an allocated bitmap into another record (memory type 128: a disk copy).
int32_t HandOverBitmap(BitmapRecord* source, BitmapRecord* destination, uint32_t structSize, uint32_t memoryType);
// Loads the page of `from` and adds it after the pages of `to` (made when missing),
// at `bits` per pixel (0: the format's default for the page).
int32_t AppendFileAsPage(const char* from, const char* to, int32_t format, int32_t quality, int32_t bits = 0);
// Empties (or makes) the file `name`, into which a source writes a page to be
// collected; false when it cannot be written.
bool EmptyPageFile(const char* name);
// A new empty temporary file in `folder`, named by the system from `prefix`
// (its first three characters), up to four hex digits and ".tmp", into `out`
// (MAX_PATH characters). False, with `out` empty and nothing made, when the
// folder takes none or its longest name and NUL would pass `room` characters.
bool MakeTempFileIn(const char* folder, const char* prefix, char* out, size_t room);
int32_t CopyPageBitmap(BitmapRecord* source, BitmapRecord* destination, uint32_t structSize);

// Saves every supported capability's current value into a new template file.
int32_t TemplateSaveAll(TwainSession* session, const char* fileName, TemplateSaveCallback saveCallback,
                        TemplateErrorCallback errorCallback, uint32_t user);

// Swap the first and third sample of each 3-byte or 6-byte pixel in place.
void SwapRedBlue24(uint8_t* row, uint32_t pixels);
void SwapRedBlue48(uint8_t* row, uint32_t pixels);

// The 16-bit items of an enumeration or one-value answer of UINT16 or INT16
// items (at most `capacity`); -13 for any other answer.
int32_t ReadWordList(const TW_CAPABILITY& cap, uint16_t* values, uint32_t capacity, uint32_t* count,
                     uint16_t* itemType);

// Frees a CapValueRecord and its container.
void FreeCapValueRecord(CapValueRecord* record);

// The item of a one-value answer, read at its width as 16 bits, or `fallback`.
uint16_t OneValueWord(const CapValueRecord* answer, uint16_t fallback);

// Which saver takes the strips of a page that goes straight to a file.
enum : uint32_t {
    PAGE_SAVER_BITMAP = 0,    // into the session bitmap, saved whole at the end
    PAGE_SAVER_BITONAL = 1,   // 1-bit TIFF strip stream
    PAGE_SAVER_TIFF = 2,      // uncompressed TIFF strip stream
    PAGE_SAVER_JPEG = 3,      // gathered, then through the compressed stream
    PAGE_SAVER_RAW_JPEG = 4,  // the source's JPEG data as it comes
};

// Test seam: how the page-saving thread is started (null: CreateThread).
typedef HANDLE (*SaverThreadStarter)(LPTHREAD_START_ROUTINE proc, void* argument, DWORD* id);
void SetSaverThreadStarter(SaverThreadStarter starter);
