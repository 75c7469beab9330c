// Scan settings: the common settings of a source read into, and applied from,
// one ScanSettings record.
#include "engine.h"

// Scan settings saturate: a property beyond TW_FIX32's range goes to the source
// as the nearest value it can hold.
float ScanFix32ToFloat(TW_FIX32 value) { return Fix32Value(value); }

TW_FIX32 ScanFloatToFix32(float value) {
    TW_FIX32 out;
    Fix32FromFloat(value, FIX32_SATURATE, &out);
    return out;
}

namespace {

enum class Kind { Fix32, UInt16, Bool, Int16, Str32 };

struct ScanProperty {
    uint32_t Id;
    uint16_t Cap;  // 0: no capability
    Kind Type;
    size_t Offset;  // of the field in ScanSettings
};

#define FIELD(name) offsetof(ScanSettings, name)

// Properties with a capability, by id.
const ScanProperty kCapProperties[] = {
    {1, ICAP_XSCALING, Kind::Fix32, FIELD(XScaling)},
    {2, ICAP_YSCALING, Kind::Fix32, FIELD(YScaling)},
    {4, ICAP_BITORDER, Kind::UInt16, FIELD(BitOrder)},
    {5, ICAP_COMPRESSION, Kind::UInt16, FIELD(Compression)},
    {6, ICAP_ROTATION, Kind::Fix32, FIELD(Rotation)},
    {7, ICAP_HALFTONES, Kind::Str32, FIELD(Halftone)},
    {8, ICAP_UNITS, Kind::UInt16, FIELD(Units)},
    {9, ICAP_SHADOW, Kind::Fix32, FIELD(Shadow)},
    {10, ICAP_XFERMECH, Kind::UInt16, FIELD(XferMech)},
    {11, ICAP_HIGHLIGHT, Kind::Fix32, FIELD(Highlight)},
    {12, ICAP_IMAGEFILEFORMAT, Kind::UInt16, FIELD(ImageFileFormat)},
    {14, CAP_AUTOFEED, Kind::Bool, FIELD(AutoFeed)},
    {16, CAP_XFERCOUNT, Kind::Int16, FIELD(XferCount)},
    {17, ICAP_XRESOLUTION, Kind::Fix32, FIELD(XResolution)},
    {18, ICAP_YRESOLUTION, Kind::Fix32, FIELD(YResolution)},
    {21, ICAP_BITDEPTH, Kind::UInt16, FIELD(BitDepth)},
    {22, ICAP_BRIGHTNESS, Kind::Fix32, FIELD(Brightness)},
    {23, ICAP_CONTRAST, Kind::Fix32, FIELD(Contrast)},
    {24, ICAP_PIXELFLAVOR, Kind::UInt16, FIELD(PixelFlavor)},
    {25, ICAP_PIXELTYPE, Kind::UInt16, FIELD(PixelType)},
    {26, CAP_DUPLEX, Kind::UInt16, FIELD(Duplex)},
};

enum : uint32_t { kFrame = 3, kAppendPages = 13, kMemBuffer = 15, kKeepFile = 19, kTransferFile = 20 };

// Order of an apply: the capability properties, then the frame.
const uint32_t kApplyOrder[] = {1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 17, 18, 21, 22, 23, 24, 25, 26, 14, 16, kFrame};

// Order of a read.
const uint32_t kReadOrder[] = {1, 2, 6, 9, 11, 17, 18, 22, 23, 4, 5, 8, 10, 12, 21, 24, 25, 26, 16, 14, 7};

// Order of a reset (no transfer mechanism).
const uint32_t kResetOrder[] = {1, 2, 6, 9, 11, 17, 18, 22, 23, 4, 5, 8, 12, 21, 24, 25, 26, 16, 14, 7};

const ScanProperty* FindProperty(uint32_t id) {
    for (const ScanProperty& p : kCapProperties)
        if (p.Id == id) return &p;
    return nullptr;
}

uint8_t* FieldOf(ScanSettings* s, size_t offset) { return reinterpret_cast<uint8_t*>(s) + offset; }

TW_FIX32 FrameValue(float v) { return ScanFloatToFix32(v); }

// Reads the session's supported list afresh for one operation and frees it on
// every way out. A list an enclosing operation still uses (a callback of its
// read or applied again) is set aside meanwhile and put back afterwards.
struct SupportedListScope {
    TwainSession* s;
    uint16_t* outerList;
    uint32_t outerCount;
    explicit SupportedListScope(TwainSession* session)
        : s(session), outerList(session->SupportedCaps), outerCount(session->SupportedCapCount) {
        s->SupportedCaps = nullptr;
        s->SupportedCapCount = 0;
        uint16_t* list;
        uint32_t count;
        s->ReadSupportedCapList(&list, &count);
    }
    ~SupportedListScope() {
        s->FreeSupportedCapList();
        s->SupportedCaps = outerList;
        s->SupportedCapCount = outerCount;
    }
    SupportedListScope(const SupportedListScope&) = delete;
    SupportedListScope& operator=(const SupportedListScope&) = delete;
};

bool PartSizesValid(const ScanSettings* s) {
    return s->ImagePartSize == SCAN_SETTINGS_PART1_SIZE && s->TransferPartSize == SCAN_SETTINGS_PART2_SIZE &&
           s->ColourPartSize == SCAN_SETTINGS_PART3_SIZE;
}

void SetPartSizes(ScanSettings* s) {
    s->ImagePartSize = SCAN_SETTINGS_PART1_SIZE;
    s->TransferPartSize = SCAN_SETTINGS_PART2_SIZE;
    s->ColourPartSize = SCAN_SETTINGS_PART3_SIZE;
}

// Copies a file name into the record's 250-byte field, always NUL-terminated.
void StoreRecordFileName(ScanSettings* s, const char* name, size_t capacity) {
    memset(s->FileName, 0, sizeof(s->FileName));
    size_t n = strnlen(name, capacity);
    if (n > sizeof(s->FileName) - 1) n = sizeof(s->FileName) - 1;
    memcpy(s->FileName, name, n);
}

}  // namespace

