// The configuration search: candidate configurations of the current source
// (file formats, memory transfers per compression and buffer size, native),
// a timed acquisition to files of the user's test pages under each, and the
// fastest of those that passed.
#include "engine.h"

#include <stdio.h>

namespace {

enum : uint32_t {
    kThreadMode = 8,
    kEveryDepth = 16,
    kMaxWords = 64,   // values read from one capability answer
    kMaxDepths = 16,  // bit depths searched
    kMaxSizes = 10,   // buffer sizes per compression
};

const int32_t kUserCancelled = 3;  // Cancel in a test's prompt

const char kTestCaption[] = "Test Scanner Configuration";

// Module-wide: the configuration number and count that the test dialog shows.
uint32_t TestDialogIndex = 0;
uint32_t TestDialogCount = 0;

FastConfigRecord MakeConfig(uint32_t mode, uint32_t format, uint32_t bufferSize, int32_t bitsPerPixel) {
    return FastConfigRecord{
        FAST_CONFIG_RECORD_SIZE, mode, format, bufferSize, 0xFFFFFFFFu, static_cast<uint32_t>(bitsPerPixel), 0};
}

// A locked global copy of `count` records into *list; -1 for an empty list or
// when memory runs out.
int32_t NewConfigArray(const FastConfigRecord* records, uint32_t count, FastConfigRecord** list) {
    *list = nullptr;
    if (count == 0) return VS_NO_MEMORY;
    GlobalBlock block = GlobalBlock::Allocate(count * static_cast<uint32_t>(sizeof(FastConfigRecord)));
    if (!block) return VS_NO_MEMORY;
    memcpy(block.get(), records, count * sizeof(FastConfigRecord));
    *list = static_cast<FastConfigRecord*>(block.release());
    return VS_OK;
}

void FreeConfigArray(FastConfigRecord** list) {
    if (!list || !*list) return;
    void* block = *list;
    FreeGlobalBlock(&block);
    *list = nullptr;
}

// The memory records of one compression at one depth, in order; false for a
// depth or compression without any.
bool MemoryFormats(int32_t bits, uint16_t compression, const uint32_t** formats, uint32_t* count) {
    static const uint32_t bitonalNone[] = {68, 66, 3}, group4[] = {68}, group32d[] = {67}, group31deol[] = {66},
                          group31d[] = {162}, jbig[] = {115};
    static const uint32_t colourNone[] = {21, 23, 10}, colourJpeg[] = {10};
    static const uint32_t grayNone[] = {10, 3}, grayJpeg[] = {11};
    static const uint32_t plain[] = {3};
    auto take = [&](const uint32_t* list, uint32_t n) {
        *formats = list;
        *count = n;
        return true;
    };
    switch (bits) {
        case 1:
            switch (compression) {
                case TWCP_NONE: return take(bitonalNone, 3);
                case TWCP_GROUP4: return take(group4, 1);
                case TWCP_GROUP32D: return take(group32d, 1);
                case TWCP_GROUP31DEOL: return take(group31deol, 1);
                case TWCP_GROUP31D: return take(group31d, 1);
                case TWCP_JBIG: return take(jbig, 1);
                default: return false;
            }
        case 24:
            if (compression == TWCP_NONE) return take(colourNone, 3);
            if (compression == TWCP_JPEG) return take(colourJpeg, 1);
            return false;
        case 8:
            if (compression == TWCP_NONE) return take(grayNone, 2);
            if (compression == TWCP_JPEG) return take(grayJpeg, 1);
            return false;
        case 16: return compression == TWCP_NONE && take(grayNone, 2);
        case 4:
        case 32:
        case 48:
        case 64: return compression == TWCP_NONE && take(plain, 1);
        default: return false;
    }
}

bool Offers(const uint16_t* values, uint32_t count, uint16_t value) {
    for (uint32_t i = 0; i < count; ++i)
        if (values[i] == value) return true;
    return false;
}

// The values of a capability as the source lists them (MSG_GET).
int32_t ReadCapWords(TwainSession* s, uint16_t id, uint16_t* values, uint32_t* count) {
    CapContainer answer(id, TWON_ENUMERATION);
    int32_t rc = s->SendCapGet(&answer.cap, MSG_GET);
    if (rc != VS_OK) return rc;
    uint16_t itemType = 0;
    return ReadWordList(answer.cap, values, kMaxWords, count, &itemType);
}

int32_t SetOneWord(TwainSession* s, uint16_t id, uint16_t value) {
    CapContainer cap(id, TWON_ONEVALUE);
    int32_t rc = MakeOneValue(&cap.cap, TWTY_UINT16, value);
    return rc != VS_OK ? rc : s->SendCapSet(&cap.cap, MSG_SET);
}

// The prompt text, made within its buffer; the lines that do not fit are left out.
void AppendText(char* text, size_t size, const char* line) {
    const size_t used = strnlen(text, size);
    if (used + 1 < size) snprintf(text + used, size - used, "%s", line);
}

INT_PTR CALLBACK TestConfigDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG: {
            char text[512] = {};
            snprintf(text, sizeof text, "Test Scanning Configuration # %u of %u\n", TestDialogIndex, TestDialogCount);
            AppendText(text, sizeof text, "Please, set your test page in the Scanner flatbed\n");
            AppendText(text, sizeof text, "\nPress OK to continue, Cancel to abort,\n");
            AppendText(text, sizeof text, "or press OK to ALL to continue all configurations\n");
            SetDlgItemTextA(dialog, 1001, text);
            return TRUE;
        }
        case WM_COMMAND:
            if (HIWORD(wParam) == 0) {
                switch (LOWORD(wParam)) {
                    case IDOK: EndDialog(dialog, 1); break;
                    case IDCANCEL: EndDialog(dialog, 2); break;
                    case 1000: EndDialog(dialog, 3); break;
                    default: break;
                }
            }
            return TRUE;
        default: return FALSE;
    }
}

