// VORNAcquiro: the scanning object. Holds the host's settings and one engine
// session, forwards its methods to the engine and raises the page events.
#include "acquiro_private.h"

#include <string.h>

namespace vorn {

namespace {

// Exposes a TWAIN scanning engine as a COM automation object that scripts can drive. Methods
// convert the host's arguments, call the engine on the one open session and pass the resulting
// status through Raise, which applies the host's error setting. While the engine loops over pages,
// capabilities or configurations, it calls static callbacks that recover the object from a 32-bit
// user value and fire the matching event. Such loops hold a reference on the object and raise a
// shared depth count, so handlers cannot start a second loop or close the session under the first.
// Configuration lists are handed out as views that share a liveness token with the list.
const ErrorIdentity kWho = {&CLSID_VORNAcquiro, &IID_IVORNAcquiro};

// The 24-byte block a page reaches the host in, as AcquirePageEvent's long.
struct BitmapHandoverBlock {
    // Four characters without a terminating NUL, so compare exactly four bytes and do not treat
    // the field as a C string.
    char tag[4];           //  0  "vorn"
    uint32_t size;         //  4  24
    // The 24-byte layout depends on this pointer taking 4 bytes: 4 + 4 + 4 + 3 * 4 = 24. With
    // 8-byte pointers the asserts below stop the build, which also protects the many casts here
    // that carry pointers in 32-bit values.
    BitmapRecord* bitmap;  //  8  the page, valid during the event only
    uint32_t reserved1;    // 12  0
    uint32_t reserved2;    // 16  0
    uint32_t fixedWord;    // 20  7
};
static_assert(sizeof(BitmapHandoverBlock) == 24, "the hand-over block is 24 bytes");
static_assert(offsetof(BitmapHandoverBlock, size) == 4, "");
static_assert(offsetof(BitmapHandoverBlock, bitmap) == 8, "");
static_assert(offsetof(BitmapHandoverBlock, fixedWord) == 20, "");

class Acquiro;

// User data of the engine's callbacks during one method call.
struct MethodCallbackContext {
    Acquiro* object;
    // Null outside SaveTemplate. SaveThroughV1 and SaveTemplateCapToHolder write a capability only
    // when this is set and write is nonzero, so Acquire and ShowTemplateDlg pass a context that
    // never writes.
    TemplateFile* templateFile;
    uint32_t write;
};

// User data of the source walk (780 bytes).
struct SourceEnumRecord {
    uint32_t mode;  // 0 find the wanted index, 1 count only
    // Counts callback calls, including the one that matches. In counting mode its final value is
    // the number of sources; in finding mode it is compared with wanted before being raised, which
    // makes wanted zero-based.
    uint32_t counter;
    uint32_t wanted;
    char productName[256];
    char productFamily[256];
    char manufacturer[256];
};
// Three 4-byte numbers and three 256-byte texts: 12 + 768 = 780.
static_assert(sizeof(SourceEnumRecord) == 780, "");

// Serves both uses of ForEachSource. With wanted = 2 the first two calls answer 1 and only raise
// counter; the third finds counter at 2, copies the three names and answers 2. In mode 1 nothing
// is copied and each call answers 1.
int32_t VORN_API SourceEnumCallback(TwainSession*, SourceInfo* info, uint32_t user) {
    auto* rec = reinterpret_cast<SourceEnumRecord*>(static_cast<uintptr_t>(user));
    if (!rec) return VS_OK;
    int32_t answer = 1;
    if (rec->mode == 0 && rec->counter == rec->wanted && info) {
        CopyText(rec->productName, sizeof rec->productName, info->ProductName);
        CopyText(rec->productFamily, sizeof rec->productFamily, info->ProductFamily);
        CopyText(rec->manufacturer, sizeof rec->manufacturer, info->Manufacturer);
        answer = 2;
    }
    ++rec->counter;
    return answer;
}

// Keeps C++ exceptions, such as bad_alloc from a vector, from crossing the COM boundary into the
// host. Whatever is thrown comes back as E_OUTOFMEMORY, so work that can throw belongs inside the
// functor.
template <class F>
HRESULT Guard(F f) {
    try {
        return f();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Automation's true is -1, not 1. A field holding 1, such as the initial enableErrors_, therefore
// reads back as -1, which scripts need for a comparison with True or a bitwise Not to work.
VARIANT_BOOL Bool(int32_t v) { return v ? VARIANT_TRUE : VARIANT_FALSE; }

// Marks the object as inside an engine loop that calls the host back, and keeps
// it alive for the loop: a handler may drop the host's last reference.
struct EngineLoop {
    // The depth is held by reference because it is the object's own loopDepth_. The reference on
    // the object is taken first, so the counter stays valid for as long as this guard uses it.
    EngineLoop(IUnknown* self, int32_t& depth) : self_(self), depth_(depth) {
        self_->AddRef();
        ++depth_;
    }
    ~EngineLoop() {
        --depth_;
        self_->Release();  // may destroy the object: nothing of it is touched after
    }
    EngineLoop(const EngineLoop&) = delete;
    EngineLoop& operator=(const EngineLoop&) = delete;
    IUnknown* self_;
    int32_t& depth_;
};

// Methods that run an engine loop share one shape: refuse if loopDepth_ is nonzero, create an
// EngineLoop, then do the throwing work inside Guard. The EngineLoop stands outside the functor,
// so it still covers the final Raise and is undone last, when no member is needed any more. Keep
// that order in any new method whose engine call can fire an event.
class Acquiro : public comlib::ObjectRoot,
                public comlib::DispatchImpl<IVORNAcquiro>,
                public ISupportErrorInfo,
                public IConnectionPointContainer,
                public comlib::ProvideClassInfo2Impl {
public:
    Acquiro()
        : ProvideClassInfo2Impl(CLSID_VORNAcquiro, &DIID__VORNAcquiroEvents), events_(this, DIID__VORNAcquiroEvents) {}

    COMLIB_IUNKNOWN

    HRESULT FinalConstruct() override {
        // The hand-over block is allocated once and reused for each page, so a lack of memory
        // shows when the object is created and not in the middle of a scan.
        handover_ = GlobalBlock::Allocate(sizeof(BitmapHandoverBlock));
        if (!handover_) return E_OUTOFMEMORY;
        return S_OK;
    }
    // Dropping the last reference ends an open session: scripts often just let go.
    void FinalRelease() override {
        // Comes first because closing the session also retires the user, result and scan tokens.
        // The alive_ token covers only best_, which is a member and so stays readable after
        // EndSession until the object itself goes.
        EndSessionNow();
        *alive_ = false;  // views on the best configuration outlive the object
        events_.Clear();
    }

    // Each answer is cast to one exact base before it becomes void*. With several bases the
    // interface pointers differ in address, so returning plain this would give the caller the
    // wrong vtable. IDispatch is answered with the dual interface, which derives from it.
    void* FindInterface(REFIID iid) override {
        if (IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IVORNAcquiro))
            return static_cast<IVORNAcquiro*>(this);
        if (IsEqualIID(iid, IID_ISupportErrorInfo)) return static_cast<ISupportErrorInfo*>(this);
        if (IsEqualIID(iid, IID_IConnectionPointContainer)) return static_cast<IConnectionPointContainer*>(this);
        if (IsEqualIID(iid, IID_IProvideClassInfo) || IsEqualIID(iid, IID_IProvideClassInfo2))
            return static_cast<IProvideClassInfo2*>(this);
        return nullptr;
    }

    // ISupportErrorInfo
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID iid) override {
        // Matches the interface named in kWho, under which Raise reports errors.
        return IsEqualIID(iid, IID_IVORNAcquiro) ? S_OK : S_FALSE;
    }

    // IConnectionPointContainer
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** e) override { return comlib::EnumOnePoint(&events_, e); }
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        if (!point) return E_POINTER;
        *point = nullptr;
        if (!IsEqualIID(iid, DIID__VORNAcquiroEvents)) return CONNECT_E_NOCONNECTION;
        *point = &events_;
        // A COM out pointer belongs to the caller, who will release it, so the reference is added
        // before returning.
        events_.AddRef();
        return S_OK;
    }