// ---------------------------------------------------------------------------
// The three non-capability requests
// ---------------------------------------------------------------------------
int32_t TwainSession::ImageLayoutRequest(TW_UINT16 msg, ScanSettings* record) {
    TW_IMAGELAYOUT layout;
    memset(&layout, 0, sizeof(layout));
    int32_t rc = SendToSource(DG_IMAGE, DAT_IMAGELAYOUT, msg, &layout);
    if (rc == VS_OK && record) {
        record->FrameLeft = ScanFix32ToFloat(layout.Frame.Left);
        record->FrameTop = ScanFix32ToFloat(layout.Frame.Top);
        record->FrameRight = ScanFix32ToFloat(layout.Frame.Right);
        record->FrameBottom = ScanFix32ToFloat(layout.Frame.Bottom);
    }
    return rc;
}

int32_t TwainSession::SetupMemXferRequest(TW_UINT16 msg, ScanSettings* record) {
    TW_SETUPMEMXFER setup;
    memset(&setup, 0, sizeof(setup));
    int32_t rc = SendToSource(DG_CONTROL, DAT_SETUPMEMXFER, msg, &setup);
    if (rc == VS_OK && record) record->MemBufSize = setup.Preferred;
    return rc;
}

int32_t TwainSession::SetupFileXferRequest(TW_UINT16 msg, ScanSettings* record) {
    TW_SETUPFILEXFER setup;
    memset(&setup, 0, sizeof(setup));
    int32_t rc = SendToSource(DG_CONTROL, DAT_SETUPFILEXFER, msg, &setup);
    if (rc != VS_OK || !record) return rc;
    if (msg != MSG_GET) {
        memset(&setup, 0, sizeof(setup));
        if (SendToSource(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &setup) != VS_OK) return rc;
    }
    StoreRecordFileName(record, setup.FileName, sizeof(setup.FileName));
    memcpy(FileTransferName, setup.FileName, sizeof(FileTransferName));
    FileTransferName[sizeof(FileTransferName) - 1] = 0;
    FileTransferFormat = setup.Format;
    record->ImageFileFormat = setup.Format;
    return rc;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------
int32_t TwainSession::ReadScanProperties(ScanSettings* into, bool defaults) {
    SupportedListScope scope(this);
    for (uint32_t id : kReadOrder) {
        const ScanProperty* p = FindProperty(id);
        if (!IsCapInList(p->Cap, SupportedCaps, SupportedCapCount)) continue;
        CapValueRecord* answer = nullptr;
        int32_t rc = defaults ? GetCapDefault(p->Cap, &answer) : GetCapCurrent(p->Cap, &answer);
        if (rc != VS_OK || !answer) continue;
        if (answer->ConType == TWON_ONEVALUE) {
            const uint8_t* c = static_cast<const uint8_t*>(answer->Container);
            HGLOBAL h = GlobalHandle(answer->Container);
            size_t size = h ? GlobalSize(h) : 0;
            uint8_t* field = FieldOf(into, p->Offset);
            if (p->Type == Kind::Str32) {
                if (size >= 2 + sizeof(into->Halftone)) {
                    memcpy(field, c + 2, sizeof(into->Halftone));
                    into->Halftone[sizeof(into->Halftone) - 1] = 0;
                }
            } else if (size >= 6) {
                if (p->Type == Kind::Fix32) {
                    TW_FIX32 f;
                    memcpy(&f, c + 2, sizeof(f));
                    float v = ScanFix32ToFloat(f);
                    memcpy(field, &v, 4);
                } else {
                    // At the item's width: the other bytes of a one-byte item are not its value.
                    uint16_t itemType;
                    memcpy(&itemType, c, 2);
                    uint32_t v;
                    if (TwainItemSize(itemType) == 1) {
                        v = itemType == TWTY_INT8 && p->Type == Kind::Int16
                                ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c[2])))
                                : c[2];
                    } else {
                        uint16_t raw;
                        memcpy(&raw, c + 2, 2);
                        v = p->Type == Kind::Int16
                                ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(raw)))
                                : raw;
                    }
                    memcpy(field, &v, 4);
                }
            }
        }
        FreeCapValueRecord(answer);
    }
    ImageLayoutRequest(defaults ? MSG_GETDEFAULT : MSG_GET, into);
    SetupMemXferRequest(MSG_GET, into);
    SetupFileXferRequest(MSG_GET, into);
    into->AppendPages = AppendPages;
    into->KeepFile = KeepFile;
    into->RawToFile = RawToFile;
    into->StructSize = SCAN_SETTINGS_SIZE;
    SetPartSizes(into);
    return VS_OK;
}