// 1 OK, 2 Cancel, 3 OK to All; a dialog that cannot be shown counts as OK.
INT_PTR RunTestDialog(HWND owner) {
    HINSTANCE instance = GetKernelModuleInstance();
    if (!instance) instance = GetModuleHandleA(nullptr);
    const INT_PTR answer = DialogBoxParamA(instance, MAKEINTRESOURCEA(101), owner, TestConfigDialogProc, 0);
    return answer == 2 || answer == 3 ? answer : 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Candidates
// ---------------------------------------------------------------------------

int32_t TwainSession::TestBufferSizes(uint32_t iterations, uint32_t* sizes, uint32_t* count) {
    *count = 0;
    TW_SETUPMEMXFER setup;
    memset(&setup, 0, sizeof(setup));
    const int32_t rc = SendToSource(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup);
    if (rc != VS_OK) return rc;
    if (setup.Preferred == setup.MaxBufSize || iterations < 2) {
        sizes[0] = setup.MaxBufSize;
        *count = 1;
        return VS_OK;
    }
    const uint32_t step = setup.MaxBufSize / iterations;
    for (uint32_t i = 1; i < iterations; ++i) sizes[i - 1] = step * i;
    sizes[iterations - 1] = setup.Preferred;
    *count = iterations;
    return VS_OK;
}

int32_t TwainSession::UsableCompressions(int32_t bitsPerPixel, uint16_t* list, uint32_t* count) {
    *count = 0;
    uint16_t values[kMaxWords];
    uint32_t n = 0;
    const int32_t rc = ReadCapWords(this, ICAP_COMPRESSION, values, &n);
    if (rc != VS_OK) return rc;
    for (uint32_t i = 0; i < n; ++i) {
        bool usable = false;
        switch (values[i]) {
            case TWCP_NONE: usable = true; break;
            case TWCP_GROUP31D:
            case TWCP_GROUP31DEOL:
            case TWCP_GROUP32D:
            case TWCP_GROUP4:
            case TWCP_JBIG: usable = bitsPerPixel == 1; break;
            case TWCP_JPEG: usable = bitsPerPixel == 8 || bitsPerPixel == 24; break;
            default: break;
        }
        if (usable) list[(*count)++] = values[i];
    }
    return VS_OK;
}

int32_t TwainSession::FileCandidates(FastConfigRecord** list, uint32_t structSize, uint32_t* count,
                                     int32_t bitsPerPixel) {
    *list = nullptr;
    *count = 0;
    if (structSize != FAST_CONFIG_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    uint16_t formats[kMaxWords];
    uint32_t n = 0;
    int32_t rc = ReadCapWords(this, ICAP_IMAGEFILEFORMAT, formats, &n);
    if (rc != VS_OK) return rc;
    FastConfigRecord records[kMaxWords];
    for (uint32_t i = 0; i < n; ++i) records[i] = MakeConfig(1, formats[i], 0xFFFFFFFFu, bitsPerPixel);
    rc = NewConfigArray(records, n, list);
    if (rc == VS_OK) *count = n;
    return rc;
}

int32_t TwainSession::MemoryCandidatesFor(int32_t bitsPerPixel, uint32_t iterations, FastConfigRecord** list,
                                          uint32_t structSize, uint32_t* count) {
    *list = nullptr;
    *count = 0;
    if (structSize != FAST_CONFIG_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    if (iterations < 1 || iterations > kMaxSizes) return VS_INVALID_PARAM;
    uint16_t compressions[kMaxWords];
    uint32_t compressionCount = 0;
    int32_t rc = UsableCompressions(bitsPerPixel, compressions, &compressionCount);
    if (rc != VS_OK) return rc;
    uint32_t sizes[kMaxSizes];
    uint32_t sizeCount = 0;
    rc = TestBufferSizes(iterations, sizes, &sizeCount);
    if (rc != VS_OK) return rc;
    FastConfigRecord records[kMaxWords * kMaxSizes * 3];
    uint32_t n = 0;
    for (uint32_t c = 0; c < compressionCount; ++c) {
        const uint32_t* formats = nullptr;
        uint32_t formatCount = 0;
        if (!MemoryFormats(bitsPerPixel, compressions[c], &formats, &formatCount)) continue;
        for (uint32_t k = 0; k < sizeCount; ++k)
            for (uint32_t f = 0; f < formatCount; ++f) records[n++] = MakeConfig(2, formats[f], sizes[k], bitsPerPixel);
    }
    rc = NewConfigArray(records, n, list);
    if (rc == VS_OK) *count = n;
    return rc;
}

namespace {

int32_t NativeCandidate(int32_t bitsPerPixel, FastConfigRecord** list, uint32_t structSize, uint32_t* count) {
    *list = nullptr;
    *count = 0;
    if (structSize != FAST_CONFIG_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    const uint32_t format = bitsPerPixel == 1 ? 29 : bitsPerPixel == 4 ? 6 : bitsPerPixel == 24 ? 10 : 3;
    const FastConfigRecord record = MakeConfig(4, format, 0xFFFFFFFFu, bitsPerPixel);
    const int32_t rc = NewConfigArray(&record, 1, list);
    if (rc == VS_OK) *count = 1;
    return rc;
}

}  // namespace

int32_t TwainSession::AppendCandidates(const FastConfigRecord* list, uint32_t count) {
    if (!list || count == 0) return VS_OK;
    const uint64_t total = static_cast<uint64_t>(CandidateCount) + count;
    if (total * sizeof(FastConfigRecord) > 0x7FFFFFFF) return VS_NO_MEMORY;
    GlobalBlock grown = GlobalBlock::Allocate(static_cast<uint32_t>(total * sizeof(FastConfigRecord)));
    if (!grown) return VS_NO_MEMORY;
    if (CandidateCount) memcpy(grown.get(), Candidates.get(), CandidateCount * sizeof(FastConfigRecord));
    memcpy(grown.bytes() + CandidateCount * sizeof(FastConfigRecord), list, count * sizeof(FastConfigRecord));
    Candidates = std::move(grown);
    CandidateCount = static_cast<uint32_t>(total);
    return VS_OK;
}

int32_t TwainSession::BuildCandidates(uint32_t iterations, int32_t bitsPerPixel, bool everyDepth) {
    int32_t depths[kMaxDepths] = {bitsPerPixel};
    uint32_t depthCount = 1;
    if (everyDepth) {
        uint16_t values[kMaxWords];
        uint32_t n = 0;
        const int32_t rc = ReadCapWords(this, ICAP_BITDEPTH, values, &n);
        if (rc != VS_OK) return rc;
        depthCount = n < kMaxDepths ? n : kMaxDepths;
        for (uint32_t i = 0; i < depthCount; ++i) depths[i] = values[i];
    }
    Candidates.reset();
    CandidateCount = 0;
    int32_t rc = VS_OK;
    // Each list made is appended and freed; one that cannot be made adds nothing.
    auto append = [&](int32_t made, FastConfigRecord* list, uint32_t count) {
        rc = made;
        if (made == VS_OK) {
            const int32_t appended = AppendCandidates(list, count);
            if (appended != VS_OK) rc = appended;
        }
        FreeConfigArray(&list);
    };
    FastConfigRecord* list = nullptr;
    uint32_t count = 0;
    int32_t made = FileCandidates(&list, FAST_CONFIG_RECORD_SIZE, &count, bitsPerPixel);
    append(made, list, count);
    for (uint32_t i = 0; i < depthCount; ++i) {
        made = MemoryCandidatesFor(depths[i], iterations, &list, FAST_CONFIG_RECORD_SIZE, &count);
        append(made, list, count);
    }
    for (uint32_t i = 0; i < depthCount; ++i) {
        made = NativeCandidate(depths[i], &list, FAST_CONFIG_RECORD_SIZE, &count);
        append(made, list, count);
    }
    return rc;
}

// ---------------------------------------------------------------------------
// The tests
// ---------------------------------------------------------------------------

int32_t TwainSession::CompressionForFormat(int32_t fileFormatCode, uint16_t* compression, uint32_t* count) {
    uint16_t values[kMaxWords];
    uint32_t n = 0;
    *count = 0;
    const int32_t rc = ReadCapWords(this, ICAP_COMPRESSION, values, &n);
    if (rc != VS_OK) return rc;
    *count = n;
    uint16_t wanted = TWCP_NONE;
    switch (fileFormatCode) {
        case 11: wanted = TWCP_JPEG; break;
        case 27:
        case 66: wanted = TWCP_GROUP31DEOL; break;
        case 28:
        case 67: wanted = TWCP_GROUP32D; break;
        case 29:
        case 68: wanted = TWCP_GROUP4; break;
        case 115: wanted = TWCP_JBIG; break;
        case 162: wanted = TWCP_GROUP31D; break;
        default: break;
    }
    if (Offers(values, n, wanted)) {
        *compression = wanted;
        return VS_OK;
    }
    if (Offers(values, n, TWCP_NONE)) {
        *compression = TWCP_NONE;
        return VS_OK;
    }
    return VS_INVALID_PARAM;
}

uint32_t TwainSession::FeederEnabled() {
    CapContainer answer(CAP_FEEDERENABLED, TWON_ONEVALUE);
    if (SendCapGet(&answer.cap, MSG_GET) != VS_OK || !answer.cap.hContainer || answer.cap.ConType != TWON_ONEVALUE)
        return 0;
    GlobalView lock(answer.cap.hContainer);
    if (!lock.data() || lock.size() < sizeof(TW_ONEVALUE)) return 0;
    TW_ONEVALUE value;
    memcpy(&value, lock.data(), sizeof(value));
    // A TW_BOOL is two bytes: the rest of the 32-bit item is not its value.
    return value.ItemType == TWTY_BOOL ? value.Item & 0xFFFFu : 0;
}

int32_t TwainSession::ReportConfig(FastConfigRecord* record) {
    return ConfigCallback ? ConfigCallback(this, record, ConfigUser) : VS_OK;
}

void TwainSession::PickFastest(const FastConfigRecord* list, uint32_t count) {
    if (!list || count == 0) return;
    uint32_t best = 0;
    for (uint32_t i = 1; i < count; ++i)
        if (list[i].RequiredTime < list[best].RequiredTime) best = i;
    Best = list[best];
    Best.StructSize = FAST_CONFIG_RECORD_SIZE;
}

int32_t TwainSession::StartTimedPages() {
    if (TestMode) {
        char name[sizeof(BaseFileName)];
        const int n = snprintf(name, sizeof name, "%s\\test%u", WorkingFolder ? WorkingFolder : "", ResultCount);
        if (n < 0 || static_cast<size_t>(n) >= sizeof name) return VS_INVALID_PARAM;  // no room for a page number
        memcpy(BaseFileName, name, sizeof name);
    }
    StartTicks = GetTickCount();
    return VS_OK;
}

void TwainSession::SearchInterface(TW_USERINTERFACE* ui) {
    if (ResultCount > 0) {
        ui->ShowUI = 0;
        ui->ModalUI = 0;
    }
    if (ui->ShowUI)
        MessageBoxA(AppInfo.Window, "Please, don't change the image type/mode from the TWAIN UI\n", kTestCaption,
                    MB_OK);
}

// Mechanism, file format or compression of one configuration; 1 when the source took them.
int32_t TwainSession::SetUpConfig(const FastConfigRecord& config) {
    switch (config.TransferMode) {
        case 1: WantedMechanism = TWSX_FILE; break;
        case 2: WantedMechanism = TWSX_MEMORY; break;
        case 4: WantedMechanism = TWSX_NATIVE; break;
        default: return VS_INVALID_PARAM;
    }
    int32_t rc = SetOneWord(this, ICAP_XFERMECH, static_cast<uint16_t>(WantedMechanism));
    if (rc != VS_OK) return rc;
    uint16_t compression = TWCP_NONE;
    if (config.TransferMode == 1) {
        ChosenFileFormat = static_cast<uint16_t>(config.FileFormat);
    } else {
        SaveFormat = static_cast<int32_t>(config.FileFormat);
        if (config.TransferMode == 2) {
            uint32_t offered = 0;
            rc = CompressionForFormat(SaveFormat, &compression, &offered);
            if (rc != VS_OK) return rc;
            if (compression != TWCP_NONE || offered != 1) rc = SetOneWord(this, ICAP_COMPRESSION, compression);
            if (rc != VS_OK) return rc;
        }
    }
    const int32_t format = static_cast<int32_t>(config.FileFormat);
    QualityFactor = format == 10 || format == 11 || format == 21 || format == 23 ? 2 : 0;
    if (config.TransferMode == 2) ChosenCompression = compression;
    TestBufferSize = config.BufferSize;
    SaveBitsPerPixel = static_cast<int32_t>(config.BitsPerPixel);
    return VS_OK;
}

int32_t TwainSession::RunConfigTests(const FastConfigRecord* list, uint32_t count) {
    if (static_cast<uint64_t>(count) * sizeof(FastConfigRecord) > 0x7FFFFFFF) return VS_NO_MEMORY;
    const uint32_t bytes = (count ? count : 1) * static_cast<uint32_t>(sizeof(FastConfigRecord));
    // The tests run from a copy: the caller's list may be the old results, and a
    // callback may replace the list it came from.
    vorn::HeapBlock tests(bytes);
    if (!tests) return VS_NO_MEMORY;
    if (count) memcpy(tests.get(), list, count * sizeof(FastConfigRecord));
    list = tests.as<FastConfigRecord>();
    Results.reset();
    ResultCount = 0;
    Results = GlobalBlock::Allocate(bytes);
    if (!Results) return VS_NO_MEMORY;
    FastConfigRecord* results = Results.as<FastConfigRecord>();
    const uint32_t feeder = FeederEnabled();
    // What the search answers when no configuration passed: the last failure.
    int32_t lastFailure = VS_FAIL;
    int32_t ended = VS_OK;  // a cancel, a stop or a source that cannot open
    for (uint32_t k = 1; k <= count && ended == VS_OK; ++k) {
        const FastConfigRecord config = list[k - 1];
        StartTicks = 0;
        EndTicks = 0;
        if (feeder) {
            char text[512] = {};
            snprintf(text, sizeof text, "Test Scanning Configuration # %u of %u\n", k, count);
            AppendText(text, sizeof text, "Please, set your test pages into the Scanner feeder.\n\n");
            AppendText(text, sizeof text, "Use the same number of pages for all Configurations.\n");
            AppendText(text, sizeof text, "\nPress OK to continue, Cancel to abort\n");
            if (MessageBoxA(AppInfo.Window, text, kTestCaption, MB_OKCANCEL) == IDCANCEL) {
                ended = kUserCancelled;
                break;
            }
        } else if (DialogWanted) {
            TestDialogIndex = k;
            TestDialogCount = count;
            const INT_PTR answer = RunTestDialog(AppInfo.Window);
            if (answer == 2) {
                ended = kUserCancelled;
                break;
            }
            if (answer == 3) DialogWanted = 0;
        }
        // Opened again after each test; also when a callback's capability call
        // marked negotiation after the test had closed the source.
        if (NotNegotiating || SourceClosed) {
            const int32_t rc = OpenSource();
            if (rc != VS_OK) {
                ended = rc;
                break;
            }
            NotNegotiating = 0;
        }
        int32_t rc = SetUpConfig(config);
        if (rc != VS_OK) {
            lastFailure = rc;  // skipped: no test, no report
            continue;
        }
        NotNegotiating = 1;
        QuitPosted = 0;
        rc = EnableForFastAcquire(SearchFlags);
        if (QuitPosted) {
            // The host is quitting: the test took no page, and the search ends as cancelled.
            DisableSource();
            ShutSource();
            ended = kUserCancelled;
            break;
        }
        const bool timed = rc == VS_OK || EndTicks != 0;
        FastConfigRecord record = {FAST_CONFIG_RECORD_SIZE,
                                   config.TransferMode,
                                   config.FileFormat,
                                   config.BufferSize,
                                   timed ? EndTicks - StartTicks : 0xFFFFFFFFu,
                                   config.BitsPerPixel,
                                   rc == VS_OK ? 1u : 0u};
        int32_t answer;
        if (rc == VS_OK) {
            results[ResultCount] = record;
            answer = ReportConfig(&results[ResultCount]);
            ++ResultCount;
        } else {
            lastFailure = rc;
            answer = ReportConfig(&record);
        }
        DisableSource();
        ShutSource();
        if (answer != VS_OK) ended = answer;
    }
    if (!NotNegotiating) {
        DisableSource();
        ShutSource();
        NotNegotiating = 1;
    }
    DialogWanted = 1;
    if (ended != VS_OK) return ended;
    if (ResultCount == 0) return lastFailure;
    PickFastest(results, ResultCount);
    return VS_OK;
}

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

int32_t VORN_API FindFastestConfig(TwainSession* session, const char* workingFolder, uint32_t flags,
                                   int32_t bitsPerPixel, uint32_t bufferIterations, FastConfigRecord* list,
                                   uint32_t listCount, FastConfigRecord** results, uint32_t* resultCount,
                                   FastConfigRecord* best, uint32_t structSize, ConfigCallback callback,
                                   uint32_t user) {
    if (!session || !workingFolder || !best || !results || !resultCount) return VS_INVALID_PARAM;
    if (structSize != FAST_CONFIG_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    best->StructSize = FAST_CONFIG_RECORD_SIZE;
    // From a callback of a running search (its lists are in use) or of a
    // running acquisition, to files or not (its source is transferring).
    if (session->InSearch || session->InFastAcquire || session->InAcquire) return VS_TWAIN_INVALID_STATE;
    TwainSession* s = session;
    // Whatever way the search ends, the page loops leave test mode.
    struct SearchScope {
        TwainSession* s;
        ~SearchScope() {
            s->TestMode = 0;
            s->InSearch = 0;
            s->WorkingFolder = nullptr;
            s->ConfigCallback = nullptr;
            s->ConfigUser = 0;
            s->DialogWanted = 1;
            s->MultiPageCallback = nullptr;
            s->MultiPageUser = 0;
        }
    } scope{s};
    try {
        s->WorkingFolder = workingFolder;
        s->ConfigCallback = callback;
        s->ConfigUser = user;
        s->ThreadMode = (flags & kThreadMode) ? 1 : 0;
        s->SearchFlags = flags;
        s->TestMode = 1;
        // Each test writes plain page files of its own.
        s->MultiPageFile = 0;
        s->MultiPageCallback = nullptr;
        s->MultiPageUser = 0;
        memset(&s->StripSaveOptions, 0, sizeof(s->StripSaveOptions));
        const bool ownList = list && listCount >= 1;
        memset(&s->Best, 0, sizeof(s->Best));
        s->Best.StructSize = FAST_CONFIG_RECORD_SIZE;
        int32_t rc = s->OpenSource();
        if (rc != VS_OK) return rc;
        s->NotNegotiating = 0;
        s->InSearch = 1;
        if (!ownList) rc = s->BuildCandidates(bufferIterations, bitsPerPixel, (flags & kEveryDepth) != 0);
        if (rc == VS_OK) {
            rc = ownList ? s->RunConfigTests(list, listCount)
                         : s->RunConfigTests(s->Candidates.as<FastConfigRecord>(), s->CandidateCount);
        }
        if (!s->NotNegotiating) s->DisableSource();
        s->ShutSource();
        s->NotNegotiating = 1;
        if (rc != VS_OK) return rc;
        *resultCount = s->ResultCount;
        *results = s->Results.as<FastConfigRecord>();
        *best = s->Best;
        return VS_OK;
    } catch (...) {
        s->NotNegotiating = 1;
        return VS_NO_MEMORY;
    }
}

int32_t VORN_API ListScanConfigs(TwainSession* session, int32_t bitsPerPixel, uint32_t modeFlags,
                                 uint32_t bufferIterations, FastConfigRecord** list, uint32_t structSize,
                                 uint32_t* count) {
    if (!session || !list || !count) return VS_INVALID_PARAM;
    if (structSize != FAST_CONFIG_RECORD_SIZE) return VS_BAD_STRUCT_SIZE;
    *list = nullptr;
    *count = 0;
    try {
        TwainSession* s = session;
        FastConfigRecord* parts[3] = {};
        uint32_t counts[3] = {};
        int32_t rc = VS_INVALID_PARAM;
        if (modeFlags & 1) rc = s->FileCandidates(&parts[0], FAST_CONFIG_RECORD_SIZE, &counts[0], bitsPerPixel);
        if (modeFlags & 2)
            rc = s->MemoryCandidatesFor(bitsPerPixel, bufferIterations, &parts[1], FAST_CONFIG_RECORD_SIZE, &counts[1]);
        if (modeFlags & 4) rc = NativeCandidate(bitsPerPixel, &parts[2], FAST_CONFIG_RECORD_SIZE, &counts[2]);
        uint32_t total = 0;
        for (uint32_t i = 0; i < 3; ++i) total += parts[i] ? counts[i] : 0;
        int32_t joined = VS_INVALID_PARAM;  // no record at all
        if (total) {
            GlobalBlock all = GlobalBlock::Allocate(total * static_cast<uint32_t>(sizeof(FastConfigRecord)));
            joined = all ? VS_OK : VS_NO_MEMORY;
            if (all) {
                uint32_t at = 0;
                for (uint32_t i = 0; i < 3; ++i)
                    if (parts[i]) {
                        memcpy(all.as<FastConfigRecord>() + at, parts[i], counts[i] * sizeof(FastConfigRecord));
                        at += counts[i];
                    }
                *list = static_cast<FastConfigRecord*>(all.release());
                *count = total;
            }
        }
        for (FastConfigRecord*& part : parts) FreeConfigArray(&part);
        return joined != VS_OK ? joined : rc;
    } catch (...) {
        return VS_NO_MEMORY;
    }
}

namespace {
// True when `record` lies inside the block `owned` (of the session).
bool InsideBlock(const GlobalBlock& owned, const void* record) {
    const HGLOBAL h = owned.handle();
    if (!h) return false;
    const uintptr_t at = reinterpret_cast<uintptr_t>(record), start = reinterpret_cast<uintptr_t>(owned.get());
    return at >= start && at - start < GlobalSize(h);
}
}  // namespace

int32_t VORN_API FreeScanConfigList(TwainSession* session, FastConfigRecord** list, uint32_t) {
    if (!session || !list || !*list) return VS_INVALID_PARAM;
    // The search's results and candidates, and the records it reports, are the
    // session's: it writes and frees them itself.
    if (InsideBlock(session->Results, *list) || InsideBlock(session->Candidates, *list)) return VS_INVALID_PARAM;
    FreeConfigArray(list);
    return VS_OK;
}