    // -- flags and identity ------------------------------------------------
    STDMETHODIMP get_EnableMethodErrors(VARIANT_BOOL* v) override { return GetFlag(enableErrors_, v); }
    STDMETHODIMP put_EnableMethodErrors(VARIANT_BOOL v) override {
        enableErrors_ = v;
        return S_OK;
    }
    STDMETHODIMP get_EnableTwainEvent(VARIANT_BOOL* v) override { return GetFlag(enableTwainEvent_, v); }
    STDMETHODIMP put_EnableTwainEvent(VARIANT_BOOL v) override {
        enableTwainEvent_ = v;
        return S_OK;
    }
    // The four identity texts are only stored here. InitSession copies them into the engine's
    // record, so a change made while a session is open takes effect at the next InitSession.
    STDMETHODIMP put_ManName(BSTR v) override { return PutText(manName_, v); }
    STDMETHODIMP put_ProdFamily(BSTR v) override { return PutText(prodFamily_, v); }
    STDMETHODIMP put_Version(BSTR v) override { return PutText(version_, v); }
    STDMETHODIMP put_AppName(BSTR v) override { return PutText(appName_, v); }

    // -- sources -----------------------------------------------------------
    STDMETHODIMP get_SourceCount(long* v) override {
        if (!v) return E_POINTER;
        *v = 0;  // defined also when a failure is dropped (EnableMethodErrors cleared)
        SourceEnumRecord rec{};
        // Mode 1 makes the callback count without copying names. A walk result below 1 is treated
        // as a failure and its partial count is not handed out.
        rec.mode = 1;
        int32_t r = ForEachSource(session_, SourceEnumCallback, SOURCE_INFO_SIZE, 0,
                                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&rec)));
        if (r < 1) return Raise(r);
        *v = static_cast<long>(rec.counter);
        return S_OK;
    }
    STDMETHODIMP get_SourceName(long i, BSTR* v) override {
        return SourceText(0, i, &SourceEnumRecord::productName, v);
    }
    STDMETHODIMP get_FamilyName(long i, BSTR* v) override {
        return SourceText(0, i, &SourceEnumRecord::productFamily, v);
    }
    STDMETHODIMP get_ManufacturerName(long i, BSTR* v) override {
        return SourceText(0, i, &SourceEnumRecord::manufacturer, v);
    }
    STDMETHODIMP get_SelectedSourceName(BSTR* v) override {
        // Walk mode 1 asks for the selected source instead of the full list, and index 0 takes the
        // first record that walk delivers.
        return SourceText(1, 0, &SourceEnumRecord::productName, v);
    }
    STDMETHODIMP get_SelectedFamilyName(BSTR* v) override {
        return SourceText(1, 0, &SourceEnumRecord::productFamily, v);
    }
    STDMETHODIMP get_SelectedManufacturerName(BSTR* v) override {
        return SourceText(1, 0, &SourceEnumRecord::manufacturer, v);
    }

    // -- capability list -----------------------------------------------------
    STDMETHODIMP get_CapsCount(long* v) override { return SupportedCap(V_VTWAIN_CAPABILITY_GETCURRENT, -1, v); }
    STDMETHODIMP get_Capability(long i, long* v) override {
        if (!v) return E_POINTER;
        *v = 0;
        // Negative indexes must stop here: SupportedCap takes -1 as the request for the count, so
        // get_Capability(-1) would otherwise answer with the number of capabilities as if it were
        // an identifier.
        if (i < 0) return Raise(VS_INVALID_PARAM);
        return SupportedCap(V_VTWAIN_CAPABILITY_GETVALUES, static_cast<int32_t>(i), v);
    }

    // -- session -----------------------------------------------------------
    STDMETHODIMP InitSession(long hWnd, short* ret) override {
        if (hWnd == 0) return Raise(VS_INVALID_PARAM, ret);
        // The engine loop on the stack still uses the open session.
        if (session_ && loopDepth_) return Raise(VS_TWAIN_INVALID_STATE, ret);
        // A session still open is ended first: its handle would be lost otherwise.
        if (session_) EndSessionNow();
        // Zeroed first, so fields not set below reach the engine as 0. StructSize tells the engine
        // which layout it is given.
        ApplicationInfo info{};
        info.StructSize = APPLICATION_INFO_SIZE;
        info.Window = reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(hWnd)));
        CopyText(info.Manufacturer, sizeof info.Manufacturer, manName_);
        CopyText(info.ProductFamily, sizeof info.ProductFamily, prodFamily_);
        CopyText(info.VersionInfo, sizeof info.VersionInfo, version_);
        CopyText(info.AppName, sizeof info.AppName, appName_);
        return Raise(OpenSession(&session_, &info), ret);
    }
    STDMETHODIMP EndSession(short* ret) override {
        // From an event handler: the engine loop on the stack still uses the session.
        if (loopDepth_) return Raise(VS_TWAIN_INVALID_STATE, ret);
        return Raise(EndSessionNow(), ret);
    }
    STDMETHODIMP SelectSource(short* ret) override {
        // A choice closes the source and the manager that the engine loop on the stack uses.
        if (loopDepth_) return Raise(VS_TWAIN_INVALID_STATE, ret);
        // Negotiation is closed before the source may change. If no new source was chosen, it is
        // opened again on the session; the status reported to the host stays that of ChooseSource,
        // not of the reopening.
        EndCapNegotiation(session_);
        int32_t r = ChooseSource(session_, nullptr);
        if (r != VS_OK) BeginCapNegotiation(session_);
        return Raise(r, ret);
    }
    STDMETHODIMP put_AcquireSourceName(BSTR name) override {
        if (!name) return Raise(VS_INVALID_PARAM);
        if (loopDepth_) return Raise(VS_TWAIN_INVALID_STATE);  // as SelectSource
        return Guard([&] {
            // A name the code page would change (a look-alike letter, an embedded
            // NUL) must not select the source whose name it became.
            std::vector<char> ansi;
            if (!comlib::BstrToAnsiFileName(name, &ansi)) return Raise(VS_INVALID_PARAM);
            auto* choice =
                static_cast<SourceChoice*>(AllocGlobalBlock(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(SourceChoice)));
            if (!choice) return Raise(VS_NO_MEMORY);
            choice->StructSize = SOURCE_CHOICE_SIZE;
            // The record borrows the vector's buffer, so ansi must stay alive and unchanged until
            // ChooseSource has returned.
            choice->ProductName = ansi.data();
            EndCapNegotiation(session_);
            int32_t r = ChooseSource(session_, choice);
            // Memory from AllocGlobalBlock goes back through FreeGlobalBlock, which takes the
            // address of a void pointer; hence the extra variable. The block is freed before
            // Raise, whatever ChooseSource answered.
            void* block = choice;
            FreeGlobalBlock(&block);
            return Raise(r);
        });
    }
    STDMETHODIMP IsAvailable(long hWnd, VARIANT_BOOL* ret) override {
        if (!ret) return E_POINTER;
        if (hWnd == 0) {
            *ret = VARIANT_FALSE;
            return Raise(VS_FAIL);
        }
        *ret = IsDsmAvailable(reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(hWnd)))) > 0
                   ? VARIANT_TRUE
                   : VARIANT_FALSE;
        return S_OK;
    }

    // -- settings block ------------------------------------------------------
    STDMETHODIMP get_FileTransferName(BSTR* v) override {
        if (!v) return E_POINTER;
        *v = nullptr;
        ScanSettings s;
        // The name comes from the engine on each read, not from fileTransferName_, which is just
        // refreshed with what the engine reported.
        int32_t r = ReadSettings(s);
        if (r != VS_OK) return Raise(r);
        CopyText(fileTransferName_, sizeof fileTransferName_, s.FileName);
        *v = Bstr::FromAnsi(fileTransferName_).release();
        return S_OK;
    }
    STDMETHODIMP put_FileTransferName(BSTR v) override {
        return Guard([&] {
            ScanSettings s;
            // The engine takes the settings as one block, so the current block is read first and
            // only the name is replaced. Applying a block that had not been read would reset the
            // other settings to zero.
            int32_t r = ReadSettings(s);
            if (r != VS_OK) return Raise(r);
            std::vector<char> ansi;
            if (!comlib::BstrToAnsiFileName(v, &ansi)) return Raise(VS_INVALID_PARAM);
            // Clears the whole field, so a shorter new name leaves no tail of the old one behind
            // its terminator.
            memset(s.FileName, 0, sizeof s.FileName);
            CopyText(s.FileName, sizeof s.FileName, ansi.data());
            r = ApplyScanSettings(session_, &s, V_VTWAIN_PROPERTIES_SET, nullptr, 0);
            if (r != VS_OK) return Raise(r);
            // The cached name follows only after the engine accepted the block; a refused name
            // leaves the cache as it was.
            CopyText(fileTransferName_, sizeof fileTransferName_, s.FileName);
            return S_OK;
        });
    }
    STDMETHODIMP get_MemBufSize(long* v) override {
        if (!v) return E_POINTER;
        *v = 0;  // defined also when a failure is dropped
        ScanSettings s;
        int32_t r = ReadSettings(s);
        if (r != VS_OK) return Raise(r);
        memBufSize_ = static_cast<int32_t>(s.MemBufSize);
        *v = memBufSize_;
        return S_OK;
    }
    STDMETHODIMP put_MemBufSize(long v) override {
        ScanSettings s;
        // Read, change one field, write back, as in put_FileTransferName, so the other settings
        // keep their current values.
        int32_t r = ReadSettings(s);
        if (r != VS_OK) return Raise(r);
        s.MemBufSize = static_cast<uint32_t>(v);
        memBufSize_ = v;
        return Raise(ApplyScanSettings(session_, &s, V_VTWAIN_PROPERTIES_SET, nullptr, 0));
    }

    // -- acquisition -----------------------------------------------------------
    STDMETHODIMP Acquire(long flags, short* ret) override {
        // Lives on this stack frame and is passed as the callback's user value. That holds because
        // AcquirePages makes its callbacks before it returns; the pointer must not be kept beyond
        // the call.
        MethodCallbackContext context{this, nullptr, 0};
        if (loopDepth_) return Raise(VS_TWAIN_INVALID_STATE, ret);  // from a handler: one loop at a time
        EngineLoop loop(static_cast<IVORNAcquiro*>(this), loopDepth_);
        // Negotiation is opened and closed again before the pages are fetched. Both answers are
        // ignored; the host gets the status of AcquirePages.
        BeginCapNegotiation(session_);
        EndCapNegotiation(session_);
        int32_t r =
            AcquirePages(session_, nullptr, sizeof(BitmapRecord), AcquirePageCallback, static_cast<uint32_t>(flags),
                         nullptr, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&context)));
        return Raise(r, ret);
    }
    STDMETHODIMP get_StopFeedPages(VARIANT_BOOL* v) override { return GetFlag(stopFeedPages_, v); }
    STDMETHODIMP put_StopFeedPages(VARIANT_BOOL v) override {
        // AcquirePageCallback reads this after each page event, so a handler can set it to end the
        // feed after the current page. Acquire does not clear it: it stays in force for later
        // scans until the host resets it.
        stopFeedPages_ = v;
        return S_OK;
    }
    STDMETHODIMP GetExtImageInfo(IDispatch* info, short* ret) override {
        ComPtr<ItwExtImageInfo> ext;
        if (!info || FAILED(info->QueryInterface(IID_ItwExtImageInfo, reinterpret_cast<void**>(ext.GetAddressOf()))))
            return Raise(VS_INVALID_PARAM, ret);
        // Starts at 0 so that a getter that fails without writing leaves a null block, not a stray
        // address.
        long handle = 0;
        ext->get_ExtImageInfoHandle(&handle);
        auto* block = reinterpret_cast<TW_EXTIMAGEINFO*>(static_cast<uintptr_t>(static_cast<uint32_t>(handle)));
        return Raise(QueryExtImageInfo(session_, block), ret);
    }
    STDMETHODIMP get_EnableAcquireMultiEvent(VARIANT_BOOL* v) override { return GetFlag(enableAcquireMultiEvent_, v); }
    STDMETHODIMP put_EnableAcquireMultiEvent(VARIANT_BOOL v) override {
        enableAcquireMultiEvent_ = v;
        return S_OK;
    }
    STDMETHODIMP AcquireMulti(BSTR baseName, long flags, VARIANT_BOOL multi, short* ret) override {
        // A null BSTR and an empty one are kept apart here: null goes on and reaches the engine as
        // a null name, while an empty string is refused.
        if (baseName && SysStringLen(baseName) == 0) return Raise(VS_INVALID_PARAM, ret);
        if (loopDepth_) return Raise(VS_TWAIN_INVALID_STATE, ret);  // from a handler: one loop at a time
        EngineLoop loop(static_cast<IVORNAcquiro*>(this), loopDepth_);
        return Guard([&] {
            std::vector<char> ansi;
            if (!comlib::BstrToAnsiFileName(baseName, &ansi)) return Raise(VS_INVALID_PARAM, ret);
            // Read once, so the callback and its user value always agree. A handler that switches
            // the event off during the scan changes the next call, not this one.
            const bool events = enableAcquireMultiEvent_ != 0;
            int32_t r = FastAcquireToFiles(session_, baseName ? ansi.data() : nullptr, static_cast<uint32_t>(flags),
                                           static_cast<uint32_t>(fastTransferMode_), fastFormat_, fastBitsPerPixel_,
                                           multi ? 1 : 0, fastBufferSize_, fastUsePreferred_ ? 1 : 0,
                                           events ? AcquireMultiPageCallback : nullptr,
                                           events ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)) : 0);
            return Raise(r, ret);
        });
    }

    // -- fast-transfer settings ------------------------------------------------
    STDMETHODIMP get_FastTransferMode(long* v) override { return GetLong(fastTransferMode_, v); }
    STDMETHODIMP put_FastTransferMode(long v) override {
        // The fast settings are stored without a range check and handed to FastAcquireToFiles at
        // the next AcquireMulti; the engine judges them, and its status is what the host sees.
        fastTransferMode_ = v;
        return S_OK;
    }
    STDMETHODIMP get_FastFormat(long* v) override { return GetLong(fastFormat_, v); }
    STDMETHODIMP put_FastFormat(long v) override {
        fastFormat_ = v;
        return S_OK;
    }
    STDMETHODIMP get_FastBitsPerPixel(long* v) override { return GetLong(fastBitsPerPixel_, v); }
    STDMETHODIMP put_FastBitsPerPixel(long v) override {
        fastBitsPerPixel_ = v;
        return S_OK;
    }
    STDMETHODIMP get_FastBufferSize(long* v) override { return GetLong(fastBufferSize_, v); }
    STDMETHODIMP put_FastBufferSize(long v) override {
        fastBufferSize_ = v;
        return S_OK;
    }
    STDMETHODIMP get_FastUsePreferredBufferSize(VARIANT_BOOL* v) override { return GetFlag(fastUsePreferred_, v); }
    STDMETHODIMP put_FastUsePreferredBufferSize(VARIANT_BOOL v) override {
        fastUsePreferred_ = v;
        return S_OK;
    }
    STDMETHODIMP get_EnableFastConfigEvent(VARIANT_BOOL* v) override { return GetFlag(enableFastConfigEvent_, v); }
    STDMETHODIMP put_EnableFastConfigEvent(VARIANT_BOOL v) override {
        enableFastConfigEvent_ = v;
        return S_OK;
    }
    STDMETHODIMP get_StopFindFastConfig(VARIANT_BOOL* v) override { return GetFlag(stopFindFastConfig_, v); }
    STDMETHODIMP put_StopFindFastConfig(VARIANT_BOOL v) override {
        stopFindFastConfig_ = v;
        return S_OK;
    }
    STDMETHODIMP get_EnableLoadTemplateEvent(VARIANT_BOOL* v) override { return GetFlag(enableLoadTemplateEvent_, v); }
    STDMETHODIMP put_EnableLoadTemplateEvent(VARIANT_BOOL v) override {
        enableLoadTemplateEvent_ = v;
        return S_OK;
    }
    STDMETHODIMP get_EnableSaveTemplateEvent(VARIANT_BOOL* v) override { return GetFlag(enableSaveTemplateEvent_, v); }
    STDMETHODIMP put_EnableSaveTemplateEvent(VARIANT_BOOL v) override {
        enableSaveTemplateEvent_ = v;
        return S_OK;
    }
    STDMETHODIMP get_UserFastConfigsCount(short* v) override { return GetShort(userConfigCount_, v); }
    STDMETHODIMP get_FastConfigsResultCount(short* v) override { return GetShort(resultCount_, v); }
    STDMETHODIMP get_ScanConfigCount(short* v) override { return GetShort(scanConfigCount_, v); }

    // -- capability transfer through a first-generation object --------------------
    STDMETHODIMP SetCapability(IUnknown* object, long flags, short* ret) override {
        if (!object) return Raise(VS_INVALID_PARAM, ret);
        int32_t r = BeginCapNegotiation(session_);
        if (r != VS_OK) return Raise(r, ret);
        ComPtr<ICapability> cap;
        if (FAILED(object->QueryInterface(IID_ICapability, reinterpret_cast<void**>(cap.GetAddressOf()))))
            return Raise(VS_FAIL, ret);
        TW_CAPABILITY record{};
        r = CapObjectToTwCap(cap.Get(), &record);
        if (r != VS_OK) {
            FreeCapContainer(&record);
            return Raise(r, ret);
        }
        // Remembered because SetCap may overwrite record.hContainer. If it changes from handle A
        // to handle B, A is freed by the line after the call and B by FreeCapContainer; if it
        // stays A, only FreeCapContainer frees it. Either way each handle is freed once.
        HANDLE built = record.hContainer;
        r = SetCap(session_, &record, static_cast<uint32_t>(flags));
        // A reset answers in a container of the source's own, over our handle.
        if (built && record.hContainer != built) GlobalFree(built);
        FreeCapContainer(&record);
        return Raise(r, ret);
    }
    STDMETHODIMP GetCapability(IUnknown* object, long flags, short* ret) override {
        if (!object) return Raise(VS_INVALID_PARAM, ret);
        int32_t r = BeginCapNegotiation(session_);
        if (r != VS_OK) return Raise(r, ret);
        ComPtr<ICapability> cap;
        if (FAILED(object->QueryInterface(IID_ICapability, reinterpret_cast<void**>(cap.GetAddressOf()))))
            return Raise(VS_FAIL, ret);
        short id = 0;
        cap->get_Capability(&id);
        // Only the identifier is taken from the object. The container type is left open with
        // TWON_DONTCARE16, so the source picks the shape of its answer.
        TW_CAPABILITY record{static_cast<TW_UINT16>(id), TWON_DONTCARE16, nullptr};
        r = GetCap(session_, &record, static_cast<uint32_t>(flags));
        if (r != VS_OK) {
            FreeCapContainer(&record);
            return Raise(r, ret);
        }
        // Success without a container is passed on as success, and the host's object is left as it
        // was.
        if (!record.hContainer) return Raise(VS_OK, ret);
        // TWAIN numbers its container types from TWON_ARRAY, 3, to TWON_RANGE, 6. A source that
        // left the type at TWON_DONTCARE16, 65535, falls outside and is refused before its
        // container is interpreted.
        if (record.ConType < TWON_ARRAY || record.ConType > TWON_RANGE) {
            FreeCapContainer(&record);
            return Raise(VS_FAIL, ret);
        }
        return Raise(TwCapToCapObject(object, &record), ret);
    }
    STDMETHODIMP QueryCapability(IUnknown* object, short* ret) override {
        return GetCapability(object, V_VTWAIN_CAPABILITY_GETVALUES, ret);
    }

    // -- capability transfer through a holder -------------------------------------
    STDMETHODIMP SetCapability2(IVORNTwainCapability* holder, long flags, short* ret) override {
        if (!holder) return Raise(VS_INVALID_PARAM, ret);
        int32_t r = BeginCapNegotiation(session_);
        if (r != VS_OK) return Raise(r, ret);
        long address = 0;
        holder->get_TwCap(&address);
        auto* record = reinterpret_cast<TW_CAPABILITY*>(static_cast<uintptr_t>(static_cast<uint32_t>(address)));
        if (!record) return Raise(VS_NO_MEMORY, ret);
        // SetCap works directly on the holder's record. The copy allows the record to be put back,
        // so that the holder still owns the container it had before: if a reset turns handle A
        // into B, B is freed and A restored.
        const TW_CAPABILITY kept = *record;
        r = SetCap(session_, record, static_cast<uint32_t>(flags));
        // A reset answers in a container of the source's own: the holder keeps its record.
        if (record->hContainer != kept.hContainer) FreeCapContainer(record);
        *record = kept;
        return Raise(r, ret);
    }
    STDMETHODIMP GetCapability2(IVORNTwainCapability* holder, long flags, short* ret) override {
        if (!holder) return Raise(VS_INVALID_PARAM, ret);
        int32_t r = BeginCapNegotiation(session_);
        if (r != VS_OK) return Raise(r, ret);
        long address = 0;
        holder->get_TwCap(&address);
        auto* record = reinterpret_cast<TW_CAPABILITY*>(static_cast<uintptr_t>(static_cast<uint32_t>(address)));
        if (!record) return Raise(VS_NO_MEMORY, ret);
        // The query goes into a scratch record, so the holder's own value is untouched if the
        // source fails or has no answer. Only the capability identifier is taken from the holder.
        scratchCap_ = TW_CAPABILITY{record->Cap, TWON_DONTCARE16, nullptr};
        r = GetCap(session_, &scratchCap_, static_cast<uint32_t>(flags));
        if (r == VS_OK && scratchCap_.hContainer) {
            // A holder refuses a container it cannot use (one of 0 bytes): that is no answer, and ours to free.
            if (FAILED(holder->put_TwCap(static_cast<long>(reinterpret_cast<uintptr_t>(&scratchCap_))))) {
                FreeCapContainer(&scratchCap_);
                r = VS_FAIL;
            }
            // Runs after both outcomes of put_TwCap. The container has either been taken by the
            // holder or been freed, so the scratch record must not keep a handle to it.
            scratchCap_.hContainer = nullptr;  // the holder's now
        }
        return Raise(r, ret);
    }
    STDMETHODIMP QueryCapability2(IVORNTwainCapability* holder, short* ret) override {
        return GetCapability2(holder, V_VTWAIN_CAPABILITY_GETVALUES, ret);
    }

    // -- configuration search ------------------------------------------------------
    STDMETHODIMP put_UserFastConfigsCount(short n) override {
        // The old list goes even when the same count is set again, and views on it are retired. A
        // count below 1 just leaves the list empty. If the allocation fails, userConfigCount_
        // stays 0 and S_OK is still returned, so reading the count back shows whether the list
        // exists.
        FreeUserConfigs();
        if (n >= 1) {
            userConfigs_ = static_cast<FastConfigRecord*>(
                AllocGlobalBlock(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<uint32_t>(n) * sizeof(FastConfigRecord)));
            if (userConfigs_) userConfigCount_ = n;
        }
        return S_OK;
    }
    STDMETHODIMP get_UserFastConfigs(short i, IVXFastConfig** v) override {
        // This is the one list opened for writing: the host fills these zeroed records before
        // FindFastConfig. The engine's results, the scan list and best_ are shown read-only.
        return ListView(userConfigs_, userConfigCount_, i, false, userAlive_, v);
    }
    STDMETHODIMP get_FastConfigsResult(short i, IVXFastConfig** v) override {
        return ListView(results_, resultCount_, i, true, resultAlive_, v);
    }
    STDMETHODIMP get_ScanConfig(short i, IVXFastConfig** v) override {
        return ListView(scanConfigs_, scanConfigCount_, i, true, scanAlive_, v);
    }
    // best_ is treated as a list of one record at index 0. Its token is alive_, which
    // EndSessionNow does not retire, because the record is a member and not session memory.
    STDMETHODIMP get_BestFastConfig(IVXFastConfig** v) override { return ListView(&best_, 1, 0, true, alive_, v); }
    STDMETHODIMP GetScanConfigs(short bpp, short mode, short iterations, short* ret) override {
        // The previous list is released before the engine writes a new pointer into scanConfigs_;
        // otherwise the old list could no longer be freed. It also means that a failed call leaves
        // the list empty.
        FreeScanConfigs();
        int32_t r = BeginCapNegotiation(session_);
        if (r != VS_OK) return Raise(r, ret);
        uint32_t count = 0;
        r = ListScanConfigs(session_, bpp, static_cast<uint32_t>(mode), static_cast<uint32_t>(iterations),
                            &scanConfigs_, FAST_CONFIG_RECORD_SIZE, &count);
        // The count is believed only if a list came with it, which keeps ListView from indexing a
        // null list. A list delivered along with a failure status is kept, so that it can still be
        // freed.
        scanConfigCount_ = scanConfigs_ ? static_cast<int32_t>(count) : 0;
        return Raise(r, ret);
    }
    STDMETHODIMP FindFastConfig(BSTR folder, long flags, short bpp, short iterations, short* ret) override {
        // No folder: the tests' files would go to the root of the drive.
        if (folder && SysStringLen(folder) == 0) return Raise(VS_INVALID_PARAM, ret);
        if (loopDepth_) return Raise(VS_TWAIN_INVALID_STATE, ret);  // from a handler: one loop at a time
        EngineLoop loop(static_cast<IVORNAcquiro*>(this), loopDepth_);
        return Guard([&] {
            BeginCapNegotiation(session_);
            EndCapNegotiation(session_);
            std::vector<char> ansi;
            if (!comlib::BstrToAnsiFileName(folder, &ansi)) return Raise(VS_INVALID_PARAM, ret);
            // Views are retired before the engine call, since afterwards their records may be
            // gone. resultCount_ stays 0 while the search runs, so a handler that asks for a
            // result is refused until the final count is stored.
            Retire(resultAlive_);  // the engine replaces its result list
            results_ = nullptr;
            resultCount_ = 0;
            uint32_t count = 0;
            const bool events = enableFastConfigEvent_ != 0;
            int32_t r = FindFastestConfig(session_, folder ? ansi.data() : nullptr, static_cast<uint32_t>(flags), bpp,
                                          static_cast<uint32_t>(iterations), userConfigCount_ ? userConfigs_ : nullptr,
                                          static_cast<uint32_t>(userConfigCount_), &results_, &count, &best_,
                                          FAST_CONFIG_RECORD_SIZE, events ? FastConfigCallback : nullptr,
                                          events ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)) : 0);
            resultCount_ = results_ ? static_cast<int32_t>(count) : 0;
            return Raise(r, ret);
        });
    }

    // Answers 1 when the event was fired and the host did not ask to stop. It answers 0 if
    // stopFindFastConfig_ is set, and also if no view could be made for the record.
    static int32_t VORN_API FastConfigCallback(TwainSession*, FastConfigRecord* record, uint32_t user) {
        auto* self = reinterpret_cast<Acquiro*>(static_cast<uintptr_t>(user));
        if (!self) return 0;
        // The engine's working record lives only for the event.
        auto alive = std::make_shared<bool>(true);
        ComPtr<IDispatch> view;
        if (FAILED(NewFastConfigView(record, true, alive, view.GetAddressOf())) || !view) return 0;
        VARIANTARG arg;
        VariantInit(&arg);
        V_VT(&arg) = VT_DISPATCH;
        // The argument borrows the reference held by view, which outlasts the event. It must not
        // be cleared with VariantClear, or the reference would be released twice.
        V_DISPATCH(&arg) = view.Get();
        comlib::FireEvent(self->events_, 4, &arg, 1);
        *alive = false;
        return self->stopFindFastConfig_ ? 0 : 1;
    }

    // -- templates ------------------------------------------------------------------
    STDMETHODIMP ShowTemplateDlg(BSTR name, short* ret) override {
        if (loopDepth_) return Raise(VS_TWAIN_INVALID_STATE, ret);  // from a handler: one loop at a time
        EngineLoop loop(static_cast<IVORNAcquiro*>(this), loopDepth_);
        return Guard([&] {
            EndCapNegotiation(session_);
            std::vector<char> ansi;
            if (!comlib::BstrToAnsiFileName(name, &ansi)) return Raise(VS_INVALID_PARAM, ret);
            // With no file and write at 0, SaveThroughV1 shows each capability and rebuilds its
            // record from the host's changes but writes nothing.
            MethodCallbackContext context{this, nullptr, 0};
            int32_t r = RunTemplateDialog(session_, name ? ansi.data() : nullptr, SaveTemplateCapCallback, nullptr,
                                          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&context)));
            return Raise(r, ret);
        });
    }
    STDMETHODIMP SaveTemplate(BSTR name, short* ret) override {
        if (loopDepth_) return Raise(VS_TWAIN_INVALID_STATE, ret);  // from a handler: one loop at a time
        EngineLoop loop(static_cast<IVORNAcquiro*>(this), loopDepth_);
        return Guard([&] {
            std::vector<char> ansi;
            if (!comlib::BstrToAnsiFileName(name, &ansi)) return Raise(VS_INVALID_PARAM, ret);
            TemplateFile* file = nullptr;
            // The last argument is 1 here and 0 in LoadTemplate, where the file is read. A null
            // name stays null for the engine.
            int32_t r = OpenTemplate(session_, &file, name ? ansi.data() : nullptr, 1);
            if (r != VS_OK) return Raise(r, ret);
            MethodCallbackContext context{this, file, 1};
            int32_t status = BeginCapNegotiation(session_);
            if (status == VS_OK) {
                // The setting picks the object the host sees: the holder with event 6, or the
                // first-generation object with event 2. Both callbacks free the record the walk
                // gives them, so neither can stand in for the dialog's callback, whose record
                // stays the engine's.
                CapCallback walk = enableSaveTemplateEvent_ ? SaveTemplateCapToHolder : SaveTemplateCapToV1;
                status = ForEachSupportedCap(session_, walk, V_VTWAIN_CAPABILITY_GETCURRENT,
                                             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&context)));
            }
            // Reached whether negotiation, the walk or neither failed, so the open file is closed
            // on each path. The reported status is that of the negotiation or the walk.
            CloseTemplate(session_, file);
            return Raise(status, ret);
        });
    }
    STDMETHODIMP LoadTemplate(BSTR name, short* ret) override {
        if (loopDepth_) return Raise(VS_TWAIN_INVALID_STATE, ret);  // from a handler: one loop at a time
        EngineLoop loop(static_cast<IVORNAcquiro*>(this), loopDepth_);
        return Guard([&] {
            std::vector<char> ansi;
            if (!comlib::BstrToAnsiFileName(name, &ansi)) return Raise(VS_INVALID_PARAM, ret);
            EndCapNegotiation(session_);
            TemplateFile* file = nullptr;
            int32_t r = OpenTemplate(session_, &file, name ? ansi.data() : nullptr, 0);
            if (r != VS_OK) return Raise(r, ret);
            uint32_t count = 0;
            r = CountTemplateCaps(session_, file, &count);
            if (r != VS_OK) {
                CloseTemplate(session_, file);
                return Raise(r, ret);
            }
            const bool second = enableLoadTemplateEvent_ != 0;  // read once for the whole load
            ComPtr<ICapability> object;
            ComPtr<IVORNTwainCapability> holder;
            // One object serves the whole load and is refilled for each capability. A handler that
            // keeps a reference to it will therefore see later capabilities appear in it.
            HRESULT hr =
                second ? CoCreateInstance(CLSID_VORNTwainCapability, nullptr, CLSCTX_ALL, IID_IVORNTwainCapability,
                                          reinterpret_cast<void**>(holder.GetAddressOf()))
                       : CoCreateInstance(CLSID_VORNAcquiroCapability, nullptr, CLSCTX_ALL, IID_ICapability,
                                          reinterpret_cast<void**>(object.GetAddressOf()));
            if (FAILED(hr)) {
                CloseTemplate(session_, file);
                return Raise(VS_NO_MEMORY, ret);
            }
            int32_t status = VS_OK;
            for (uint32_t i = 0; i < count; ++i) {
                TW_CAPABILITY* record = nullptr;
                status = ReadTemplateCap(session_, file, &record, i);
                // An entry that cannot be read is passed over and the load goes on. status is
                // overwritten in each turn, so after five entries the host gets the outcome of the
                // fifth; an unreadable second entry does not show. An empty template leaves VS_OK.
                if (status != VS_OK || !record) continue;
                TW_CAPABILITY* send = record;
                if (!second) {
                    status = TwCapToCapObject(object.Get(), record);
                    if (status != VS_OK) {
                        FreeRecord(record);
                        continue;
                    }
                    FireCapability(3, object.Get(), VT_UNKNOWN);
                    // The record is rebuilt from the object after the event, and that is how a
                    // handler's changes reach the scanner.
                    status = CapObjectToTwCap(object.Get(), record);
                    if (status != VS_OK) {
                        FreeRecord(record);
                        continue;
                    }
                } else {
                    holder->put_TwCap(static_cast<long>(reinterpret_cast<uintptr_t>(record)));
                    void* shell = record;  // the holder took the container
                    // Only the outer record is freed. Using FreeRecord here would also free the
                    // container that the holder now owns.
                    FreeGlobalBlock(&shell);
                    FireCapability(7, holder.Get(), VT_DISPATCH);
                    long address = 0;
                    holder->get_TwCap(&address);
                    // The record is fetched again because the handler may have changed the holder.
                    // It belongs to the holder, so it is sent but never freed here.
                    send = reinterpret_cast<TW_CAPABILITY*>(static_cast<uintptr_t>(static_cast<uint32_t>(address)));
                    if (!send) {
                        CloseTemplate(session_, file);
                        return Raise(VS_NO_MEMORY, ret);
                    }
                }
                BeginCapNegotiation(session_);
                SetCap(session_, send, V_VTWAIN_CAPABILITY_SET);  // a refused capability is skipped
                // In first-generation mode send is the record from the file and is ours to free;
                // in holder mode it is the holder's.
                if (!second) FreeRecord(send);
                status = EndCapNegotiation(session_);
            }
            object.Reset();
            holder.Reset();
            CloseTemplate(session_, file);
            return Raise(status, ret);
        });
    }

    // An engine record and its container, as the walk and the file reader hand them out.
    static void FreeRecord(TW_CAPABILITY* record) {
        if (!record) return;
        // The container goes first, because its handle is stored in the block freed next.
        FreeCapContainer(record);
        void* block = record;
        FreeGlobalBlock(&block);
    }
    // The caller's vt must match the object. VT_UNKNOWN serves events 2 and 3 with the
    // first-generation object; VT_DISPATCH serves 6 and 7, and there the downcast is valid only
    // because those callers pass an IVORNTwainCapability. The argument borrows the caller's
    // reference and is not cleared.
    void FireCapability(DISPID id, IUnknown* object, VARTYPE vt) {
        VARIANTARG arg;
        VariantInit(&arg);
        V_VT(&arg) = vt;
        if (vt == VT_UNKNOWN)
            V_UNKNOWN(&arg) = object;
        else
            V_DISPATCH(&arg) = static_cast<IDispatch*>(static_cast<IVORNTwainCapability*>(object));
        comlib::FireEvent(events_, id, &arg, 1);
    }

    // Shows one capability in SaveTemplateEvent and rebuilds the record from
    // what the host left in the object; writes it when the context asks.
    static int32_t SaveThroughV1(TwainSession* session, TW_CAPABILITY* record, MethodCallbackContext* context) {
        ComPtr<ICapability> object;
        if (FAILED(CoCreateInstance(CLSID_VORNAcquiroCapability, nullptr, CLSCTX_ALL, IID_ICapability,
                                    reinterpret_cast<void**>(object.GetAddressOf()))))
            return VS_NO_MEMORY;
        // GlobalLock gives null for a handle with no memory behind it, so this probe tells an
        // unusable container from a real shortage of memory. A VS_NO_MEMORY below stops the save
        // only if the container could be locked; otherwise the capability is skipped with VS_OK.
        const bool readable = record->hContainer && GlobalLock(record->hContainer);
        if (readable) GlobalUnlock(record->hContainer);
        // A capability the object cannot show is neither shown nor written; one it
        // could not take for lack of memory stops the save, which would otherwise
        // answer success for a template without it.
        const int32_t shown = TwCapToCapObject(object.Get(), record);
        if (shown != VS_OK) return shown == VS_NO_MEMORY && readable ? shown : VS_OK;
        context->object->FireCapability(2, object.Get(), VT_UNKNOWN);
        // Done even when nothing will be written: the record is the caller's, so the dialog's
        // engine code gets the host's changes back through it.
        int32_t r = CapObjectToTwCap(object.Get(), record);
        if (r != VS_OK) return r;
        if (context->write && context->templateFile) {
            r = WriteTemplateCap(session, context->templateFile, record);
            if (r != VS_OK) return r;
        }
        return VS_OK;
    }
    static int32_t VORN_API SaveTemplateCapCallback(TwainSession* session, TW_CAPABILITY* record, uint32_t user) {
        auto* context = reinterpret_cast<MethodCallbackContext*>(static_cast<uintptr_t>(user));
        if (!context || !record) return VS_OK;
        try {
            return SaveThroughV1(session, record, context);  // the record stays the engine's
        } catch (...) {
            return VS_NO_MEMORY;
        }
    }
    static int32_t VORN_API SaveTemplateCapToV1(TwainSession* session, uint32_t, TW_CAPABILITY* record, uint32_t user) {
        auto* context = reinterpret_cast<MethodCallbackContext*>(static_cast<uintptr_t>(user));
        // The walk hands over ownership with the call, so the record must be freed on this early
        // exit too. FreeRecord accepts null.
        if (!context || !record) {
            FreeRecord(record);
            return VS_OK;
        }
        int32_t r;
        // The exception is caught here so that the record is still freed below and nothing is
        // thrown through the engine's walk.
        try {
            r = SaveThroughV1(session, record, context);
        } catch (...) {
            r = VS_NO_MEMORY;
        }
        FreeRecord(record);  // the walk's record is ours
        return r;
    }
    static int32_t VORN_API SaveTemplateCapToHolder(TwainSession* session, uint32_t, TW_CAPABILITY* record,
                                                    uint32_t user) {
        auto* context = reinterpret_cast<MethodCallbackContext*>(static_cast<uintptr_t>(user));
        if (!context || !record) {
            FreeRecord(record);
            return VS_OK;
        }
        ComPtr<IVORNTwainCapability> holder;
        if (FAILED(CreateTwainCapability(nullptr, IID_IVORNTwainCapability,
                                         reinterpret_cast<void**>(holder.GetAddressOf())))) {
            FreeRecord(record);
            return VS_FAIL;
        }
        // Ownership turns on this answer. If the holder refuses, record and container are both
        // still ours and FreeRecord takes both; if it accepts, only the empty shell remains to be
        // freed.
        if (FAILED(holder->put_TwCap(static_cast<long>(reinterpret_cast<uintptr_t>(record))))) {
            // A container the holder cannot use (one of 0 bytes) is no value: neither shown nor written.
            FreeRecord(record);
            return VS_OK;
        }
        void* shell = record;  // the holder took the container
        FreeGlobalBlock(&shell);
        context->object->FireCapability(6, holder.Get(), VT_DISPATCH);
        long address = 0;
        holder->get_TwCap(&address);
        // Points to the holder's record with whatever the handler left in it. It has to be written
        // while holder is in scope and must not be freed here.
        auto* now = reinterpret_cast<TW_CAPABILITY*>(static_cast<uintptr_t>(static_cast<uint32_t>(address)));
        if (!now) return VS_NO_MEMORY;
        if (context->write && context->templateFile) {
            int32_t r = WriteTemplateCap(session, context->templateFile, now);
            if (r != VS_OK) return r;
        }
        return VS_OK;
    }

    // -- events ------------------------------------------------------------------
    void FireAcquirePage(HGLOBAL block) {
        VARIANTARG arg;
        VariantInit(&arg);
        V_VT(&arg) = VT_I4;
        // The event's long carries the global handle, not a pointer, so a handler has to lock it
        // to read the block. It is 0 if there is no block.
        V_I4(&arg) = static_cast<LONG>(reinterpret_cast<uintptr_t>(block));
        comlib::FireEvent(events_, 1, &arg, 1);
    }
    void FireAcquireMulti(short page, BSTR name, VARIANT_BOOL finished) {
        // IDispatch::Invoke takes arguments in reverse order: the handler's first parameter, page,
        // goes into args[2] and its last, finished, into args[0].
        VARIANTARG args[3];
        for (auto& a : args) VariantInit(&a);
        V_VT(&args[0]) = VT_BOOL;
        V_BOOL(&args[0]) = finished;
        V_VT(&args[1]) = VT_BSTR;
        V_BSTR(&args[1]) = name;
        V_VT(&args[2]) = VT_I2;
        V_I2(&args[2]) = page;
        comlib::FireEvent(events_, 5, args, 3);
    }

    static int32_t VORN_API AcquirePageCallback(TwainSession*, BitmapRecord* page, uint32_t user) {
        auto* context = reinterpret_cast<MethodCallbackContext*>(static_cast<uintptr_t>(user));
        if (!context || !context->object) return VS_INVALID_PARAM;
        Acquiro* self = context->object;
        // The block is filled again for each page, because the host can write to it through the
        // handle and the previous page's pointer was cleared after its event.
        auto* block = static_cast<BitmapHandoverBlock*>(self->handover_.get());
        if (block) {
            memcpy(block->tag, "vorn", 4);
            block->size = sizeof(BitmapHandoverBlock);
            block->bitmap = page;
            block->reserved1 = block->reserved2 = 0;
            block->fixedWord = 7;
        }
        try {
            // Sink exceptions are swallowed so that the lines below still run and the page is not
            // leaked. The object itself survives a handler that releases it, since Acquire's
            // EngineLoop holds a reference.
            self->FireAcquirePage(block ? self->handover_.handle() : nullptr);
        } catch (...) {}
        // The page lives only for the event, whatever the sinks did.
        if (block) block->bitmap = nullptr;
        // The pointer in the block is cleared before the page is freed, so a handler that kept the
        // handle finds null and not a freed bitmap. Pages without BF_ALLOCATED are not freed here.
        if (page && (page->flags & BF_ALLOCATED)) FreeBitmap(page);
        return self->stopFeedPages_ ? VS_STOP_FEED_PAGES : VS_OK;
    }

    static int32_t VORN_API AcquireMultiPageCallback(TwainSession*, uint32_t page, const char* fileName, uint32_t state,
                                                     uint32_t user) {
        auto* self = reinterpret_cast<Acquiro*>(static_cast<uintptr_t>(user));
        if (!self) return VS_OK;
        try {
            // The BSTR is owned by this local and only borrowed by the event argument, so it has
            // to live until FireAcquireMulti returns.
            Bstr name = Bstr::FromAnsi(fileName);
            self->FireAcquireMulti(static_cast<short>(page), name.get(), state ? VARIANT_TRUE : VARIANT_FALSE);
        } catch (...) {}
        // The answer is VS_OK whatever the handler did; stopFeedPages_ plays no part in
        // AcquireMulti's callback.
        return VS_OK;
    }