int32_t TwainSession::ReadCurrentScanProperties() { return ReadScanProperties(CurrentSettings, false); }
int32_t TwainSession::ReadDefaultScanProperties() { return ReadScanProperties(DefaultSettings, true); }

int32_t VORN_API ReadScanSettings(TwainSession* session, ScanSettings* settings, uint32_t structSize, uint32_t mode) {
    if (!session || !settings) return VS_INVALID_PARAM;
    if (structSize != SCAN_SETTINGS_SIZE) return VS_BAD_STRUCT_SIZE;
    settings->StructSize = SCAN_SETTINGS_SIZE;
    if (!PartSizesValid(settings)) return VS_BAD_STRUCT_SIZE;
    ScanSettings* from;
    switch (mode) {
        case V_VTWAIN_PROPERTIES_GETCURRENT:
            session->ReadCurrentScanProperties();
            from = session->CurrentSettings;
            break;
        case V_VTWAIN_PROPERTIES_GETDEFAULT:
            session->ReadDefaultScanProperties();
            from = session->DefaultSettings;
            break;
        default:
            session->SettingsGetMode = 0;
            EndCapNegotiation(session);
            return VS_INVALID_PARAM;
    }
    session->SettingsGetMode = mode;
    if (from != settings) memcpy(settings, from, sizeof(ScanSettings));
    return VS_OK;
}

