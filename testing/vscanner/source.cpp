// The virtual scanner's data source: DS_Entry, the TWAIN state machine, capability
// negotiation, events, its window, transfers, fault injection and the trace.
#include "document.h"
#include "fax.h"
#include "recent.h"
#include "scanner.h"
#include "script_lex.h"
#include "vscanner_client.h"

#include <windows.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace vscan {
namespace {

// ---------------------------------------------------------------------------
// Small owners
// ---------------------------------------------------------------------------
struct Lock {
    // A static inside the function is built on the first Lock, so no other static initializer can
    // meet an unset critical section. A critical section may be entered again by the thread that
    // holds it. So a window procedure that Windows calls while an export of this module holds the
    // lock does not deadlock on the same thread.
    static CRITICAL_SECTION& Cs() {
        static CRITICAL_SECTION cs;
        static bool init = [] {
            InitializeCriticalSection(&cs);
            return true;
        }();
        (void)init;
        return cs;
    }
    Lock() { EnterCriticalSection(&Cs()); }
    ~Lock() { LeaveCriticalSection(&Cs()); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// A movable global block, freed unless released to the caller.
class GlobalBlock {
public:
    // GHND gives a movable, zero-filled block. Size 0 is raised to 1 because GlobalAlloc answers a
    // movable request for zero bytes with a discarded block that cannot be locked.
    explicit GlobalBlock(size_t size) : h_(GlobalAlloc(GHND, size ? size : 1)) {}
    ~GlobalBlock() {
        if (h_) GlobalFree(h_);
    }
    GlobalBlock(const GlobalBlock&) = delete;
    GlobalBlock& operator=(const GlobalBlock&) = delete;
    // Copies data into the block and unlocks it again, so the handle that Release hands out
    // carries no lock count. The caller must not pass more than the size given to the constructor.
    // Returns false when the allocation or the lock failed, so one check after Fill covers both.
    bool Fill(const void* data, size_t size) {
        if (!h_) return false;
        void* p = GlobalLock(h_);
        if (!p) return false;
        memcpy(p, data, size);
        GlobalUnlock(h_);
        return true;
    }
    // Gives up ownership: h_ is cleared, so the destructor frees nothing and the receiver has to
    // call GlobalFree.
    HGLOBAL Release() {
        HGLOBAL h = h_;
        h_ = nullptr;
        return h;
    }

private:
    HGLOBAL h_;
};

// A locked view of a caller's global block (read only).
class LockedView {
public:
    // The members are initialized in the order they are declared, and size_ depends on p_, so keep
    // h_, p_, size_ in that order. A null handle or a failed lock leaves data() null and size() 0.
    // GlobalSize may report more than was asked for at allocation, so the size is an upper bound
    // for parsing and not the exact length of a container.
    explicit LockedView(HGLOBAL h)
        : h_(h), p_(h ? static_cast<const uint8_t*>(GlobalLock(h)) : nullptr), size_(p_ ? GlobalSize(h) : 0) {}
    ~LockedView() {
        if (p_) GlobalUnlock(h_);
    }
    LockedView(const LockedView&) = delete;
    LockedView& operator=(const LockedView&) = delete;
    const uint8_t* data() const { return p_; }
    size_t size() const { return size_; }

private:
    HGLOBAL h_;
    const uint8_t* p_;
    size_t size_;
};

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------
// A page's code stream (CCITT or JPEG) and, for fax codes, the byte count that
// completes each row.
struct Encoded {
    std::vector<uint8_t> bytes;
    // rowEnds[k] is the number of stream bytes after which row k is complete, in ascending order.
    // It stays empty for JPEG, where StreamStrip reports all the rows with the last piece.
    std::vector<uint32_t> rowEnds;
};

// The single state record behind the exports; whoever touches it holds Lock. state uses the TWAIN
// numbers: 3 closed, 4 open, 5 enabled, 6 a page is ready, 7 a page is in transfer. script stays
// as parsed except for the faults' call counters, while caps and pages are working copies that a
// session or a batch may change.
struct Runtime {
    Script script;
    std::vector<CapDef> caps;  // negotiated values of the open session
    std::string lastError;
    int state = 3;
    // Index of the identity the next MSG_GET answers while the source is closed; opening and
    // closing set it back to 0.
    int identityCursor = 0;
    bool identityWrapped = false;  // the last identity was answered
    TW_IDENTITY app = {};
    TW_IDENTITY self = {};
    // The condition code of the last call other than DAT_STATUS. Reading it through DAT_STATUS
    // clears it.
    uint16_t cc = TWCC_SUCCESS;
    int statusMode = 0;  // pending DAT_STATUS behaviour from a fault
    HWND parent = nullptr;
    HWND window = nullptr;
    bool showUI = false, uiOnly = false, modal = false;
    HWND disabledParent = nullptr;  // the parent a modal window disabled
    // Sent as lParam with each posted event and raised by enable, disable and VScanReset. An event
    // still queued from before then carries an old number, and DoEvent swallows it.
    uint32_t eventCookie = 1;
    int batch = 0;      // pages in this batch
    // Equal to batch once all pages are ended or the batch was reset; CurrentPage then answers
    // null.
    int current = 0;    // 0-based page of the batch now ready or transferring
    int delivered = 0;  // pages transferred since the script was set
    bool layoutSet = false;
    TW_IMAGELAYOUT layout = {};
    int layoutUnits = 0, layoutXRes = 0, layoutYRes = 0;  // what the set frame was measured in
    TW_SETUPFILEXFER file = {};
    int memRow = 0;                         // next row of a memory transfer
    // Also the mark that a page is sent completely: it then equals the number of planes (1 for
    // chunky and coded pages, 3 for planar), and further strip calls fail until PageDone sets it
    // to 0.
    int memPlane = 0;                       // plane of a planar memory transfer
    std::vector<PageSpec> pages;            // the pages of this batch, as negotiated
    std::shared_ptr<const Encoded> stream;  // a fax or JPEG page being sent in memory strips
    // Bytes of stream already handed out, so the next piece starts at this offset.
    size_t streamPos = 0;
    size_t memStrip = 0;    // strips of the current page so far (uneven strip sizes)
    std::string multiFile;  // the TWFF_TIFFMULTI file this batch started
    double delayDebt = 0;   // milliseconds owed but not yet slept (fractions)
    double delaySlept = 0;  // milliseconds slept since the script was set
    DWORD sleepNow = 0;     // to sleep when the current call returns, outside the lock
    bool noDelays = false;  // VSCANNER_NODELAY=1: every delay line is ignored
    std::vector<VScanTraceEntry> trace;
    uint32_t seq = 0;
};

// Takes no lock itself, so callers must hold Lock before they use the reference.
Runtime& R() {
    static Runtime* r = new Runtime;  // never destroyed: exports may run during unload
    return *r;
}

// Registering the same string again yields the same number, and the range of registered messages
// is kept apart from WM_USER and WM_APP. So the number does not clash with the application's own
// private messages when it passes its whole queue through DoEvent.
UINT EventMessage() {
    static UINT m = RegisterWindowMessageA("VScannerEvent");
    return m;
}

HMODULE g_module = nullptr;

// ---------------------------------------------------------------------------
// Capabilities
// ---------------------------------------------------------------------------
CapDef* FindCap(uint16_t id) {
    // With a duplicate id the first definition wins. The pointer leads into caps, so it is good
    // until MSG_OPENDS rebuilds that vector. Before the first open the list is empty and the
    // answer is null, which is why the readers below have fallbacks.
    for (CapDef& c : R().caps)
        if (c.id == id) return &c;
    return nullptr;
}

// The answer's container bytes for a get of the given kind.
std::vector<uint8_t> OneValueBytes(uint16_t type, const uint8_t* item) {
    // A one-value container is the 2-byte item type followed by an item field of at least 4 bytes.
    // A UINT16 item 5 becomes 6 bytes, with the item as 05 00 00 00, and a 16-byte FRAME makes 18
    // bytes. ApplySet expects the same padding when it reads one.
    unsigned sz = vtest::ItemSize(type);
    std::vector<uint8_t> out(2 + (sz < 4 ? 4 : sz), 0);
    memcpy(&out[0], &type, 2);
    memcpy(&out[2], item, sz);
    return out;
}

// Ranges keep their values as 32-bit numbers, low byte first, so OneValueBytes can take the first
// 1, 2 or 4 bytes as the item. Item types wider than 4 bytes do not fit here.
std::vector<uint8_t> RangeItem(uint32_t v) {
    std::vector<uint8_t> item(4, 0);
    memcpy(item.data(), &v, 4);
    return item;
}

// Builds the packed container for a get message. Arrays are sent whole for every message.
// Enumerations and ranges are sent whole for MSG_GET alone, and the current and default gets
// reduce them to a one-value. Readers of a current value rely on this and find the item at offset
// 2.
std::vector<uint8_t> ContainerBytes(const CapDef& c, uint16_t msg) {
    unsigned sz = vtest::ItemSize(c.itemType);
    uint32_t n = c.count();
    std::vector<uint8_t> out;
    bool full = msg == MSG_GET;
    if (c.conType == TWON_ARRAY || (full && c.conType == TWON_ENUMERATION)) {
        // An array header is type (2) and count (4). An enumeration adds the current index (4) and
        // the default index (4), which makes 14. The items follow packed, and the indexes count
        // items, not bytes.
        size_t head = c.conType == TWON_ARRAY ? 6 : 14;
        out.assign(head + c.items.size() + 2, 0);
        memcpy(&out[0], &c.itemType, 2);
        memcpy(&out[2], &n, 4);
        if (c.conType == TWON_ENUMERATION) {
            memcpy(&out[6], &c.current, 4);
            memcpy(&out[10], &c.deflt, 4);
        }
        if (!c.items.empty()) memcpy(&out[head], c.items.data(), c.items.size());
        return out;
    }
    if (full && c.conType == TWON_RANGE) {
        out.assign(22, 0);
        memcpy(&out[0], &c.itemType, 2);
        // The order is fixed by the container's layout: minimum, maximum, step, default, current.
        // With the 2-byte type it takes 22 bytes, and ApplySet reads the five values back in the
        // same order.
        uint32_t v[5] = {c.minimum, c.maximum, c.step, c.deflt, c.current};
        memcpy(&out[2], v, 20);
        return out;
    }
    bool def = msg == MSG_GETDEFAULT;
    switch (c.conType) {
        case TWON_ONEVALUE: return OneValueBytes(c.itemType, def ? c.defItem.data() : c.items.data());
        case TWON_ENUMERATION: {
            // An index beyond the list, as with an empty enumeration, answers an item of zeros
            // instead of reading past items.
            uint32_t idx = def ? c.deflt : c.current;
            std::vector<uint8_t> zero(sz, 0);
            return OneValueBytes(c.itemType, idx < n ? &c.items[idx * sz] : zero.data());
        }
        case TWON_RANGE: return OneValueBytes(c.itemType, RangeItem(def ? c.deflt : c.current).data());
    }
    return out;
}

int32_t SignedOf(uint16_t type, uint32_t v) {
    switch (type) {
        case TWTY_INT8: return static_cast<int8_t>(v & 0xff);
        case TWTY_INT16: return static_cast<int16_t>(v & 0xffff);
        case TWTY_INT32: return static_cast<int32_t>(v);
        case TWTY_FIX32:
            return static_cast<int16_t>(v & 0xffff) * 65536 + static_cast<int32_t>(v >> 16);  // Whole, Frac
    }
    return 0;
}

bool IsSigned(uint16_t t) { return t == TWTY_INT8 || t == TWTY_INT16 || t == TWTY_INT32 || t == TWTY_FIX32; }

// A stored 32-bit value as a number that orders like the item type (FIX32 in 1/65536).
int64_t Numeric(uint16_t type, uint32_t v) {
    // Unsigned types are widened without a sign, so a UINT32 of 0xFFFFFFFF stays 4294967295 and
    // sorts last, not as -1. The 64-bit result lets callers subtract two values without overflow.
    return IsSigned(type) ? static_cast<int64_t>(SignedOf(type, v)) : static_cast<int64_t>(v);
}

// A range value as a container stores it (FIX32: Whole in the low half).
uint32_t ItemAsU32(uint16_t type, const uint8_t* p) {
    uint32_t v = 0;
    unsigned sz = vtest::ItemSize(type);
    memcpy(&v, p, sz < 4 ? sz : 4);
    // Narrow signed items are extended to 32 bits, as range fields hold them: the INT16 bytes FF
    // FF give 0xFFFFFFFF.
    if (type == TWTY_INT8) v = static_cast<uint32_t>(static_cast<int8_t>(v));
    if (type == TWTY_INT16) v = static_cast<uint32_t>(static_cast<int16_t>(v));
    return v;
}

// The step grid starts at the minimum, not at 0: with minimum 50 and step 25, 75 is allowed and 60
// is not. A step of 0 or less turns the grid test off and leaves just the two bounds.
bool RangeHolds(const CapDef& c, uint32_t v) {
    int64_t x = Numeric(c.itemType, v), lo = Numeric(c.itemType, c.minimum);
    int64_t hi = Numeric(c.itemType, c.maximum), st = Numeric(c.itemType, c.step);
    if (x < lo || x > hi) return false;
    return st <= 0 || (x - lo) % st == 0;
}

// Travels in the same return value as the TWCC codes, so it has to differ from all of them.
// DoCapability turns it into TWRC_CHECKSTATUS, and it does not reach the application as a
// condition code.
const uint16_t kSetRounded = 0xFFFF;  // ApplySet: set to the nearest allowed value

// The nearest allowed value of a range (clamped, on the step grid).
uint32_t NearestInRange(const CapDef& c, uint32_t v) {
    // Clamps first, then rounds to the grid with halves going up, then steps back if the rounding
    // passed the maximum. With 50 to 600 in steps of 100, a request for 590 gives 50 + (540 + 50)
    // / 100 * 100 = 550. A request for 600 first rounds to 650, and the last correction brings it
    // back to 550.
    int64_t x = Numeric(c.itemType, v), lo = Numeric(c.itemType, c.minimum);
    int64_t hi = Numeric(c.itemType, c.maximum), st = Numeric(c.itemType, c.step);
    if (x < lo) x = lo;
    if (x > hi) x = hi;
    if (st > 0) x = lo + (x - lo + st / 2) / st * st;
    if (x > hi) x -= st;
    // Undoes SignedOf for fractions: 98304 splits into Whole 1 and Frac 0x8000 and is stored as
    // 0x80000001 again.
    if (c.itemType == TWTY_FIX32)  // back to Whole in the low half, Frac in the high
        return static_cast<uint32_t>(static_cast<uint16_t>(x >> 16)) | static_cast<uint32_t>(x & 0xffff) << 16;
    return static_cast<uint32_t>(x);
}

// Applies a MSG_SET container; answers the condition code (TWCC_SUCCESS when set,
// kSetRounded when a rounding capability took the nearest allowed value).
uint16_t ApplySet(CapDef& c, uint16_t conType, const uint8_t* p, size_t size) {
    // A one-value picks or replaces a value in a capability of any kind. Other containers must be
    // of the capability's own kind and replace its list or its bounds. The item type has to match
    // exactly, with no conversion between integer widths. Sizes are checked against the block
    // before each read, and c is written after the checks that can refuse the container.
    if (size < 2) return TWCC_BADVALUE;
    uint16_t type;
    memcpy(&type, p, 2);
    if (type != c.itemType) return TWCC_BADVALUE;
    unsigned sz = vtest::ItemSize(type);
    if (conType == TWON_ONEVALUE) {
        // The item field has at least 4 bytes even for narrow types, so a UINT16 one-value needs a
        // block of 6 bytes, not 4.
        if (size < 2 + (sz < 4 ? 4u : sz)) return TWCC_BADVALUE;
        const uint8_t* item = p + 2;
        switch (c.conType) {
            case TWON_ONEVALUE: c.items.assign(item, item + sz); return TWCC_SUCCESS;
            case TWON_ENUMERATION:
                // Picks the entry whose bytes are equal and moves just the index; the list of
                // allowed values stays as it is. The whole item width is compared, so for strings
                // the bytes after the terminator count too.
                for (uint32_t i = 0; i < c.count(); ++i)
                    if (memcmp(&c.items[i * sz], item, sz) == 0) {
                        c.current = i;
                        return TWCC_SUCCESS;
                    }
                // Rounding makes sense for numbers alone, and the TWTY numbers up to TWTY_FIX32
                // are the numeric and boolean types. The strict comparison keeps the earlier entry
                // on a tie: with 100 and 200 listed, a request for 150 is 50 away from both and
                // takes 100. A bestDist of -1 means that nothing has been compared yet.
                if (c.round && type <= TWTY_FIX32 && c.count()) {
                    int64_t want = Numeric(type, ItemAsU32(type, item));
                    uint32_t best = 0;
                    int64_t bestDist = -1;
                    for (uint32_t i = 0; i < c.count(); ++i) {
                        int64_t have = Numeric(type, ItemAsU32(type, &c.items[i * sz]));
                        int64_t dist = have > want ? have - want : want - have;
                        if (bestDist < 0 || dist < bestDist) {
                            best = i;
                            bestDist = dist;
                        }
                    }
                    c.current = best;
                    return kSetRounded;
                }
                return TWCC_BADVALUE;
            case TWON_RANGE: {
                uint32_t v = ItemAsU32(type, item);
                if (!RangeHolds(c, v)) {
                    if (!c.round) return TWCC_BADVALUE;
                    c.current = NearestInRange(c, v);
                    return kSetRounded;
                }
                c.current = v;
                return TWCC_SUCCESS;
            }
            case TWON_ARRAY: c.items.assign(item, item + sz); return TWCC_SUCCESS;
        }
        return TWCC_BADVALUE;
    }
    if (conType != c.conType) return TWCC_BADVALUE;
    // The host's bounds, step and current value replace the ones of this session. The default the
    // host sent (v[3]) is passed over, so the scripted default stays in place for MSG_RESET and
    // MSG_GETDEFAULT.
    if (conType == TWON_RANGE) {
        if (size < 22) return TWCC_BADVALUE;
        uint32_t v[5];
        memcpy(v, p + 2, 20);
        c.minimum = v[0];
        c.maximum = v[1];
        c.step = v[2];
        c.current = v[4];
        return TWCC_SUCCESS;
    }
    size_t head = conType == TWON_ARRAY ? 6 : 14;
    if (size < head) return TWCC_BADVALUE;
    uint32_t n;
    memcpy(&n, p + 2, 4);
    // Divides instead of multiplying, so a huge count cannot overflow and slip through. A 22-byte
    // enumeration of UINT16 has room for (22 - 14) / 2 = 4 items, and a count of 5 is refused.
    if (n > (size - head) / sz) return TWCC_BADVALUE;
    c.items.assign(p + head, p + head + n * sz);
    if (conType == TWON_ENUMERATION) {
        memcpy(&c.current, p + 6, 4);
        // A current index outside the sent list falls back to the first item, so later reads
        // through it stay inside items.
        if (c.current >= n) c.current = 0;
    }
    return TWCC_SUCCESS;
}

// Lists the ids found in the session's caps at the moment of the call, two bytes each with the low
// byte first. MSG_OPENDS therefore calls it after it has copied the script's capabilities and
// appends the result.
CapDef SupportedCapsCap() {
    CapDef c;
    c.id = CAP_SUPPORTEDCAPS;
    c.conType = TWON_ARRAY;
    c.itemType = TWTY_UINT16;
    c.readOnly = true;
    for (const CapDef& d : R().caps) {
        c.items.push_back(d.id & 0xff);
        c.items.push_back(d.id >> 8);
    }
    return c;
}

// ---------------------------------------------------------------------------
// Trace
// ---------------------------------------------------------------------------
const char* DgName(uint32_t dg) {
    return dg == DG_CONTROL ? "CONTROL" : dg == DG_IMAGE ? "IMAGE" : dg == DG_AUDIO ? "AUDIO" : "?";
}

// Cuts everything up to the first underscore: DAT_IMAGEINFO becomes IMAGEINFO and TWRC_SUCCESS
// becomes SUCCESS. A null name, as NameOf answers for an unknown value, becomes a question mark.
std::string Short(const char* name) {
    if (!name) return "?";
    const char* u = strchr(name, '_');
    return u ? u + 1 : name;
}

// Makes one text line from the copied entry alone, so it can be printed long after the caller's
// records are gone. A get of a capability reads like "12 CONTROL/CAPABILITY/GET cap=...(0x....)
// con=5 data=... -> rc=SUCCESS cc=SUCCESS state=4->4". The container dump stops after 40 bytes and
// then shows dots.
std::string EntryText(const VScanTraceEntry& e) {
    char buf[256];
    std::string dat = Short(vtest::NameOf(vtest::kDat, e.DAT)), msg = Short(vtest::NameOf(vtest::kMsg, e.MSG));
    snprintf(buf, sizeof buf, "%u %s/%s/%s", (unsigned)e.Seq, DgName(e.DG), dat.c_str(), msg.c_str());
    std::string s = buf;
    if (e.DAT == DAT_CAPABILITY) {
        const char* cn = vtest::NameOf(vtest::kCap, e.Cap);
        snprintf(buf, sizeof buf, " cap=%s(0x%04x) con=%u", cn ? cn : "?", e.Cap, e.ConType);
        s += buf;
    }
    if (e.DAT == DAT_USERINTERFACE && e.DataSize >= 8) {
        TW_USERINTERFACE ui;
        memcpy(&ui, e.Data, 8);
        snprintf(buf, sizeof buf, " show=%u modal=%u parent=%p", ui.ShowUI, ui.ModalUI, ui.hParent);
        s += buf;
    }
    if (e.DAT == DAT_EVENT && e.DataSize >= 6) {
        TW_EVENT ev;
        memcpy(&ev, e.Data, 6);
        snprintf(buf, sizeof buf, " event=%s", Short(vtest::NameOf(vtest::kMsg, ev.TWMessage)).c_str());
        s += buf;
    }
    if (e.DAT == DAT_PENDINGXFERS && e.DataSize >= 2) {
        TW_PENDINGXFERS px;
        memcpy(&px, e.Data, 6);
        snprintf(buf, sizeof buf, " count=%u", px.Count);
        s += buf;
    }
    if (e.ContainerSize) {
        s += " data=";
        for (uint32_t i = 0; i < e.ContainerSize && i < 40; ++i) {
            snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", e.Container[i]);
            s += buf;
        }
        if (e.ContainerSize > 40) s += " ...";
    }
    snprintf(buf, sizeof buf, " -> rc=%s cc=%s state=%u->%u",
             Short(vtest::NameOf(vtest::kReturnCode, e.ReturnCode)).c_str(),
             Short(vtest::NameOf(vtest::kCondCode, e.ConditionCode)).c_str(), e.StateBefore, e.StateAfter);
    s += buf;
    return s;
}

// Size of the record a triplet carries (argument types are unique across groups).
size_t RecordSize(uint16_t dat) {
    // TraceRecord copies this many bytes from the pointer the application passed, so a size here
    // must not exceed what the application provides for that argument type. A type that is not
    // listed gives 0, and its trace entry then carries no record.
    switch (dat) {
        case DAT_CAPABILITY: return sizeof(TW_CAPABILITY);
        case DAT_EVENT: return sizeof(TW_EVENT);
        case DAT_IDENTITY: return sizeof(TW_IDENTITY);
        case DAT_PENDINGXFERS: return sizeof(TW_PENDINGXFERS);
        case DAT_SETUPMEMXFER: return sizeof(TW_SETUPMEMXFER);
        case DAT_SETUPFILEXFER: return sizeof(TW_SETUPFILEXFER);
        case DAT_STATUS: return sizeof(TW_STATUS);
        case DAT_USERINTERFACE: return sizeof(TW_USERINTERFACE);
        case DAT_IMAGEINFO: return sizeof(TW_IMAGEINFO);
        case DAT_IMAGELAYOUT: return sizeof(TW_IMAGELAYOUT);
        case DAT_IMAGEMEMXFER: return sizeof(TW_IMAGEMEMXFER);
        case DAT_IMAGENATIVEXFER: return sizeof(TW_UINT32);
        case DAT_EXTIMAGEINFO: return sizeof(TW_EXTIMAGEINFO);
        case DAT_PALETTE8: return sizeof(TW_PALETTE8);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Events and the window
// ---------------------------------------------------------------------------
void PostEvent(int kind) {
    // Events are posted, not delivered by a direct call: the application meets them in its own
    // message loop and hands them to DoEvent, where the state changes. Without a living parent
    // window the message goes to the queue of the calling thread, so the thread that enables the
    // source must also run the message loop.
    Runtime& r = R();
    if (kind == kEvNone) return;
    if (r.parent && IsWindow(r.parent))
        PostMessageA(r.parent, EventMessage(), static_cast<WPARAM>(kind), r.eventCookie);
    else
        PostThreadMessageA(GetCurrentThreadId(), EventMessage(), static_cast<WPARAM>(kind), r.eventCookie);
}

int EnableEvent() {
    // With an empty batch a ready event would lead the application to a page that does not exist,
    // so a close request takes its place. The other scripted events pass unchanged.
    Runtime& r = R();
    int ev = r.script.enableEvent;
    if (ev == kEvXferReady && r.batch == 0) ev = kEvCloseReq;  // nothing to scan
    return ev;
}

// The buttons and the close box just post events and leave the state alone; DoEvent moves the
// state when the application passes the message on. Each acts in state 5 only, so a click during a
// transfer is ignored.
LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_COMMAND:
            if (HIWORD(wp) == BN_CLICKED) {
                Lock lock;
                Runtime& r = R();
                if (r.state != 5) return 0;
                // The first button means OK when just the settings were asked for, and Scan
                // otherwise. A scan with no pages ends in a close request, the same choice
                // EnableEvent makes when there is no window.
                if (LOWORD(wp) == VSCAN_BUTTON_SCAN)
                    PostEvent(r.uiOnly ? kEvCloseOk : r.batch ? kEvXferReady : kEvCloseReq);
                else if (LOWORD(wp) == VSCAN_BUTTON_CLOSE)
                    PostEvent(kEvCloseReq);
                return 0;
            }
            break;
        case WM_TIMER:
            // The timer's id is the id of the button to press, as OpenWindow set it. Killing the
            // timer first makes it a single press. The posted BM_CLICK comes back as WM_COMMAND
            // and takes the same path as a user's click.
            KillTimer(hwnd, wp);
            if (HWND b = GetDlgItem(hwnd, static_cast<int>(wp))) PostMessageA(b, BM_CLICK, 0, 0);
            return 0;
        // Returns without DefWindowProc, which would destroy the window. It stays open until the
        // application answers the close request with MSG_DISABLEDS.
        case WM_CLOSE: {
            Lock lock;
            if (R().state == 5) PostEvent(kEvCloseReq);
            return 0;
        }
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

void OpenWindow() {
    Runtime& r = R();
    // The class is registered once for the process. A class that already exists counts as
    // registered, and after any other failure the next call tries again.
    static bool registered = false;
    if (!registered) {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = g_module;
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = VSCAN_WINDOW_CLASS;
        registered = RegisterClassA(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }
    HWND owner = r.parent && IsWindow(r.parent) ? r.parent : nullptr;
    // Disables just a parent that was enabled, and remembers it. CloseWindow therefore does not
    // enable a window the application had disabled itself.
    if (r.modal && owner && IsWindowEnabled(owner)) {
        EnableWindow(owner, FALSE);
        r.disabledParent = owner;
    }
    r.window =
        CreateWindowExA(0, VSCAN_WINDOW_CLASS, "Virtual Scanner", WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 40,
                        40, 260, 110, owner, nullptr, g_module, nullptr);
    if (!r.window) return;
    CreateWindowExA(0, "BUTTON", r.uiOnly ? "OK" : "Scan", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 20, 20, 100, 30,
                    r.window, reinterpret_cast<HMENU>(VSCAN_BUTTON_SCAN), g_module, nullptr);
    CreateWindowExA(0, "BUTTON", "Close", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 130, 20, 100, 30, r.window,
                    reinterpret_cast<HMENU>(VSCAN_BUTTON_CLOSE), g_module, nullptr);
    // The button id doubles as the timer id, which tells WindowProc what to press. 0 means that
    // nobody presses and the window waits for a real click or for VScanPress.
    if (r.script.uiPress)
        SetTimer(r.window, static_cast<UINT_PTR>(r.script.uiPress), static_cast<UINT>(r.script.uiDelay), nullptr);
}

// Enables the parent before the window goes away: Windows hands activation to the owner when a
// popup is destroyed, and a disabled owner cannot take it, so another program's window would come
// to the front. r.window is cleared before DestroyWindow, so code that runs during the destruction
// finds no window. A second call finds nothing to do.
void CloseWindow() {
    Runtime& r = R();
    if (r.disabledParent) {
        if (IsWindow(r.disabledParent)) EnableWindow(r.disabledParent, TRUE);
        r.disabledParent = nullptr;
    }
    if (r.window) {
        HWND w = r.window;
        r.window = nullptr;
        DestroyWindow(w);
    }
}

// ---------------------------------------------------------------------------
// Pages
// ---------------------------------------------------------------------------
const PageSpec* CurrentPage() {
    // Two limits are needed. batch may be smaller than the page list when CAP_XFERCOUNT cuts it,
    // and pages is emptied when a new script arrives while batch still holds its old count.
    Runtime& r = R();
    if (r.current >= r.batch || r.current >= static_cast<int>(r.pages.size())) return nullptr;
    return &r.pages[static_cast<size_t>(r.current)];
}

// A positive CAP_XFERCOUNT can only lower the number: for 5 scripted pages a count of 2 gives 2,
// and a count of 9 gives 5. Zero and negative values, such as the usual -1 for all pages, leave
// the full list.
int BatchSize() {
    Runtime& r = R();
    int n = static_cast<int>(r.script.pages.size());
    if (const CapDef* c = FindCap(CAP_XFERCOUNT)) {
        std::vector<uint8_t> cur = ContainerBytes(*c, MSG_GETCURRENT);
        int16_t v;
        memcpy(&v, &cur[2], 2);
        if (v > 0 && v < n) n = v;
    }
    return n;
}

// A current capability value as an integer (FIX32: its whole part); fallback when absent.
int32_t CurrentInt(uint16_t id, int32_t fallback) {
    const CapDef* c = FindCap(id);
    if (!c) return fallback;
    std::vector<uint8_t> cur = ContainerBytes(*c, MSG_GETCURRENT);
    uint32_t v = 0;
    memcpy(&v, &cur[2], 4);
    switch (c->itemType) {
        case TWTY_INT8: return static_cast<int8_t>(v & 0xff);
        case TWTY_INT16: return static_cast<int16_t>(v & 0xffff);
        case TWTY_UINT8: return static_cast<int32_t>(v & 0xff);
        case TWTY_UINT16:
        case TWTY_BOOL: return static_cast<int32_t>(v & 0xffff);
        case TWTY_FIX32: return static_cast<int16_t>(v & 0xffff);
        case TWTY_INT32:
        case TWTY_UINT32: return static_cast<int32_t>(v);
    }
    return fallback;
}

// A page as the current capabilities make it: negotiated pages take pixel type,
// depth and resolution from the current ICAP_PIXELTYPE, ICAP_BITDEPTH and
// ICAP_XRESOLUTION (real-sized pages keep their paper size); BW pages follow the
// current ICAP_PIXELFLAVOR.
void Negotiate(PageSpec& p, bool vanilla) {
    // Set before the early return, so a page with fixed properties follows the pixel flavor too.
    // It is set again further down, because negotiation may change the pixel type.
    p.vanilla = vanilla && p.pixelType == TWPT_BW;
    if (!p.negotiated) return;
    int type = CurrentInt(ICAP_PIXELTYPE, p.pixelType);
    int depth = CurrentInt(ICAP_BITDEPTH, 0);
    switch (type) {
        case TWPT_BW: p.bpp = 1; break;
        case TWPT_GRAY: p.bpp = depth == 4 ? 4 : 8; break;
        case TWPT_PALETTE: p.bpp = 8; break;
        // Pixel types the source does not make itself become 24-bit RGB, so type and depth agree
        // in every case.
        default:
            type = TWPT_RGB;
            p.bpp = 24;
            break;
    }
    p.pixelType = type;
    p.vanilla = vanilla && type == TWPT_BW;
    // A scripted compression may not suit the new depth (RLE8 needs 8 bits, for example), so
    // negotiated pages start out uncompressed.
    p.compression = 0;
    int res = CurrentInt(ICAP_XRESOLUTION, p.resolution);
    // Pages with a paper size are measured anew from the paper. Others are scaled from their pixel
    // size: 1000 pixels at 100 dpi become 3000 at 300 dpi, held between 1 and 20000. The products
    // are 64-bit so that they cannot overflow, and p.resolution is replaced last because the
    // scaling divides by the old value. A resolution outside the limits leaves the page as
    // scripted.
    if (p.paperWidth && res >= 10 && res <= 1200) {
        p.width = MilsToPixels(p.paperWidth, res);
        p.height = MilsToPixels(p.paperHeight, res);
        p.resolution = res;
    } else if (res > 0 && res <= 2400 && p.resolution > 0) {
        int64_t w = static_cast<int64_t>(p.width) * res / p.resolution;
        int64_t h = static_cast<int64_t>(p.height) * res / p.resolution;
        p.width = static_cast<int>(w < 1 ? 1 : w > 20000 ? 20000 : w);
        p.height = static_cast<int>(h < 1 ? 1 : h > 20000 ? 20000 : h);
        p.resolution = res;
    }
}

bool VanillaNow() { return CurrentInt(ICAP_PIXELFLAVOR, TWPF_CHOCOLATE) == TWPF_VANILLA; }

// The batch's pages as negotiated when it starts.
std::vector<PageSpec> BatchPages() {
    // Works on a copy, so each enable negotiates from the pages as scripted and not from the
    // result of an earlier batch. The copy holds all pages, even when CAP_XFERCOUNT makes the
    // batch shorter.
    std::vector<PageSpec> pages = R().script.pages;
    const bool vanilla = VanillaNow();
    for (PageSpec& p : pages) Negotiate(p, vanilla);
    return pages;
}

// Counts the page now ready as well: a batch of 3 gives 3 before the first MSG_ENDXFER, then 2, 1
// and 0. With pendingUnknown each count above 0 is told as 0xFFFF, and the 0 at the end still
// shows that the batch is over.
TW_UINT16 Pending() {
    Runtime& r = R();
    int left = r.batch - r.current;
    if (left <= 0) return 0;
    return r.script.pendingUnknown ? 0xFFFF : static_cast<TW_UINT16>(left);
}

TW_FIX32 Fix(int v) {
    TW_FIX32 f;
    f.Whole = static_cast<TW_INT16>(v);
    f.Frac = 0;
    return f;
}

// The current transfer mechanism (native when the script has no ICAP_XFERMECH).
int CurrentMechanism() {
    // -1 means that the script has no ICAP_XFERMECH. The native, memory and file transfers are
    // then all accepted, while with the capability present each one insists on its own mechanism.
    const CapDef* m = FindCap(ICAP_XFERMECH);
    if (!m) return -1;
    std::vector<uint8_t> cur = ContainerBytes(*m, MSG_GETCURRENT);
    return cur[2] | cur[3] << 8;
}

// Compression of memory strips: the current ICAP_COMPRESSION, else the page's own;
// -1 when the strips cannot be made that way.
int MemoryCompression(const PageSpec& p) {
    // The capability overrides the page's own compression, and the result must then suit the
    // page's depth: RLE4 for an 8-bit page gives -1, and DoMemXfer answers TWCC_BADVALUE. The fax
    // codes need 1 bit per pixel. PackBits and uncompressed strips work at each depth.
    int comp = p.compression == BI_RLE8   ? TWCP_RLE8
               : p.compression == BI_RLE4 ? TWCP_RLE4
               : p.jpeg()                 ? TWCP_JPEG
                                          : TWCP_NONE;
    if (const CapDef* c = FindCap(ICAP_COMPRESSION)) {
        std::vector<uint8_t> cur = ContainerBytes(*c, MSG_GETCURRENT);
        comp = cur[2] | cur[3] << 8;
    }
    if (comp == TWCP_NONE || comp == TWCP_PACKBITS) return comp;
    if (comp == TWCP_RLE8 && p.bpp == 8) return comp;
    if (comp == TWCP_RLE4 && p.bpp == 4) return comp;
    if (comp == TWCP_JPEG && (p.bpp == 8 || p.bpp == 24)) return comp;
    if (comp == TWCP_BITFIELDS && (p.bpp == 16 || p.bpp == 32)) return comp;
    if (p.bpp == 1 &&
        (comp == TWCP_GROUP31D || comp == TWCP_GROUP31DEOL || comp == TWCP_GROUP32D || comp == TWCP_GROUP4))
        return comp;
    return -1;
}

bool IsPlanar(const PageSpec& p) { return R().script.memPlanar && p.bpp == 24 && !p.fourcc(); }

// ---------------------------------------------------------------------------
// Transfer configurations: scripted delays and faults
// ---------------------------------------------------------------------------
struct Config {
    int mech, compression, format, depth;
    int64_t buffer;  // the memory transfer's buffer length; -1 for other calls
};

// The configuration now: the current mechanism and compression, the file format
// set last, and the depth of the page ready (before a batch: of its first page).
Config CurrentConfig(int64_t buffer) {
    Runtime& r = R();
    Config c;
    int mech = CurrentMechanism();
    // A script without ICAP_XFERMECH counts as native here, so that delay and fault lines can
    // still name a mechanism.
    c.mech = mech < 0 ? TWSX_NATIVE : mech;
    c.compression = FindCap(ICAP_COMPRESSION) ? CurrentInt(ICAP_COMPRESSION, TWCP_NONE) : TWCP_NONE;
    c.format = r.file.Format;
    c.depth = 0;
    if (const PageSpec* p = CurrentPage()) {
        c.depth = p->bpp;
    } else if (!r.script.pages.empty()) {
        // No page is ready before a batch or after its end. The first scripted page is then
        // negotiated on a copy, so asking for the configuration does not change the script.
        PageSpec first = r.script.pages[0];
        Negotiate(first, VanillaNow());
        c.depth = first.bpp;
    }
    c.buffer = buffer;
    return c;
}

// A negative field in the pattern matches anything, the others must be equal. The full buffer
// range also matches calls that have no buffer (-1), and a narrower range restricts the pattern to
// memory transfers.
bool Matches(const ConfigMatch& m, const Config& c) {
    if (m.mech >= 0 && m.mech != c.mech) return false;
    if (m.compression >= 0 && m.compression != c.compression) return false;
    if (m.format >= 0 && m.format != c.format) return false;
    if (m.depth >= 0 && m.depth != c.depth) return false;
    const bool anyBuffer = m.bufferMin == 0 && m.bufferMax == 0xFFFFFFFFu;
    return anyBuffer || (c.buffer >= m.bufferMin && c.buffer <= m.bufferMax);
}

// Adds the time the last matching delay line gives this transfer call; the call
// sleeps it after it has left the lock, so the test's own calls are not held up.
void OweDelay(int64_t buffer, bool pageStart, bool strip, size_t bytes) {
    // A later matching line overrides an earlier one, so a script can put a general delay first
    // and exceptions after it. Fractions are carried over: 1536 bytes at 0.5 ms per KiB owe 0.75
    // ms and sleep nothing, and the next such strip brings the debt to 1.5, sleeps 1 ms and keeps
    // 0.5. Entry sets sleepNow to 0 for each call.
    Runtime& r = R();
    if (r.noDelays || r.script.delays.empty()) return;
    const Config c = CurrentConfig(buffer);
    const DelayDef* hit = nullptr;
    for (const DelayDef& d : r.script.delays)
        if (Matches(d.match, c)) hit = &d;
    if (!hit) return;
    r.delayDebt +=
        (pageStart ? hit->page : 0) + (strip ? hit->strip : 0) + hit->perKiB * static_cast<double>(bytes) / 1024;
    DWORD whole = static_cast<DWORD>(r.delayDebt);
    r.delayDebt -= whole;
    r.sleepNow += whole;
    r.delaySlept += whole;
}

void FillImageInfo(const PageSpec& p, TW_IMAGEINFO* ii) {
    memset(ii, 0, sizeof *ii);
    ii->XResolution = Fix(p.resolution);
    ii->YResolution = Fix(p.resolution);
    ii->ImageWidth = p.width;
    ii->ImageLength = p.height;
    ii->PixelType = static_cast<TW_INT16>(p.pixelType);
    ii->BitsPerPixel = static_cast<TW_INT16>(p.bpp);
    // Whole-byte color is three samples of 8 bits, also for 32-bit pages, whose fourth byte is not
    // counted as a sample. Bit-field and 16-bit pages take their sample widths from the channel
    // masks, and the rest have one sample as wide as the pixel.
    if (p.bpp >= 24 && !(p.bpp == 32 && p.compression == BI_BITFIELDS)) {
        ii->SamplesPerPixel = 3;
        ii->BitsPerSample[0] = ii->BitsPerSample[1] = ii->BitsPerSample[2] = 8;
    } else if (p.bpp == 16 || p.compression == BI_BITFIELDS) {
        int bits[3];
        ChannelBits(p, bits);
        ii->SamplesPerPixel = 3;
        for (int k = 0; k < 3; ++k) ii->BitsPerSample[k] = static_cast<TW_INT16>(bits[k]);
    } else {
        ii->SamplesPerPixel = 1;
        ii->BitsPerSample[0] = static_cast<TW_INT16>(p.bpp);
    }
    ii->Planar = 0;
    ii->Compression = p.compression == BI_RLE8        ? TWCP_RLE8
                      : p.compression == BI_RLE4      ? TWCP_RLE4
                      : p.compression == BI_BITFIELDS ? TWCP_BITFIELDS
                      : p.jpeg()                      ? TWCP_JPEG
                                                      : TWCP_NONE;
    // In memory mode the record has to describe the strips that DoMemXfer will send, not the
    // page's own storage. A combination that cannot be sent is shown as uncompressed here, and the
    // transfer call then refuses it.
    if (CurrentMechanism() == TWSX_MEMORY) {
        int comp = MemoryCompression(p);
        ii->Compression = static_cast<TW_UINT16>(comp < 0 ? TWCP_NONE : comp);
        ii->Planar = IsPlanar(p) ? 1 : 0;
    }
}

// Units of an inch (pixels at dpi).
double PerInch(int units, int dpi) {
    // The number of units in one inch. For pixels it never answers 0, even when no resolution is
    // known, because SetLayoutNow divides by the result.
    switch (units) {
        case TWUN_CENTIMETERS: return 2.54;
        case TWUN_PICAS: return 6;
        case TWUN_POINTS: return 72;
        case TWUN_TWIPS: return 1440;
        case TWUN_PIXELS: return dpi > 0 ? dpi : 1;
        case 6: return 25.4;  // millimetres (TWAIN 2)
        default: return 1;    // inches
    }
}

// A length in inches as a TW_FIX32 of the given unit (pixels at dpi), to the
// nearest 1/65536 with halves away from zero, held within TW_FIX32's range.
TW_FIX32 InUnits(double inches, int units, int dpi) {
    // 8.5 inches in centimetres are 21.59 * 65536 = 1414922.24, rounded to 1414922, which splits
    // into Whole 21 and Frac 38666. The value is clamped before the cast because converting an
    // out-of-range double to an integer is undefined. For negative values the shift rounds down
    // and the fraction stays positive: -0.5 gives Whole -1 and Frac 0x8000.
    double n = inches * PerInch(units, dpi) * 65536.0;
    n = n < 0 ? ceil(n - 0.5) : floor(n + 0.5);
    if (n > 2147483647.0) n = 2147483647.0;
    if (n < -2147483648.0) n = -2147483648.0;
    const int32_t v = static_cast<int32_t>(n);
    TW_FIX32 f;
    f.Whole = static_cast<TW_INT16>(v >> 16);
    f.Frac = static_cast<TW_UINT16>(v & 0xffff);
    return f;
}

// The current resolution of an axis for frames in pixels; the first page's
// own when the script has none.
int FrameResolution(uint16_t id) {
    const std::vector<PageSpec>& pages = R().script.pages;
    return CurrentInt(id, pages.empty() ? 0 : pages[0].resolution);
}

// The frame a host set, in the current ICAP_UNITS and resolution: as it was
// set while they are those it was set under, else the same area converted.
TW_IMAGELAYOUT SetLayoutNow() {
    const Runtime& r = R();
    TW_IMAGELAYOUT l = r.layout;
    const int units = CurrentInt(ICAP_UNITS, TWUN_INCHES);
    const int xres = FrameResolution(ICAP_XRESOLUTION), yres = FrameResolution(ICAP_YRESOLUTION);
    // The resolution matters for pixels alone; an inch or centimetre frame survives a change of
    // resolution untouched.
    if (units == r.layoutUnits && (units != TWUN_PIXELS || (xres == r.layoutXRes && yres == r.layoutYRes))) return l;
    auto convert = [&](TW_FIX32* f, int oldDpi, int newDpi) {
        // Goes through inches: 600 pixels set at 200 dpi are 3 inches, and at 300 dpi they become
        // 900 pixels. Each call starts from the stored frame and not from an earlier conversion,
        // so rounding errors do not pile up, and going back to the first unit gives the frame
        // exactly as it was set.
        const double inches = (f->Whole + f->Frac / 65536.0) / PerInch(r.layoutUnits, oldDpi);
        *f = InUnits(inches, units, newDpi);
    };
    convert(&l.Frame.Left, r.layoutXRes, xres);
    convert(&l.Frame.Right, r.layoutXRes, xres);
    convert(&l.Frame.Top, r.layoutYRes, yres);
    convert(&l.Frame.Bottom, r.layoutYRes, yres);
    return l;
}

// The first page's extent in the current ICAP_UNITS; pixels at the current
// X and Y resolution (the page's own when the script has none).
TW_IMAGELAYOUT DefaultLayout() {
    TW_IMAGELAYOUT l = {};
    const std::vector<PageSpec>& pages = R().script.pages;
    if (!pages.empty()) {
        const PageSpec& p = pages[0];
        // The page's own resolution turns its pixels into inches, and the current one is used just
        // for the way back to pixels: 1700 pixels at 200 dpi are 8.5 inches. An empty script
        // leaves a frame of zeros.
        const double res = p.resolution > 0 ? p.resolution : 1;
        const int units = CurrentInt(ICAP_UNITS, TWUN_INCHES);
        l.Frame.Right = InUnits(p.width / res, units, FrameResolution(ICAP_XRESOLUTION));
        l.Frame.Bottom = InUnits(p.height / res, units, FrameResolution(ICAP_YRESOLUTION));
    }
    l.DocumentNumber = 1;
    l.PageNumber = 1;
    l.FrameNumber = 1;
    return l;
}

// ---------------------------------------------------------------------------
// Triplets
// ---------------------------------------------------------------------------
struct Call {
    // One triplet on its way through Dispatch and the handlers. A handler returns the TWRC code
    // and leaves the condition code in cc; Entry then moves cc to the runtime for the next
    // DAT_STATUS and copies container into the trace.
    uint32_t dg = 0;
    uint16_t dat = 0, msg = 0;
    void* data = nullptr;
    uint16_t cc = TWCC_SUCCESS;
    std::vector<uint8_t> container;  // traced container bytes
};

TW_UINT16 Fail(Call& c, uint16_t cc) {
    c.cc = cc;
    return TWRC_FAILURE;
}

bool InState(int lo, int hi) { return R().state >= lo && R().state <= hi; }

TW_UINT16 DoIdentity(Call& c) {
    Runtime& r = R();
    TW_IDENTITY* id = static_cast<TW_IDENTITY*>(c.data);
    if (!id) return Fail(c, TWCC_BADVALUE);
    const std::vector<TW_IDENTITY>& ids = r.script.identities;
    switch (c.msg) {
        case MSG_GET: {
            // While the source is closed the Id belongs to the caller, so the one it passed in is
            // put back over the scripted identity. Once open, the answer carries the Id that was
            // given at MSG_OPENDS.
            TW_UINT32 keep = id->Id;
            if (r.state >= 4) {
                *id = r.self;
            } else {
                // Each call answers the next identity. After the last one the first comes
                // once more (the repeat that ends a manager's listing) and the next
                // listing starts again from the first.
                size_t at = static_cast<size_t>(r.identityCursor) % ids.size();
                *id = ids[at];
                // With identities A and B the answers run A, B, A and then A, B, A again. This
                // test has to come before the one for the last entry: with a single identity both
                // hold on the second call, and the repeat must end the listing there instead of
                // marking another wrap. The modulo above needs at least one identity.
                if (at == 0 && r.identityWrapped) {
                    r.identityWrapped = false;
                    r.identityCursor = 0;
                } else if (at + 1 == ids.size()) {
                    r.identityWrapped = true;
                    r.identityCursor = 0;
                } else {
                    r.identityCursor = static_cast<int>(at + 1);
                }
            }
            id->Id = r.state >= 4 ? r.self.Id : keep;
            return TWRC_SUCCESS;
        }
        case MSG_OPENDS: {
            if (r.state != 3) return Fail(c, TWCC_SEQERROR);
            size_t pick = 0;
            // Picks the scripted identity by product name and takes the first one when no name
            // matches.
            for (size_t i = 0; i < ids.size(); ++i)
                if (strncmp(ids[i].ProductName, id->ProductName, sizeof id->ProductName) == 0) {
                    pick = i;
                    break;
                }
            r.self = ids[pick];
            r.self.Id = id->Id;
            // Each open starts from the script's capabilities, so values negotiated in an earlier
            // session are gone. A script set while the source is open shows its capabilities from
            // the next open on. The frame, the file name and the identity listing start afresh
            // here as well.
            r.caps = r.script.caps;
            if (!r.script.explicitSupportedCaps) r.caps.push_back(SupportedCapsCap());
            r.layoutSet = false;
            memset(&r.file, 0, sizeof r.file);
            strcpy(r.file.FileName, "TWAIN.BMP");
            r.file.Format = TWFF_BMP;
            r.identityCursor = 0;
            r.identityWrapped = false;
            r.state = 4;
            return TWRC_SUCCESS;
        }
        case MSG_CLOSEDS:
            if (r.state != 4) return Fail(c, TWCC_SEQERROR);
            r.state = 3;
            r.identityCursor = 0;
            r.identityWrapped = false;
            return TWRC_SUCCESS;
    }
    return Fail(c, TWCC_BADPROTOCOL);
}

TW_UINT16 DoCapability(Call& c) {
    Runtime& r = R();
    TW_CAPABILITY* cap = static_cast<TW_CAPABILITY*>(c.data);
    if (!cap) return Fail(c, TWCC_BADVALUE);
    if (!InState(4, 7)) return Fail(c, TWCC_SEQERROR);
    CapDef* def = FindCap(cap->Cap);
    if (c.msg == MSG_SET || c.msg == MSG_RESET) {
        // The container is copied for the trace before the checks below, so a refused set shows
        // what was sent. At most 512 bytes are kept.
        if (cap->hContainer && c.msg == MSG_SET) {
            LockedView v(cap->hContainer);
            if (v.data()) c.container.assign(v.data(), v.data() + (v.size() < 512 ? v.size() : 512));
        }
        // Capabilities may be changed in state 4 alone; DoUserInterface works out the batch from
        // them when the source is enabled. Reading them works up to state 7.
        if (r.state != 4) return Fail(c, TWCC_SEQERROR);
        if (!def) return Fail(c, TWCC_CAPUNSUPPORTED);
        if (def->readOnly) return Fail(c, TWCC_CAPBADOPERATION);
        if (c.msg == MSG_RESET) {
            if (def->conType == TWON_ONEVALUE)
                def->items = def->defItem;
            else
                def->current = def->deflt;
        } else {
            LockedView v(cap->hContainer);
            if (!v.data()) return Fail(c, TWCC_BADVALUE);
            uint16_t cc = ApplySet(*def, cap->ConType, v.data(), v.size());
            // The value was changed, but not to the one asked for. TWRC_CHECKSTATUS tells the
            // application to read the capability back.
            if (cc == kSetRounded) return TWRC_CHECKSTATUS;
            if (cc != TWCC_SUCCESS) return Fail(c, cc);
            return TWRC_SUCCESS;
        }
        // A reset answers the value it restored.
    }
    if (!def) return Fail(c, TWCC_CAPUNSUPPORTED);
    std::vector<uint8_t> bytes;
    uint16_t conType;
    if (c.msg == MSG_QUERYSUPPORT) {
        // A scripted mask is answered as it stands. Without one the mask is worked out: all gets,
        // plus set and reset unless the capability is read-only.
        uint32_t qs = def->querySupport
                          ? def->querySupport
                          : TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT | (def->readOnly ? 0 : TWQC_SET | TWQC_RESET);
        uint8_t item[4];
        memcpy(item, &qs, 4);
        bytes = OneValueBytes(TWTY_INT32, item);
        conType = TWON_ONEVALUE;
    } else if (c.msg == MSG_GET || c.msg == MSG_GETCURRENT || c.msg == MSG_GETDEFAULT || c.msg == MSG_RESET) {
        uint16_t m = c.msg == MSG_RESET ? MSG_GETCURRENT : c.msg;
        bytes = ContainerBytes(*def, m);
        // Must name the form ContainerBytes chose: arrays stay arrays, MSG_GET keeps the
        // capability's own kind, and the other gets are one-values. The application parses the
        // block by this number.
        conType = def->conType == TWON_ARRAY ? TWON_ARRAY : m == MSG_GET ? def->conType : TWON_ONEVALUE;
    } else {
        return Fail(c, TWCC_BADPROTOCOL);
    }
    GlobalBlock block(bytes.size());
    // The caller's record is filled in after the block is complete, so a failure leaves its fields
    // as they were. After Release the application owns the handle and frees it.
    if (!block.Fill(bytes.data(), bytes.size())) return Fail(c, TWCC_LOWMEMORY);
    cap->ConType = conType;
    cap->hContainer = block.Release();
    c.container = bytes;
    return TWRC_SUCCESS;
}

TW_UINT16 DoUserInterface(Call& c) {
    Runtime& r = R();
    TW_USERINTERFACE* ui = static_cast<TW_USERINTERFACE*>(c.data);
    switch (c.msg) {
        case MSG_ENABLEDS:
        case MSG_ENABLEDSUIONLY:
            if (!ui) return Fail(c, TWCC_BADVALUE);
            if (r.state != 4) return Fail(c, TWCC_SEQERROR);
            r.parent = static_cast<HWND>(ui->hParent);
            r.uiOnly = c.msg == MSG_ENABLEDSUIONLY;
            r.showUI = r.uiOnly || ui->ShowUI || r.script.uiAlways;
            r.modal = r.showUI && ui->ModalUI;
            // Pages, batch size, cookie and state must be set before the window opens or an event
            // is posted. EnableEvent and the buttons read batch, PostEvent stamps the new cookie,
            // and a click is ignored unless the state is 5.
            r.pages = BatchPages();
            r.batch = BatchSize();
            r.current = 0;
            r.memRow = 0;
            r.memPlane = 0;
            r.stream.reset();
            r.memStrip = 0;
            r.multiFile.clear();
            ++r.eventCookie;
            r.state = 5;
            if (r.showUI)
                OpenWindow();
            else
                PostEvent(EnableEvent());
            // The application asked for no interface but the script showed one all the same; the
            // source is enabled, and TWRC_CHECKSTATUS reports the difference.
            return r.showUI && !r.uiOnly && !ui->ShowUI ? TWRC_CHECKSTATUS : TWRC_SUCCESS;
        case MSG_DISABLEDS:
            if (r.state != 5) return Fail(c, TWCC_SEQERROR);
            CloseWindow();
            ++r.eventCookie;  // drop events still queued
            r.state = 4;
            return TWRC_SUCCESS;
    }
    return Fail(c, TWCC_BADPROTOCOL);
}

TW_UINT16 DoEvent(Call& c) {
    Runtime& r = R();
    TW_EVENT* ev = static_cast<TW_EVENT*>(c.data);
    if (c.msg != MSG_PROCESSEVENT) return Fail(c, TWCC_BADPROTOCOL);
    if (!ev) return Fail(c, TWCC_BADVALUE);
    if (!InState(5, 7)) return Fail(c, TWCC_SEQERROR);
    // Set before the message is examined, so the application finds MSG_NULL for foreign, stale and
    // ignored messages. TWRC_NOTDSEVENT tells it to dispatch the message itself; TWRC_DSEVENT
    // tells it that the message is used up.
    ev->TWMessage = MSG_NULL;
    const MSG* m = static_cast<const MSG*>(ev->pEvent);
    if (!m || m->message != EventMessage()) return TWRC_NOTDSEVENT;
    if (static_cast<uint32_t>(m->lParam) != r.eventCookie) return TWRC_DSEVENT;  // stale
    switch (static_cast<int>(m->wParam)) {
        case kEvXferReady:
            // Here, and not when the event is posted, the source moves from 5 to 6. When Scan was
            // clicked twice, the second message finds state 6, and the application gets no second
            // MSG_XFERREADY.
            if (r.state == 5) {
                r.state = 6;
                ev->TWMessage = MSG_XFERREADY;
            }
            break;
        case kEvCloseReq: ev->TWMessage = MSG_CLOSEDSREQ; break;
        case kEvCloseOk: ev->TWMessage = MSG_CLOSEDSOK; break;
    }
    return TWRC_DSEVENT;
}

void PageDone() {
    // Moves to the next page and clears the strip progress of the old one; memPlane in particular,
    // or the next page would count as already sent. After the last page the state is 5 and the
    // scripted event follows, unless a window is open, where the user decides what comes next.
    Runtime& r = R();
    ++r.current;
    r.memRow = 0;
    r.memPlane = 0;
    r.stream.reset();
    r.memStrip = 0;
    if (r.current < r.batch) {
        r.state = 6;
        return;
    }
    r.state = 5;
    if (!r.showUI) PostEvent(r.script.afterBatch);
}

TW_UINT16 DoPending(Call& c) {
    Runtime& r = R();
    TW_PENDINGXFERS* px = static_cast<TW_PENDINGXFERS*>(c.data);
    if (!px) return Fail(c, TWCC_BADVALUE);
    switch (c.msg) {
        case MSG_GET:
            if (!InState(4, 7)) return Fail(c, TWCC_SEQERROR);
            px->Count = r.state >= 6 ? Pending() : 0;
            px->EOJ = 0;
            return TWRC_SUCCESS;
        case MSG_ENDXFER:
            if (!InState(6, 7)) return Fail(c, TWCC_SEQERROR);
            // The page is ended before the count is taken, so Count tells the pages still to come
            // without the one just finished. In state 6 the same call skips a page that was not
            // transferred.
            PageDone();
            px->Count = Pending();
            px->EOJ = 0;
            return TWRC_SUCCESS;
        case MSG_RESET:
            if (r.state != 6) return Fail(c, TWCC_SEQERROR);
            // Moving current to the end leaves no page for CurrentPage and a pending count of 0.
            // Unlike the end of the last page, this posts no event.
            r.current = r.batch;
            r.state = 5;
            px->Count = 0;
            px->EOJ = 0;
            return TWRC_SUCCESS;
    }
    return Fail(c, TWCC_BADPROTOCOL);
}

TW_UINT16 DoStatus(Call& c) {
    Runtime& r = R();
    TW_STATUS* st = static_cast<TW_STATUS*>(c.data);
    if (c.msg != MSG_GET) return Fail(c, TWCC_BADPROTOCOL);
    if (!st) return Fail(c, TWCC_BADVALUE);
    // A fault's special behaviour holds for one status call. Mode 1 reports success and leaves the
    // record untouched, mode 2 makes the status call itself fail, and both keep the stored
    // condition code. With mode 0 the code is answered and then cleared, so a second query reads
    // success.
    int mode = r.statusMode;
    r.statusMode = 0;
    if (mode == 1) return TWRC_SUCCESS;
    if (mode == 2) {
        c.cc = r.cc;
        return TWRC_FAILURE;
    }
    st->ConditionCode = r.cc;
    st->Reserved = 0;
    r.cc = TWCC_SUCCESS;
    return TWRC_SUCCESS;
}

TW_UINT16 DoImageInfo(Call& c) {
    if (c.msg != MSG_GET) return Fail(c, TWCC_BADPROTOCOL);
    if (!c.data) return Fail(c, TWCC_BADVALUE);
    if (!InState(6, 7)) return Fail(c, TWCC_SEQERROR);
    const PageSpec* p = CurrentPage();
    if (!p) return Fail(c, TWCC_SEQERROR);
    FillImageInfo(*p, static_cast<TW_IMAGEINFO*>(c.data));
    return TWRC_SUCCESS;
}

TW_UINT16 DoLayout(Call& c) {
    Runtime& r = R();
    TW_IMAGELAYOUT* l = static_cast<TW_IMAGELAYOUT*>(c.data);
    if (!l) return Fail(c, TWCC_BADVALUE);
    switch (c.msg) {
        case MSG_GET:
            if (!InState(4, 6)) return Fail(c, TWCC_SEQERROR);
            *l = r.layoutSet ? SetLayoutNow() : DefaultLayout();
            // With a page ready the numbers are 1-based positions in the batch, and each page
            // counts as a document of its own.
            if (r.state == 6) {
                l->PageNumber = static_cast<TW_UINT32>(r.current + 1);
                l->DocumentNumber = l->PageNumber;
            }
            return TWRC_SUCCESS;
        case MSG_GETDEFAULT:
            if (!InState(4, 6)) return Fail(c, TWCC_SEQERROR);
            *l = DefaultLayout();
            return TWRC_SUCCESS;
        case MSG_SET:
            if (r.state != 4) return Fail(c, TWCC_SEQERROR);
            // The frame is stored together with the unit and resolutions in force now, so
            // SetLayoutNow can still convert it after the application changes ICAP_UNITS or a
            // resolution.
            r.layout = *l;
            r.layoutSet = true;
            r.layoutUnits = CurrentInt(ICAP_UNITS, TWUN_INCHES);
            r.layoutXRes = FrameResolution(ICAP_XRESOLUTION);
            r.layoutYRes = FrameResolution(ICAP_YRESOLUTION);
            return TWRC_SUCCESS;
        case MSG_RESET:
            if (r.state != 4) return Fail(c, TWCC_SEQERROR);
            r.layoutSet = false;
            *l = DefaultLayout();
            return TWRC_SUCCESS;
    }
    return Fail(c, TWCC_BADPROTOCOL);
}

TW_UINT16 DoPalette(Call& c) {
    if (c.msg != MSG_GET) return Fail(c, TWCC_BADPROTOCOL);
    TW_PALETTE8* pal = static_cast<TW_PALETTE8*>(c.data);
    if (!pal) return Fail(c, TWCC_BADVALUE);
    if (!InState(4, 7)) return Fail(c, TWCC_SEQERROR);
    // Takes the ready page, else the first page of the last batch, else the first scripted page,
    // so a palette can be asked for before the source is enabled. Pages deeper than 8 bits have no
    // palette and fail.
    const PageSpec* p = CurrentPage();
    if (!p && !R().pages.empty()) p = &R().pages[0];
    if (!p && !R().script.pages.empty()) p = &R().script.pages[0];
    if (!p || p->bpp > 8) return Fail(c, TWCC_BADVALUE);
    memset(pal, 0, sizeof *pal);
    int n = PaletteSize(*p);
    pal->NumColors = static_cast<TW_UINT16>(n);
    pal->PaletteType = p->pixelType == TWPT_GRAY || p->pixelType == TWPT_BW ? TWPA_GRAY : TWPA_RGB;
    for (int i = 0; i < n && i < 256; ++i) {
        uint8_t rgb[3];
        PaletteEntry(*p, i, rgb);
        pal->Colors[i].Index = static_cast<TW_UINT8>(i);
        pal->Colors[i].Channel1 = rgb[0];
        pal->Colors[i].Channel2 = rgb[1];
        pal->Colors[i].Channel3 = rgb[2];
    }
    return TWRC_SUCCESS;
}

TW_UINT16 DoNative(Call& c) {
    Runtime& r = R();
    if (c.msg != MSG_GET) return Fail(c, TWCC_BADPROTOCOL);
    if (!c.data) return Fail(c, TWCC_BADVALUE);
    if (r.state != 6) return Fail(c, TWCC_SEQERROR);
    if (CurrentMechanism() > 0) return Fail(c, TWCC_SEQERROR);
    const PageSpec* p = CurrentPage();
    if (!p) return Fail(c, TWCC_SEQERROR);
    // The DIB is written straight into the global block the application receives.
    struct Target {
        // Frees the block on every early return. The success path sets h to null after the handle
        // has gone to the application.
        HGLOBAL h = nullptr;
        size_t size = 0;
        ~Target() {
            if (h) GlobalFree(h);
        }
    } block;
    auto place = [](size_t size, void* user) -> uint8_t* {
        Target* t = static_cast<Target*>(user);
        t->h = GlobalAlloc(GMEM_MOVEABLE, size ? size : 1);
        t->size = size;
        return t->h ? static_cast<uint8_t*>(GlobalLock(t->h)) : nullptr;
    };
    bool written = WriteDib(*p, r.current, place, &block);
    // place left the block locked for WriteDib. It is unlocked before the result is checked, so
    // the application, or the resize below, gets a block without a lock count.
    if (block.h) GlobalUnlock(block.h);
    if (!written) return Fail(c, TWCC_LOWMEMORY);
    if (p->truncate > 0) {  // a short block: the header and table promise more rows than it holds
        // A truncate of 100 on a 1000-byte block leaves 900 bytes; one as large as the block or
        // larger leaves 1. When the reallocation fails, the full block stays valid and is
        // delivered uncut.
        const size_t cut = static_cast<size_t>(p->truncate) < block.size ? block.size - p->truncate : 1;
        if (HGLOBAL smaller = GlobalReAlloc(block.h, cut, GMEM_MOVEABLE)) {
            block.h = smaller;
            block.size = cut;
        }
    }
    *static_cast<TW_UINT32*>(c.data) = static_cast<TW_UINT32>(reinterpret_cast<uintptr_t>(block.h));
    block.h = nullptr;  // the application owns it now
    r.state = 7;
    ++r.delivered;
    OweDelay(-1, true, false, block.size);
    return TWRC_XFERDONE;
}

TW_UINT16 DoSetupMem(Call& c) {
    Runtime& r = R();
    if (c.msg != MSG_GET) return Fail(c, TWCC_BADPROTOCOL);
    TW_SETUPMEMXFER* s = static_cast<TW_SETUPMEMXFER*>(c.data);
    if (!s) return Fail(c, TWCC_BADVALUE);
    if (!InState(4, 6)) return Fail(c, TWCC_SEQERROR);
    s->MinBufSize = r.script.memMin;
    s->MaxBufSize = r.script.memMax;
    s->Preferred = r.script.memPreferred;
    return TWRC_SUCCESS;
}

// The code stream of a page in a fax compression or JPEG. Fax black is the dark
// palette entry. A few recent streams are kept: a configuration search sends the
// same pages under every configuration.
std::shared_ptr<const Encoded> EncodePage(const PageSpec& p, int page, int comp) {
    // The cache is shared by all calls under the lock. The key has to name everything the stream
    // depends on: the page's spec, its number, the compression, the K factor and the two EOL
    // options. A new option that changes the output must join it, or a stale stream is sent. The
    // shared pointer keeps a stream alive even after the cache drops it in the middle of a
    // transfer.
    static Recent<Encoded> cache(4);
    const int k = comp == TWCP_GROUP32D ? CurrentInt(ICAP_CCITTKFACTOR, 4) : 0;
    const std::string key = SpecKey(p) + " page " + std::to_string(page) + " comp " + std::to_string(comp) + " k " +
                            std::to_string(k) + (R().script.faxAlignedEols ? " aligned" : "") +
                            (R().script.group31dEols ? " eol" : "");
    if (std::shared_ptr<const Encoded> hit = cache.Find(key)) return hit;
    auto e = std::make_shared<Encoded>();
    if (comp == TWCP_JPEG) {
        e->bytes = BuildJpeg(p, page);
    } else {
        uint8_t rgb[3];
        PaletteEntry(p, 0, rgb);
        // 384 is half of 3 * 256, so palette entry 0 counts as black when its channels add up to
        // less: 0 for black, 765 for white. The XOR below then turns each bit into 1 for black,
        // whichever way round the page's palette is.
        const uint8_t zeroBlack = rgb[0] + rgb[1] + rgb[2] < 384 ? 1 : 0;
        std::vector<std::vector<uint8_t>> rows(static_cast<size_t>(p.height));
        for (int y = 0; y < p.height; ++y) {
            std::vector<uint8_t> packed = TwainRow(p, page, y);
            std::vector<uint8_t>& row = rows[static_cast<size_t>(y)];
            row.resize(static_cast<size_t>(p.width));
            // Pixels are packed with the leftmost in the high bit: x = 10 is bit 7 - 2 = 5 of byte
            // 1.
            for (int x = 0; x < p.width; ++x) row[x] = ((packed[x >> 3] >> (7 - (x & 7))) & 1) ^ zeroBlack;
        }
        const Script& sc = R().script;
        const bool eolRows = comp == TWCP_GROUP31D && sc.group31dEols;  // T.4 sent under the 1-D name
        FaxMode mode = comp == TWCP_GROUP31D && !eolRows                   ? kFaxMH
                       : comp == TWCP_GROUP31D || comp == TWCP_GROUP31DEOL ? kFaxMHEol
                       : comp == TWCP_GROUP32D                             ? kFax2D
                                                                           : kFaxG4;
        e->bytes = FaxEncode(rows, p.width, mode, k, &e->rowEnds, eolRows || sc.faxAlignedEols);
    }
    cache.Add(key, e);
    return e;
}

// The bytes this strip may carry: the buffer, or less when the script asks for
// strips of uneven sizes.
size_t StripCap(const TW_IMAGEMEMXFER& mx) {
    Runtime& r = R();
    size_t cap = mx.Memory.Length;
    const std::vector<uint32_t>& sizes = r.script.memSizes;
    if (!sizes.empty()) {
        // The sizes are used in turn and start over: with two sizes, strips 0, 2 and 4 take the
        // first and strips 1, 3 and 5 the second. A size larger than the caller's buffer has no
        // effect.
        size_t want = sizes[r.memStrip % sizes.size()];
        if (want < cap) cap = want;
    }
    return cap;
}

// Where a strip goes: the caller's buffer, by pointer or as a handle.
class StripTarget {
public:
    // With TWMF_HANDLE the memory is a global handle that stays locked for the life of this
    // object; otherwise it is a plain pointer that needs no release. data() is null when the lock
    // fails, so callers check it before they copy.
    explicit StripTarget(const TW_IMAGEMEMXFER& mx) {
        if (mx.Memory.Flags & TWMF_HANDLE) {
            h_ = static_cast<HGLOBAL>(mx.Memory.TheMem);
            p_ = static_cast<uint8_t*>(GlobalLock(h_));
        } else {
            p_ = static_cast<uint8_t*>(mx.Memory.TheMem);
        }
    }
    ~StripTarget() {
        if (h_ && p_) GlobalUnlock(h_);
    }
    StripTarget(const StripTarget&) = delete;
    StripTarget& operator=(const StripTarget&) = delete;
    uint8_t* data() const { return p_; }

private:
    HGLOBAL h_ = nullptr;
    uint8_t* p_ = nullptr;
};

// A fax-coded 1-bit page or a JPEG page: the page's code stream in pieces of at
// most the buffer (or the scripted strip size). Rows and YOffset tell the rows that
// end inside the piece (JPEG: all of them with the last piece).
TW_UINT16 StreamStrip(Call& c, const PageSpec& p, int comp) {
    Runtime& r = R();
    TW_IMAGEMEMXFER* mx = static_cast<TW_IMAGEMEMXFER*>(c.data);
    // The last piece sets memPlane to 1, so one call too many fails until MSG_ENDXFER moves on.
    if (r.state == 7 && r.memPlane > 0) return Fail(c, TWCC_SEQERROR);  // the page is sent
    if (!mx->Memory.TheMem || mx->Memory.Length == 0) return Fail(c, TWCC_BADVALUE);
    // State 6 starts the page over with a newly fetched stream. In state 7 the stream is there
    // unless no piece has been sent yet, as after a scripted cancel.
    const bool first = r.state == 6 || !r.stream;
    if (first) {
        r.stream = EncodePage(p, r.current, comp);
        r.streamPos = 0;
        r.memStrip = 0;
        if (r.stream->bytes.empty()) {
            r.stream.reset();
            return Fail(c, TWCC_BADVALUE);
        }
    }
    const Encoded& e = *r.stream;
    size_t n = e.bytes.size() - r.streamPos, cap = StripCap(*mx);
    if (n > cap) n = cap;
    StripTarget dst(*mx);
    if (!dst.data()) return Fail(c, TWCC_BADVALUE);
    memcpy(dst.data(), &e.bytes[r.streamPos], n);
    auto rowsDone = [&](size_t bytes) {
        uint32_t k = 0;
        while (k < e.rowEnds.size() && e.rowEnds[k] <= bytes) ++k;
        return k;
    };
    uint32_t before = rowsDone(r.streamPos);
    r.streamPos += n;
    const bool last = r.streamPos >= e.bytes.size();
    // With row ends 10, 25 and 40, a 44-byte stream and a 30-byte buffer, the first piece
    // completes two rows (Rows 2, YOffset 0). The last piece reports up to the page height (Rows
    // 1, YOffset 2), so bytes after the last row end do not matter. A piece that completes no row
    // has Rows 0.
    uint32_t after = last ? static_cast<uint32_t>(p.height) : rowsDone(r.streamPos);
    mx->Compression = static_cast<TW_UINT16>(comp);
    mx->BytesPerRow = static_cast<TW_UINT32>(TwainRowBytes(p));
    mx->Columns = static_cast<TW_UINT32>(p.width);
    mx->Rows = after - before;
    mx->XOffset = 0;
    mx->YOffset = before;
    mx->BytesWritten = static_cast<TW_UINT32>(n);
    r.state = 7;
    ++r.memStrip;
    OweDelay(mx->Memory.Length, first, true, n);
    if (last) {
        r.stream.reset();
        r.streamPos = 0;
        r.memPlane = 1;
        ++r.delivered;
        return TWRC_XFERDONE;
    }
    return TWRC_SUCCESS;
}

// The strip just copied to the caller's buffer: its record, and the page's progress.
TW_UINT16 SentStrip(Call& c, const PageSpec& p, int comp, uint32_t rowBytes, int rows, size_t bytes, bool first,
                    int planes) {
    Runtime& r = R();
    TW_IMAGEMEMXFER* mx = static_cast<TW_IMAGEMEMXFER*>(c.data);
    mx->Compression = static_cast<TW_UINT16>(comp);
    mx->BytesPerRow = rowBytes;
    mx->Columns = static_cast<TW_UINT32>(p.width);
    mx->Rows = static_cast<TW_UINT32>(rows);
    mx->XOffset = 0;
    // Written before memRow moves on, as it names the first row of this strip.
    mx->YOffset = static_cast<TW_UINT32>(r.memRow);
    mx->BytesWritten = static_cast<TW_UINT32>(bytes);
    r.memRow += rows;
    r.state = 7;
    ++r.memStrip;
    OweDelay(mx->Memory.Length, first, true, bytes);
    // The rows of the plane are all sent. A planar page starts again at row 0 for the next plane,
    // so the whole page goes out three times, one channel each, and TWRC_XFERDONE comes with the
    // last strip of the last plane.
    if (r.memRow >= p.height) {
        r.memRow = 0;
        if (++r.memPlane >= planes) {
            ++r.delivered;
            return TWRC_XFERDONE;
        }
    }
    return TWRC_SUCCESS;
}

// Memory transfer: top row first, whole rows per strip; chunky or (24-bit) planar,
// uncompressed or compressed by the current ICAP_COMPRESSION.
TW_UINT16 DoMemXfer(Call& c) {
    Runtime& r = R();
    if (c.msg != MSG_GET) return Fail(c, TWCC_BADPROTOCOL);
    TW_IMAGEMEMXFER* mx = static_cast<TW_IMAGEMEMXFER*>(c.data);
    if (!mx) return Fail(c, TWCC_BADVALUE);
    if (!InState(6, 7)) return Fail(c, TWCC_SEQERROR);
    int mech = CurrentMechanism();
    if (mech >= 0 && mech != TWSX_MEMORY) return Fail(c, TWCC_SEQERROR);
    const PageSpec* p = CurrentPage();
    if (!p || p->fourcc()) return Fail(c, TWCC_SEQERROR);
    const int comp = MemoryCompression(*p);
    if (comp < 0) return Fail(c, TWCC_BADVALUE);
    // The TWCP numbers from TWCP_GROUP31D to TWCP_JPEG are consecutive and cover the three Group 3
    // forms, Group 4 and JPEG. Their data does not split at whole rows and takes the stream path;
    // PackBits, RLE and uncompressed data go on below.
    if (comp >= TWCP_GROUP31D && comp <= TWCP_JPEG) return StreamStrip(c, *p, comp);
    const bool planar = IsPlanar(*p);
    const int planes = planar ? 3 : 1;
    if (r.state == 7 && r.memPlane >= planes) return Fail(c, TWCC_SEQERROR);
    const bool first = r.state == 6;
    if (first) r.memStrip = 0;
    const uint32_t packedRow = planar ? static_cast<uint32_t>(p->width) : static_cast<uint32_t>(TwainRowBytes(*p));
    const uint32_t align = comp == TWCP_NONE ? static_cast<uint32_t>(r.script.memAlign) : 1;
    // Rounds a row up to the scripted alignment: 303 bytes with alignment 4 become (303 + 3) / 4 *
    // 4 = 304. Compressed rows use alignment 1, so the padding step further down concerns
    // uncompressed strips alone.
    const uint32_t rowBytes = (packedRow + align - 1) / align * align;  // BytesPerRow
    if (mx->Memory.Length < rowBytes || !mx->Memory.TheMem) return Fail(c, TWCC_BADVALUE);
    const size_t cap = StripCap(*mx);
    // The strip takes as many whole rows as fit, held by the scripted row limit and by the rows
    // left in the plane. A scripted strip size below one row would give 0 and no progress, hence
    // the minimum of 1; the check above made sure the caller's buffer holds it.
    int rows = static_cast<int>(cap / rowBytes);
    if (rows < 1) rows = 1;  // a strip holds one row at least; the buffer has room for it
    if (r.script.memStripRows > 0 && rows > r.script.memStripRows) rows = r.script.memStripRows;
    if (rows > p->height - r.memRow) rows = p->height - r.memRow;
    // The short path works because nothing has to change on the way: no compression, no split into
    // planes and no padding, so the rows lie in the rendering just as the strip needs them.
    if (comp == TWCP_NONE && !planar && rowBytes == packedRow && p->documentContent) {
        // A document page's rows go from its rendering straight to the caller's buffer.
        StripTarget dst(*mx);
        if (!dst.data()) return Fail(c, TWCC_BADVALUE);
        std::shared_ptr<const DocumentRaster> page = DocumentPage(*p, r.current);
        memcpy(dst.data(), page->Row(r.memRow), static_cast<size_t>(rowBytes) * static_cast<size_t>(rows));
        return SentStrip(c, *p, comp, rowBytes, rows, static_cast<size_t>(rowBytes) * static_cast<size_t>(rows), first,
                         planes);
    }
    std::vector<uint8_t> data = StripData(*p, r.current, r.memRow, rows, comp, planar ? r.memPlane : -1);
    // Compressed rows may turn out longer than raw ones, so rows are dropped one at a time until
    // the strip fits the cap. A single row may exceed a small scripted size, but the test against
    // the buffer's real length below still refuses one that would not fit.
    while (data.size() > cap && rows > 1)  // compressed rows that do not fit
        data = StripData(*p, r.current, r.memRow, --rows, comp, planar ? r.memPlane : -1);
    if (rowBytes != packedRow) {  // rows padded with zeros to the scripted alignment
        std::vector<uint8_t> padded(static_cast<size_t>(rowBytes) * rows, 0);
        for (int k = 0; k < rows; ++k)
            memcpy(&padded[static_cast<size_t>(k) * rowBytes], &data[k * packedRow], packedRow);
        data.swap(padded);
    }
    if (data.size() > mx->Memory.Length) return Fail(c, TWCC_BADVALUE);
    StripTarget dst(*mx);
    if (!dst.data()) return Fail(c, TWCC_BADVALUE);
    if (!data.empty()) memcpy(dst.data(), data.data(), data.size());
    return SentStrip(c, *p, comp, rowBytes, rows, data.size(), first, planes);
}

bool ReadFileText(const char* path, std::string* out) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE && path[0] == '/')  // a host path under Wine: drive Z: is the root
        h = CreateFileA((std::string("Z:") + path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                        nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char buf[4096];
    DWORD got;
    out->clear();
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got) out->append(buf, got);
    CloseHandle(h);
    return true;
}

// File formats the source writes: BMP, TIFF, multi-page TIFF, JFIF and PNG, narrowed
// by ICAP_IMAGEFILEFORMAT.
bool FileFormatAllowed(TW_UINT16 format) {
    // The script can narrow the built-in formats but not add to them. The whole list of the
    // capability counts, not its current value, so an application may set up any offered format. A
    // missing capability or a range does not narrow the list.
    if (format != TWFF_BMP && format != TWFF_TIFF && format != TWFF_TIFFMULTI && format != TWFF_JFIF &&
        format != TWFF_PNG)
        return false;
    const CapDef* c = FindCap(ICAP_IMAGEFILEFORMAT);
    if (!c || c->conType == TWON_RANGE) return true;
    unsigned sz = vtest::ItemSize(c->itemType);
    for (uint32_t i = 0; i < c->count(); ++i)
        if (ItemAsU32(c->itemType, &c->items[i * sz]) == format) return true;
    return false;
}

TW_UINT16 DoSetupFile(Call& c) {
    Runtime& r = R();
    TW_SETUPFILEXFER* f = static_cast<TW_SETUPFILEXFER*>(c.data);
    if (!f) return Fail(c, TWCC_BADVALUE);
    switch (c.msg) {
        case MSG_GET:
            if (!InState(4, 6)) return Fail(c, TWCC_SEQERROR);
            *f = r.file;
            return TWRC_SUCCESS;
        case MSG_GETDEFAULT:
            if (!InState(4, 6)) return Fail(c, TWCC_SEQERROR);
            memset(f, 0, sizeof *f);
            strcpy(f->FileName, "TWAIN.BMP");
            f->Format = TWFF_BMP;
            return TWRC_SUCCESS;
        case MSG_SET:
            // Allowed up to state 6, so an application can choose a new name or format for each
            // page once the one before is ended.
            if (!InState(4, 6)) return Fail(c, TWCC_SEQERROR);
            if (!FileFormatAllowed(f->Format)) return Fail(c, TWCC_BADVALUE);
            r.file = *f;
            // The name is used as a C string when the page is written, so it is ended here even if
            // the application filled the whole field.
            r.file.FileName[sizeof r.file.FileName - 1] = 0;
            return TWRC_SUCCESS;
        case MSG_RESET:
            if (r.state != 4) return Fail(c, TWCC_SEQERROR);
            memset(&r.file, 0, sizeof r.file);
            strcpy(r.file.FileName, "TWAIN.BMP");
            r.file.Format = TWFF_BMP;
            *f = r.file;
            return TWRC_SUCCESS;
    }
    return Fail(c, TWCC_BADPROTOCOL);
}

// A file of the host through its Windows name, closed on scope exit.
class FileHandle {
public:
    // Opened with share mode 0, so no other handle can open the file while this one exists. A
    // failed open leaves ok() false, and the destructor closes nothing.
    FileHandle(const char* path, DWORD access, DWORD disposition)
        : h_(CreateFileA(path, access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~FileHandle() {
        if (ok()) CloseHandle(h_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    bool ReadAt(uint32_t at, void* out, DWORD n) {
        // A short read counts as a failure, so a caller never works with a partly filled buffer.
        DWORD got = 0;
        return SetFilePointer(h_, static_cast<LONG>(at), nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
               ReadFile(h_, out, n, &got, nullptr) && got == n;
    }
    bool WriteAt(uint32_t at, const void* data, DWORD n) {
        DWORD put = 0;
        return SetFilePointer(h_, static_cast<LONG>(at), nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
               WriteFile(h_, data, n, &put, nullptr) && put == n;
    }
    uint32_t Size() const { return GetFileSize(h_, nullptr); }

private:
    HANDLE h_;
};

// Adds page p as one more image at the end of the TIFF file at path: walks the
// chain of IFDs to the last link and writes only the new image and that link.
uint16_t AppendTiffFile(const char* path, const PageSpec& s, int p, size_t* written) {
    FileHandle f(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    if (!f.ok()) return TWCC_FILENOTFOUND;
    uint8_t head[8];
    if (!f.ReadAt(0, head, 8) || memcmp(head, "II*\0", 4) != 0) return TWCC_BADVALUE;
    const uint32_t size = f.Size();
    // link is the file position of the pointer to the next image: first offset 4 in the header,
    // then the 4 bytes behind each directory's entries. A directory is a 2-byte count and 12 bytes
    // per entry, so one at 8 with 10 entries has its link at 8 + 2 + 120 = 130. The loop count
    // stops a chain that leads back to itself.
    uint32_t link = 4, next = 0;
    for (int guard = 0; guard < 65536; ++guard) {
        if (!f.ReadAt(link, &next, 4)) return TWCC_BADVALUE;
        if (!next) break;
        uint16_t n;
        if (next >= size || !f.ReadAt(next, &n, 2)) return TWCC_BADVALUE;
        link = next + 2 + 12u * n;
    }
    if (next) return TWCC_BADVALUE;     // a loop in the chain
    // A file of 1001 bytes gets one pad byte, and the image starts at 1002. BuildTiffImage needs
    // the final position because the offsets in a TIFF count from the start of the file.
    uint32_t base = size + (size & 1);  // images start on word boundaries
    if (base != size && !f.WriteAt(size, "", 1)) return TWCC_FILEWRITEERROR;
    std::vector<uint8_t> image = BuildTiffImage(s, p, base);
    if (image.empty()) return TWCC_BADVALUE;
    // The image goes first and the link to it last. If the image cannot be written, the old chain
    // still ends where it did, and the earlier pages stay readable.
    if (!f.WriteAt(base, image.data(), static_cast<DWORD>(image.size())) || !f.WriteAt(link, &base, 4))
        return TWCC_FILEWRITEERROR;
    *written = image.size();
    return TWCC_SUCCESS;
}

// The page as a BMP file: file header, then the DIB.
std::vector<uint8_t> BmpFile(const PageSpec& p, int page) {
    std::vector<uint8_t> dib = BuildDib(p, page);
    uint32_t headerAndPalette = static_cast<uint32_t>(dib.size());
    uint32_t biSize;
    memcpy(&biSize, dib.data(), 4);
    uint32_t sizeImage = 0;
    if (biSize >= 40) memcpy(&sizeImage, &dib[20], 4);
    // The pixels are the last sizeImage bytes, so everything before them is header and palette. An
    // 8-bit DIB of 11064 bytes with 10000 bytes of pixels has 1064 bytes in front, and bfOffBits
    // becomes 14 + 1064 = 1078.
    if (sizeImage && sizeImage <= dib.size()) headerAndPalette = static_cast<uint32_t>(dib.size()) - sizeImage;
    BITMAPFILEHEADER fh = {};
    fh.bfType = 0x4d42;
    fh.bfSize = static_cast<DWORD>(sizeof fh + dib.size());
    fh.bfOffBits = static_cast<DWORD>(sizeof fh + headerAndPalette);
    std::vector<uint8_t> bytes(sizeof fh + dib.size());
    memcpy(bytes.data(), &fh, sizeof fh);
    memcpy(&bytes[sizeof fh], dib.data(), dib.size());
    return bytes;
}

// File transfer: the page as a file under the name set last, in the format set
// last. TWFF_TIFFMULTI pages sent under the name of the file this batch started
// with are added to that file; another name starts another file.
TW_UINT16 DoFileXfer(Call& c) {
    Runtime& r = R();
    if (c.msg != MSG_GET) return Fail(c, TWCC_BADPROTOCOL);
    if (r.state != 6) return Fail(c, TWCC_SEQERROR);
    int mech = CurrentMechanism();
    if (mech >= 0 && mech != TWSX_FILE) return Fail(c, TWCC_SEQERROR);
    const PageSpec* p = CurrentPage();
    if (!p) return Fail(c, TWCC_SEQERROR);
    const char* name = r.file.FileName;
    size_t written = 0;
    // Names are compared without regard to case, as Windows file names are. multiFile is cleared
    // when the source is enabled, so the first page of a batch writes a new file even if one of
    // that name exists.
    if (r.file.Format == TWFF_TIFFMULTI && !r.multiFile.empty() && _stricmp(r.multiFile.c_str(), name) == 0) {
        uint16_t cc = AppendTiffFile(name, *p, r.current, &written);
        if (cc != TWCC_SUCCESS) return Fail(c, cc);
    } else {
        std::vector<uint8_t> bytes;
        switch (r.file.Format) {
            case TWFF_JFIF: bytes = BuildJpeg(*p, r.current); break;
            case TWFF_PNG: bytes = BuildPng(*p, r.current); break;
            case TWFF_TIFF:
            case TWFF_TIFFMULTI: bytes = BuildTiff(*p, r.current); break;
            default: bytes = BmpFile(*p, r.current); break;
        }
        // Checked before the file is opened, because CREATE_ALWAYS would empty an existing file
        // even when there is nothing to write.
        if (bytes.empty()) return Fail(c, TWCC_BADVALUE);
        FileHandle file(name, GENERIC_WRITE, CREATE_ALWAYS);
        if (!file.ok() || !file.WriteAt(0, bytes.data(), static_cast<DWORD>(bytes.size())))
            return Fail(c, TWCC_FILEWRITEERROR);
        written = bytes.size();
        r.multiFile = r.file.Format == TWFF_TIFFMULTI ? name : "";
    }
    r.state = 7;
    ++r.delivered;
    OweDelay(-1, true, false, written);
    return TWRC_XFERDONE;
}

TW_UINT16 DoExtImageInfo(Call& c) {
    Runtime& r = R();
    if (c.msg != MSG_GET) return Fail(c, TWCC_BADPROTOCOL);
    TW_EXTIMAGEINFO* x = static_cast<TW_EXTIMAGEINFO*>(c.data);
    if (!x) return Fail(c, TWCC_BADVALUE);
    if (r.state != 7) return Fail(c, TWCC_SEQERROR);
    if (x->NumInfos > 4096) return Fail(c, TWCC_BADVALUE);
    for (TW_UINT32 i = 0; i < x->NumInfos; ++i) {
        TW_INFO& info = x->Info[i];
        const ExtInfoDef* found = nullptr;
        // The first fitting line wins, and page 0 fits every page, so a line for one page has to
        // stand before a general line for the same id. An item that is not found gets its own code
        // and does not fail the call.
        for (const ExtInfoDef& e : r.script.extInfo)
            if (e.id == info.InfoID && (e.page == 0 || e.page == r.current + 1)) {
                found = &e;
                break;
            }
        if (!found) {
            info.ItemType = 0;
            info.NumItems = 0;
            info.Item = 0;
            info.CondCode = TWRC_INFONOTSUPPORTED;
            continue;
        }
        info.ItemType = found->itemType;
        info.NumItems = found->numItems;
        info.CondCode = TWRC_SUCCESS;
        info.Item = 0;
        // Up to 4 bytes travel in the Item field itself. Longer data goes into a global block
        // whose handle takes the field's place, and the application frees it. When the block
        // cannot be made, just this item is marked as not available.
        if (found->items.size() <= 4) {
            memcpy(&info.Item, found->items.data(), found->items.size());
        } else {
            GlobalBlock block(found->items.size());
            if (!block.Fill(found->items.data(), found->items.size())) {
                info.CondCode = TWRC_DATANOTAVAILABLE;
                continue;
            }
            info.Item = static_cast<TW_UINT32>(reinterpret_cast<uintptr_t>(block.Release()));
        }
    }
    return TWRC_SUCCESS;
}

TW_UINT16 Dispatch(Call& c) {
    if (c.dg == DG_CONTROL) {
        switch (c.dat) {
            case DAT_IDENTITY: return DoIdentity(c);
            case DAT_CAPABILITY: return DoCapability(c);
            case DAT_USERINTERFACE: return DoUserInterface(c);
            case DAT_EVENT: return DoEvent(c);
            case DAT_PENDINGXFERS: return DoPending(c);
            case DAT_STATUS: return DoStatus(c);
            case DAT_SETUPMEMXFER: return DoSetupMem(c);
            case DAT_SETUPFILEXFER: return DoSetupFile(c);
        }
    } else if (c.dg == DG_IMAGE) {
        switch (c.dat) {
            case DAT_IMAGEINFO: return DoImageInfo(c);
            case DAT_IMAGELAYOUT: return DoLayout(c);
            case DAT_IMAGENATIVEXFER: return DoNative(c);
            case DAT_IMAGEMEMXFER: return DoMemXfer(c);
            case DAT_IMAGEFILEXFER: return DoFileXfer(c);
            case DAT_PALETTE8: return DoPalette(c);
            case DAT_EXTIMAGEINFO: return DoExtImageInfo(c);
        }
    }
    return Fail(c, TWCC_BADPROTOCOL);
}

// The item a capability set sends: a one-value's item, an enumeration's current
// item; -1 for other containers.
int64_t SetItem(const Call& c) {
    // -1 can stand for "no value" because real items come back as unsigned 32-bit numbers: an
    // INT16 of -1 gives 4294967295. Both the type's size and the place of the current item are
    // checked against the block, since the container comes straight from the application.
    const TW_CAPABILITY* cap = static_cast<const TW_CAPABILITY*>(c.data);
    if (!cap || c.dat != DAT_CAPABILITY || c.msg != MSG_SET) return -1;
    LockedView v(cap->hContainer);
    if (!v.data() || v.size() < 6) return -1;
    uint16_t type;
    memcpy(&type, v.data(), 2);
    unsigned sz = vtest::ItemSize(type);
    if (!sz || sz > 4) return -1;
    if (cap->ConType == TWON_ONEVALUE) return ItemAsU32(type, v.data() + 2);
    if (cap->ConType == TWON_ENUMERATION && v.size() >= 14) {
        uint32_t n, current;
        memcpy(&n, v.data() + 2, 4);
        memcpy(&current, v.data() + 6, 4);
        if (current < n && 14 + (current + 1) * static_cast<size_t>(sz) <= v.size())
            return ItemAsU32(type, v.data() + 14 + current * sz);
    }
    return -1;
}

// A scripted fault that matches this call, counting the call.
const FaultDef* MatchFault(const Call& c) {
    Runtime& r = R();
    const FaultDef* hit = nullptr;
    for (FaultDef& f : r.script.faults) {
        if (f.dg != c.dg || f.dat != c.dat || f.msg != c.msg) continue;
        if (f.cap >= 0) {
            const TW_CAPABILITY* cap = static_cast<const TW_CAPABILITY*>(c.data);
            if (!cap || cap->Cap != f.cap) continue;
        }
        if (f.page && !(r.state >= 6 && r.current + 1 == f.page)) continue;
        if (f.value >= 0 && SetItem(c) != f.value) continue;
        if (!f.config.any()) {
            const TW_IMAGEMEMXFER* mx = static_cast<const TW_IMAGEMEMXFER*>(c.data);
            int64_t buffer = c.dg == DG_IMAGE && c.dat == DAT_IMAGEMEMXFER && mx ? mx->Memory.Length : -1;
            if (!Matches(f.config, CurrentConfig(buffer))) continue;
        }
        // Just the calls that passed every filter above are counted, and each matching fault
        // counts, even when an earlier one has already been chosen. call = 2 fires on the second
        // match alone, from = 3 on the third and all later ones, and with neither it fires each
        // time. The first line that fires wins. The counts live in the script, so setting a script
        // starts them afresh.
        int n = ++f.seen;
        bool fire = f.call ? n == f.call : f.from ? n >= f.from : true;
        if (fire && !hit) hit = &f;
    }
    return hit;
}

// The payload bytes a trace keeps for a record.
void TraceRecord(VScanTraceEntry& e, const Call& c) {
    // Runs after the call, so the trace holds the record as it was answered and not as it came in.
    // Long data is cut to the entry's fixed arrays, and DataSize and ContainerSize tell how much
    // was kept.
    size_t size = RecordSize(c.dat);
    if (c.data && size) {
        e.DataSize = static_cast<uint32_t>(size < sizeof e.Data ? size : sizeof e.Data);
        memcpy(e.Data, c.data, e.DataSize);
    }
    if (!c.container.empty()) {
        e.ContainerSize =
            static_cast<uint32_t>(c.container.size() < sizeof e.Container ? c.container.size() : sizeof e.Container);
        memcpy(e.Container, c.container.data(), e.ContainerSize);
    }
}

// One triplet under the lock; *sleep: the scripted delay the caller owes after it.
TW_UINT16 Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data, DWORD* sleep) {
    Lock lock;
    Runtime& r = R();
    r.sleepNow = 0;
    Call c;
    c.dg = dg;
    c.dat = dat;
    c.msg = msg;
    c.data = data;
    VScanTraceEntry e;
    // Cleared as a whole, so fields and array bytes that this call does not fill read as zero in
    // the trace.
    memset(&e, 0, sizeof e);
    e.Seq = ++r.seq;
    e.OriginId = origin ? origin->Id : 0;
    e.DG = dg;
    e.DAT = dat;
    e.MSG = msg;
    e.StateBefore = static_cast<uint16_t>(r.state);
    if (dat == DAT_CAPABILITY && data) {
        const TW_CAPABILITY* cap = static_cast<const TW_CAPABILITY*>(data);
        e.Cap = cap->Cap;
        e.ConType = cap->ConType;
    }
    if (origin && dat == DAT_IDENTITY && msg == MSG_OPENDS) r.app = *origin;

    TW_UINT16 rc;
    // A fault replaces the call: nothing is dispatched, and apart from a cancelled transfer the
    // state does not move. DAT_STATUS cannot be matched by a fault line; its behaviour is chosen
    // by the fault before it, through statusMode.
    const FaultDef* f = dat == DAT_STATUS ? nullptr : MatchFault(c);
    if (f) {
        rc = f->rc;
        c.cc = f->cc;
        r.statusMode = f->status;
        if (dat == DAT_CAPABILITY && msg == MSG_SET && data) {
            const TW_CAPABILITY* cap = static_cast<const TW_CAPABILITY*>(data);
            LockedView v(cap->hContainer);
            if (v.data()) c.container.assign(v.data(), v.data() + (v.size() < 512 ? v.size() : 512));
        }
        // A cancelled transfer still leaves the page in transfer (state 7).
        bool xfer =
            dg == DG_IMAGE && (dat == DAT_IMAGENATIVEXFER || dat == DAT_IMAGEMEMXFER || dat == DAT_IMAGEFILEXFER);
        if (xfer && rc == TWRC_CANCEL && r.state == 6) r.state = 7;
    } else {
        try {
            rc = Dispatch(c);
        } catch (const std::bad_alloc&) {  // a page too large for this process
            rc = Fail(c, TWCC_LOWMEMORY);
        }
        // A call that went through normally cancels a status behaviour that was not used, so it
        // cannot reach a later, unrelated query.
        if (dat != DAT_STATUS) r.statusMode = 0;
    }
    // Successful calls clear the code, while a fault stores its own code whatever return code it
    // gives. DAT_STATUS leaves the code to DoStatus, which has to read it first.
    if (dat != DAT_STATUS) r.cc = rc == TWRC_FAILURE || f ? c.cc : TWCC_SUCCESS;
    e.ReturnCode = rc;
    e.ConditionCode = dat == DAT_STATUS ? c.cc : r.cc;
    e.StateAfter = static_cast<uint16_t>(r.state);
    TraceRecord(e, c);
    // Messages that were not the source's are not kept: a message loop would flood the trace.
    bool idle = dat == DAT_EVENT && msg == MSG_PROCESSEVENT && rc == TWRC_NOTDSEVENT;
    if (!idle && r.trace.size() < r.script.traceLimit) r.trace.push_back(e);
    *sleep = r.sleepNow;
    return rc;
}

bool SetScriptText(const std::string& text) {
    // Parsed into a local script first, so text with an error changes nothing but lastError. An
    // open session keeps its state and its negotiated capabilities. Emptying pages leaves it
    // without a current page until the source is enabled again.
    Script s;
    std::string err;
    if (!ParseScript(text, &s, &err)) {
        R().lastError = err;
        return false;
    }
    Runtime& r = R();
    r.script = s;
    r.pages.clear();
    r.lastError.clear();
    r.identityCursor = 0;
    r.identityWrapped = false;
    r.delivered = 0;
    r.delayDebt = 0;
    r.delaySlept = 0;
    return true;
}

// The script at load: VSCANNER_SCRIPT, else vscanner.txt beside the module, else built in.
void LoadInitialScript() {
    std::string text;
    char path[MAX_PATH];
    // The return value is 0 for an unset variable and the needed size for one that does not fit,
    // so both tests are required. A file that is missing or does not parse leads on to the next
    // choice, and a later success clears the error text of the earlier attempt.
    DWORD n = GetEnvironmentVariableA("VSCANNER_SCRIPT", path, MAX_PATH);
    if (n && n < MAX_PATH && ReadFileText(path, &text) && SetScriptText(text)) return;
    n = GetModuleFileNameA(g_module, path, MAX_PATH);
    if (n && n < MAX_PATH) {
        char* slash = strrchr(path, '\\');
        // The room needed behind the folder is the backslash, the 12 characters of the file name
        // and the terminator: 14 bytes.
        if (slash && static_cast<size_t>(slash - path) + 14 < MAX_PATH) {
            strcpy(slash + 1, "vscanner.txt");
            if (ReadFileText(path, &text) && SetScriptText(text)) return;
        }
    }
    SetScriptText(DefaultScript());
}

// Returns the full length without the terminator, even when the text was cut. A caller can pass a
// null buffer to learn the length and then call again with length + 1 bytes. A buffer with any
// room is always terminated.
int CopyOut(const std::string& s, char* buf, int size) {
    if (buf && size > 0) {
        size_t n = s.size() < static_cast<size_t>(size - 1) ? s.size() : static_cast<size_t>(size - 1);
        memcpy(buf, s.data(), n);
        buf[n] = 0;
    }
    return static_cast<int>(s.size());
}

}  // namespace
}  // namespace vscan

using namespace vscan;

extern "C" {

TW_UINT16 WINAPI DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    TW_UINT16 rc;
    DWORD sleep = 0;
    // No C++ exception may cross this C interface into the application. Entry has released the
    // lock by the time it returns, so the scripted delay holds up just the calling thread, while a
    // test can still read the state or the trace from another.
    try {
        rc = Entry(origin, dg, dat, msg, data, &sleep);
    } catch (...) {
        return TWRC_FAILURE;
    }
    if (sleep) Sleep(sleep);
    return rc;
}

int WINAPI VScanSetScript(const char* text) {
    try {
        Lock lock;
        return text && SetScriptText(text) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int WINAPI VScanLoadScriptFile(const char* path) {
    try {
        Lock lock;
        std::string text;
        if (!path || !ReadFileText(path, &text)) {
            R().lastError = "cannot read script file";
            return 0;
        }
        return SetScriptText(text) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int WINAPI VScanGetLastError(char* buffer, int size) {
    Lock lock;
    return CopyOut(R().lastError, buffer, size);
}

int WINAPI VScanGetState(void) {
    Lock lock;
    return R().state;
}

int WINAPI VScanTraceCount(void) {
    Lock lock;
    return static_cast<int>(R().trace.size());
}

int WINAPI VScanTraceGet(int index, VScanTraceEntry* entry) {
    Lock lock;
    if (!entry || index < 0 || static_cast<size_t>(index) >= R().trace.size()) return 0;
    *entry = R().trace[static_cast<size_t>(index)];
    return 1;
}

void WINAPI VScanTraceClear(void) {
    Lock lock;
    // clear() would keep the vector's capacity; swapping with an empty vector gives the memory
    // back.
    std::vector<VScanTraceEntry>().swap(R().trace);  // its memory too, for long runs
}

int WINAPI VScanTraceText(char* buffer, int size) {
    try {
        Lock lock;
        std::string s;
        for (const VScanTraceEntry& e : R().trace) s += EntryText(e) + "\n";
        return CopyOut(s, buffer, size);
    } catch (...) {
        return 0;
    }
}

HWND WINAPI VScanGetWindow(void) {
    Lock lock;
    return R().window;
}

int WINAPI VScanPress(int button) {
    HWND w;
    {
        // The lock covers just the reading of the handle. The click is posted, so this also works
        // from another thread, and a result of 1 means that the click is queued, not that the
        // source has acted on it.
        Lock lock;
        w = R().window;
    }
    HWND b = w ? GetDlgItem(w, button) : nullptr;
    return b && PostMessageA(b, BM_CLICK, 0, 0) ? 1 : 0;
}

uint32_t WINAPI VScanPixel(int page, int x, int y) {
    Lock lock;
    // Once a batch was enabled its pages are used as negotiated, else the pages as scripted.
    // Setting a new script empties the batch list and so brings back the scripted pages. page
    // counts from 0, and a page outside the list answers 0.
    const std::vector<PageSpec>& pages = R().pages.empty() ? R().script.pages : R().pages;
    if (page < 0 || static_cast<size_t>(page) >= pages.size()) return 0;
    return PixelValue(pages[static_cast<size_t>(page)], page, x, y);
}

// Back to state 3 without the manager, for tests that lost their session.
void WINAPI VScanReset(void) {
    Lock lock;
    // DestroyWindow works just on the thread that created the window, so call this from the thread
    // that enabled the source. The raised cookie makes events still in the queue stale. The script
    // and the trace are kept, and strip progress is cleared by the next enable.
    CloseWindow();
    ++R().eventCookie;
    R().state = 3;
}

int WINAPI VScanPagesDelivered(void) {
    Lock lock;
    return R().delivered;
}

int WINAPI VScanDelayTotal(void) {
    Lock lock;
    return static_cast<int>(R().delaySlept + 0.5);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Must be set before LoadInitialScript, which looks for the script file beside this
        // module.
        g_module = instance;
        DisableThreadLibraryCalls(instance);
        // Stay loaded for the life of the process, so scripts and the trace
        // survive the manager's unloading between sessions.
        HMODULE self;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCSTR>(&DllMain), &self);
        try {
            Lock lock;
            char v[8];
            DWORD n = GetEnvironmentVariableA("VSCANNER_NODELAY", v, sizeof v);
            // The value has to be exactly "1": for "10" the length is 2, and the delays stay on.
            R().noDelays = n == 1 && v[0] == '1';
            LoadInitialScript();
        } catch (...) {}
    }
    return TRUE;
}

}  // extern "C"