private:
    HRESULT Raise(int32_t status, short* ret = nullptr) { return ReportMethodError(status, ret, enableErrors_, kWho); }

    static HRESULT GetFlag(int32_t flag, VARIANT_BOOL* v) {
        if (!v) return E_POINTER;
        *v = Bool(flag);
        return S_OK;
    }
    static HRESULT GetLong(int32_t value, long* v) {
        if (!v) return E_POINTER;
        *v = value;
        return S_OK;
    }
    static HRESULT GetShort(int32_t value, short* v) {
        if (!v) return E_POINTER;
        *v = static_cast<short>(value);
        return S_OK;
    }
    HRESULT ListView(FastConfigRecord* list, int32_t count, short index, bool readOnly,
                     const std::shared_ptr<bool>& alive, IVXFastConfig** v) {
        if (!v) return E_POINTER;
        *v = nullptr;
        // Indexes are zero-based: with a count of 3, 0 to 2 pass and 3 is refused. The error goes
        // through Raise, and v is already null in case the host has errors switched off.
        if (!list || index < 0 || index >= count) return Raise(VS_INVALID_PARAM);
        ComPtr<IDispatch> view;
        HRESULT hr = NewFastConfigView(&list[index], readOnly, alive, view.GetAddressOf());
        if (FAILED(hr)) return hr;
        // QueryInterface gives the caller a reference of its own; the one held by the local view
        // is dropped on return.
        return view->QueryInterface(IID_IVXFastConfig, reinterpret_cast<void**>(v));
    }
    // Views hold the old token, so setting it to false reaches all of them at once. The fresh
    // token is needed for the next list; if the old one stayed in place, views on a new list would
    // be dead from the start.
    static void Retire(std::shared_ptr<bool>& alive) {
        *alive = false;
        alive = std::make_shared<bool>(true);
    }
    // The user list is the object's own block.
    void FreeUserConfigs() {
        Retire(userAlive_);
        void* block = userConfigs_;
        if (block) FreeGlobalBlock(&block);
        userConfigs_ = nullptr;
        userConfigCount_ = 0;
    }
    void FreeScanConfigs() {
        Retire(scanAlive_);
        // The engine allocated this list, so it is returned through the engine and needs session_.
        // It must therefore be freed before the session is closed.
        if (scanConfigs_) FreeScanConfigList(session_, &scanConfigs_, FAST_CONFIG_RECORD_SIZE);
        scanConfigs_ = nullptr;
        scanConfigCount_ = 0;
    }
    // A null BSTR leaves the stored text unchanged and still succeeds. Taking the array by
    // reference keeps its length, so sizeof gives 256 and not the size of a pointer.
    static HRESULT PutText(char (&field)[256], BSTR v) {
        if (!v) return S_OK;
        return Guard([&] {
            std::vector<char> ansi = comlib::BstrToAnsi(v);
            CopyText(field, sizeof field, ansi.data());
            return S_OK;
        });
    }

    HRESULT SourceText(uint32_t walkMode, long index, char (SourceEnumRecord::*field)[256], BSTR* v) {
        if (!v) return E_POINTER;
        *v = nullptr;
        SourceEnumRecord rec{};
        rec.mode = 0;
        // A negative index turns into a huge number, -1 into 4294967295, which the walk's counter
        // does not reach in practice. The request is then refused after the walk by the index
        // test.
        rec.wanted = static_cast<uint32_t>(index);
        int32_t r = ForEachSource(session_, SourceEnumCallback, SOURCE_INFO_SIZE, walkMode,
                                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&rec)));
        if (r < 1) return Raise(r);
        // The record starts zeroed, so an index past the last source shows up as an empty text.
        // The test also refuses a name of a single character.
        if (index < 0 || strlen(rec.*field) < 2) return Raise(VS_INVALID_PARAM);
        *v = Bstr::FromAnsi(rec.*field).release();
        return S_OK;
    }

    // The count (index -1) or one item of the source's supported capabilities.
    HRESULT SupportedCap(uint32_t mode, int32_t index, long* v) {
        if (!v) return E_POINTER;
        *v = 0;  // defined also when a failure is dropped
        int32_t r = BeginCapNegotiation(session_);
        if (r != VS_OK) return Raise(r);
        TW_CAPABILITY cap{};
        cap.Cap = CAP_SUPPORTEDCAPS;
        cap.ConType = TWON_DONTCARE16;
        r = GetCap(session_, &cap, mode);
        if (r != VS_OK) {
            FreeCapContainer(&cap);
            return Raise(r);
        }
        // CAP_SUPPORTEDCAPS is defined as an array, and the code below relies on that: it reads
        // the item type from the start of the container. Any other container type is freed and
        // reported as a failure.
        if (cap.ConType != TWON_ARRAY) {
            FreeCapContainer(&cap);
            return Raise(VS_FAIL);
        }
        // The count is a 4-byte field; an item is as wide as its type, and a
        // source may list identifiers in items of one byte.
        uint32_t width = 4;
        bool signedByte = false;
        if (index >= 0) {
            // TW_ARRAY begins with its 2-byte item type. It is read in a scope of its own, so the
            // view is closed before FreeCapContainer frees the memory, and it must be read before
            // that because value carries no type.
            GlobalView c(static_cast<HGLOBAL>(cap.hContainer));
            uint16_t type = 0;
            if (c.Holds(0, 2)) memcpy(&type, c.data(), 2);
            width = TwainItemSize(type);
            signedByte = type == TWTY_INT8;
        }
        void* value = nullptr;
        r = GetContainerValue(&cap, index, &value);
        // The container can go now because value is a separate block, which each path below frees
        // for itself.
        FreeCapContainer(&cap);
        if (r != VS_OK) {
            FreeGlobalBlock(&value);
            return Raise(r);
        }
        if (!value) return Raise(VS_FAIL);
        if (width == 0) {  // an item type without items: no value to read
            FreeGlobalBlock(&value);
            return Raise(VS_FAIL);
        }
        int16_t item = 0;
        // Copying two bytes from a one-byte item would read past it. A byte of 0xFF becomes -1
        // when the type is TWTY_INT8 and 255 otherwise.
        if (width == 1) {
            const uint8_t byte = *static_cast<const uint8_t*>(value);
            item = signedByte ? static_cast<int8_t>(byte) : static_cast<int16_t>(byte);
        } else {
            // Takes the low two bytes of wider items, since the platform is little-endian: a
            // 4-byte count of 37 gives 37. The item is signed, so an identifier from 0x8000 up
            // comes out negative; 0x8001 reads as -32767.
            memcpy(&item, value, sizeof item);
        }
        FreeGlobalBlock(&value);
        *v = item;
        return S_OK;
    }

    // Opens negotiation and leaves it open, so the setters can apply the changed block straight
    // after. The sizes are filled in after the memset, which would otherwise wipe them; on failure
    // s must not be used, as it may not even have been cleared.
    int32_t ReadSettings(ScanSettings& s) {
        int32_t r = BeginCapNegotiation(session_);
        if (r != VS_OK) return r;
        memset(&s, 0, sizeof s);
        s.StructSize = SCAN_SETTINGS_SIZE;
        s.ImagePartSize = SCAN_SETTINGS_PART1_SIZE;
        s.TransferPartSize = SCAN_SETTINGS_PART2_SIZE;
        s.ColourPartSize = SCAN_SETTINGS_PART3_SIZE;
        return ReadScanSettings(session_, &s, SCAN_SETTINGS_SIZE, V_VTWAIN_PROPERTIES_GETCURRENT);
    }

    // The order matters: the scan list needs a live session to be freed, and views must be retired
    // before the session takes the result records with it. It serves EndSession, InitSession and
    // FinalRelease, the last of which may call it when no session was ever opened.
    int32_t EndSessionNow() {
        FreeUserConfigs();
        FreeScanConfigs();
        Retire(resultAlive_);
        results_ = nullptr;  // owned by the session
        resultCount_ = 0;
        EndCapNegotiation(session_);
        return CloseSession(&session_);
    }

    comlib::ConnectionPoint events_;
    int32_t enableErrors_ = 1;
    char manName_[256] = {};
    char prodFamily_[256] = {};
    char version_[256] = {};
    char appName_[256] = {};
    int32_t fastTransferMode_ = 2;
    int32_t fastFormat_ = 0;
    int32_t fastBitsPerPixel_ = 1;
    int32_t fastBufferSize_ = 0;
    int16_t fastUsePreferred_ = 0;
    int16_t enableFastConfigEvent_ = 0;
    // Owned by this object and released by FreeUserConfigs. By contrast, results_ is session
    // memory that is only forgotten, and scanConfigs_ goes back to the engine through
    // FreeScanConfigList.
    FastConfigRecord* userConfigs_ = nullptr;
    int32_t userConfigCount_ = 0;
    FastConfigRecord* results_ = nullptr;
    int32_t resultCount_ = 0;
    FastConfigRecord best_{};
    FastConfigRecord* scanConfigs_ = nullptr;
    int32_t scanConfigCount_ = 0;
    int16_t stopFindFastConfig_ = 0;
    // Used by GetCapability2 alone, to receive the source's answer before the holder takes it.
    // After a successful query its container handle is null.
    TW_CAPABILITY scratchCap_{};
    int16_t enableAcquireMultiEvent_ = 0;
    int16_t stopFeedPages_ = 0;
    GlobalBlock handover_;
    int16_t enableLoadTemplateEvent_ = 0;
    int16_t enableSaveTemplateEvent_ = 0;
    // Set by OpenSession and passed by address to CloseSession. InitSession uses it to tell
    // whether an earlier session has to be ended first.
    TwainSession* session_ = nullptr;
    int32_t enableTwainEvent_ = 0;
    char fileTransferName_[250] = {};
    int32_t memBufSize_ = 0;
    int32_t loopDepth_ = 0;  // engine loops with host callbacks on the stack
    // Tokens of the lists that views point into: false once a list is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<bool> userAlive_ = std::make_shared<bool>(true);
    std::shared_ptr<bool> resultAlive_ = std::make_shared<bool>(true);
    std::shared_ptr<bool> scanAlive_ = std::make_shared<bool>(true);
};

}  // namespace

// Acquiro sits in the unnamed namespace and cannot be named outside this file, so code elsewhere
// creates it through this function.
HRESULT CreateAcquiro(IUnknown* outer, REFIID iid, void** ppv) {
    return comlib::CreateInstance<Acquiro>(outer, iid, ppv);
}

}  // namespace vorn