// ---------------------------------------------------------------------------
// Applying
// ---------------------------------------------------------------------------
int32_t TwainSession::SetScanProperty(uint32_t id, void* value) {
    if (id < 1 || id > 26 || !value) return VS_INVALID_PARAM;
    switch (id) {
        case kFrame: {
            const float* f = static_cast<const float*>(value);  // left, top, right, bottom
            TW_IMAGELAYOUT layout;
            memset(&layout, 0, sizeof(layout));
            layout.Frame.Left = FrameValue(f[0]);
            layout.Frame.Top = FrameValue(f[1]);
            layout.Frame.Right = FrameValue(f[2]);
            layout.Frame.Bottom = FrameValue(f[3]);
            return SendToSource(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout);
        }
        case kAppendPages: memcpy(&AppendPages, value, 4); return VS_OK;
        case kKeepFile: memcpy(&KeepFile, value, 4); return VS_OK;
        case kMemBuffer: {
            uint32_t size;
            memcpy(&size, value, 4);
            TW_SETUPMEMXFER setup;
            memset(&setup, 0, sizeof(setup));
            int32_t rc = SendToSource(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup);
            if (rc != VS_OK) return rc;
            setup.MinBufSize = size ? size - 1 : 0;
            setup.MaxBufSize = size < UINT32_MAX ? size + 1 : size;
            return SendToSource(DG_CONTROL, DAT_SETUPMEMXFER, MSG_SET, &setup);
        }
        case kTransferFile: {
            TW_SETUPFILEXFER setup;
            memset(&setup, 0, sizeof(setup));
            int32_t rc = SendToSource(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &setup);
            if (rc != VS_OK) return rc;
            const char* name = static_cast<const char*>(value);
            const size_t length = strnlen(name, sizeof(ScanSettings::FileName) - 1);
            memset(setup.FileName, 0, sizeof(setup.FileName));
            memcpy(setup.FileName, name, length);
            rc = SendToSource(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup);
            // The name kept is the one sent: the source may have written into its copy.
            if (rc == VS_OK) {
                memset(FileTransferName, 0, sizeof(FileTransferName));
                memcpy(FileTransferName, name, length);
            }
            return rc;
        }
        default: break;
    }
    const ScanProperty* p = FindProperty(id);
    if (!p) return VS_INVALID_PARAM;
    if (!IsCapInList(p->Cap, SupportedCaps, SupportedCapCount)) return VS_TWAIN_CAP_UNSUPPORTED;

    TW_CAPABILITY cap = {p->Cap, TWON_ONEVALUE, nullptr};
    int32_t rc;
    switch (p->Type) {
        case Kind::Fix32: {
            float f;
            memcpy(&f, value, 4);
            TW_FIX32 fix = ScanFloatToFix32(f);
            rc = MakeOneValue(&cap, TWTY_FIX32, reinterpret_cast<uintptr_t>(&fix));
            break;
        }
        case Kind::UInt16:
        case Kind::Bool: {
            uint32_t v;
            memcpy(&v, value, 4);
            rc = MakeOneValue(&cap, p->Type == Kind::Bool ? TWTY_BOOL : TWTY_UINT16, v & 0xFFFF);
            break;
        }
        case Kind::Int16: {
            int32_t v;
            memcpy(&v, value, 4);
            rc = MakeOneValue(&cap, TWTY_INT16, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))));
            break;
        }
        case Kind::Str32: {
            TW_STR32 text;
            memset(text, 0, sizeof(text));
            memcpy(text, value, sizeof(ScanSettings::Halftone));
            rc = MakeOneValue(&cap, TWTY_STR32, reinterpret_cast<uintptr_t>(text));
            break;
        }
        default: rc = VS_INVALID_PARAM; break;
    }
    if (rc != VS_OK) return rc;
    OwnedGlobal container(cap.hContainer);
    return SendCapSet(&cap, MSG_SET);
}

int32_t TwainSession::SetAllScanProperties(SettingsErrorCallback callback, uint32_t user) {
    SupportedListScope scope(this);
    ScanSettings* cur = CurrentSettings;
    float frame[4] = {cur->FrameLeft, cur->FrameTop, cur->FrameRight, cur->FrameBottom};
    for (uint32_t id : kApplyOrder) {
        uint16_t capId;
        void* field;
        void* value;
        if (id == kFrame) {
            capId = ICAP_FRAMES;
            field = &cur->FrameLeft;
            value = frame;
        } else {
            const ScanProperty* p = FindProperty(id);
            capId = p->Cap;
            field = FieldOf(cur, p->Offset);
            value = field;
        }
        int32_t rc = SetScanProperty(id, value);
        if (rc == VS_OK) continue;
        if (!callback) continue;
        int32_t answer;
        {
            CallbackScope inCallback(InCallback);
            answer = callback(this, capId, rc, field, user);
        }
        if (answer == 2) {
            if (id == kFrame) {
                float again[4] = {cur->FrameLeft, cur->FrameTop, cur->FrameRight, cur->FrameBottom};
                rc = SetScanProperty(id, again);
            } else {
                rc = SetScanProperty(id, value);
            }
            if (rc != VS_OK) return rc;
        } else if (answer == 3) {
            return rc;
        }
    }
    SetScanProperty(kAppendPages, &cur->AppendPages);
    SetScanProperty(kMemBuffer, &cur->MemBufSize);
    SetScanProperty(kKeepFile, &cur->KeepFile);
    SetScanProperty(kTransferFile, cur->FileName);
    FileTransferFormat = static_cast<uint16_t>(cur->ImageFileFormat & 0xFFFF);
    RawToFile = cur->RawToFile;
    return VS_OK;
}

int32_t TwainSession::ResetAllScanProperties(SettingsErrorCallback callback, uint32_t user) {
    for (uint32_t id : kResetOrder) {
        uint16_t capId = FindProperty(id)->Cap;
        int32_t rc = ResetCap(capId);
        if (rc == VS_OK || !callback) continue;
        int32_t answer;
        {
            CallbackScope inCallback(InCallback);
            answer = callback(this, capId, rc, nullptr, user);
        }
        if (answer == 2) {
            rc = ResetCap(capId);
            if (rc != VS_OK) return rc;
        } else if (answer == 3) {
            return rc;
        }
    }
    ImageLayoutRequest(MSG_RESET, DefaultSettings);
    SetupFileXferRequest(MSG_RESET, DefaultSettings);
    AppendPages = KeepFile = RawToFile = 0;
    DefaultSettings->AppendPages = DefaultSettings->KeepFile = DefaultSettings->RawToFile = 0;
    return VS_OK;
}

int32_t VORN_API ApplyScanSettings(TwainSession* session, ScanSettings* settings, uint32_t mode,
                                   SettingsErrorCallback callback, uint32_t user) {
    if (!session) return VS_INVALID_PARAM;
    if (!settings) return VS_NULL_POINTER;
    if (settings->StructSize != SCAN_SETTINGS_SIZE || !PartSizesValid(settings)) return VS_BAD_STRUCT_SIZE;
    if (mode != V_VTWAIN_PROPERTIES_SET && mode != V_VTWAIN_PROPERTIES_RESET) {
        session->SettingsSetMode = 0;
        return VS_INVALID_PARAM;
    }
    session->SettingsSetMode = mode;
    SetPartSizes(session->DefaultSettings);
    ReadScanSettings(session, session->DefaultSettings, SCAN_SETTINGS_SIZE, V_VTWAIN_PROPERTIES_GETDEFAULT);
    int32_t rc;
    if (mode == V_VTWAIN_PROPERTIES_SET) {
        if (settings != session->CurrentSettings) memcpy(session->CurrentSettings, settings, sizeof(ScanSettings));
        rc = session->SetAllScanProperties(callback, user);
    } else {
        memcpy(session->CurrentSettings, session->DefaultSettings, sizeof(ScanSettings));
        rc = session->ResetAllScanProperties(callback, user);
    }
    return rc;
}
