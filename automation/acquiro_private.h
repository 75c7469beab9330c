// Private header of the scanning component: classes, identities and helpers.
#pragma once

#include "automation/classlib/comlib.h"
#include "kernel/kernel.h"
#include "kernel/owners.h"
#include "twain/twain.h"
#include "vxacquiro.h"

#include <memory>
#include <stdint.h>

namespace vorn {

using comlib::Bstr;
// vorn::ComPtr, GlobalBlock, OwnedGlobal and GlobalView come from kernel/owners.h.

// Identity of a class that reports errors: its CLSID and the interface named
// as the error's GUID.
struct ErrorIdentity {
    const CLSID* clsid;
    const IID* iid;
};

// Turns a status code into the method's answer (see errors.cpp).
HRESULT ReportMethodError(int32_t status, short* shortResult, int32_t enableErrors, const ErrorIdentity& who);
// The error a method raises for a failing status when its errors are enabled.
HRESULT ReportedError(int32_t status);

// The text a status code is reported with ("VORN Error: ..."), at most 255 characters.
void FormatStatusText(int32_t status, char* text, size_t capacity);

// ---------------------------------------------------------------------------
// TWAIN items and Polyval values.
// ---------------------------------------------------------------------------
enum PolyvalType : int32_t {
    PV_INT8 = 1,
    PV_UINT8 = 2,
    PV_INT16 = 3,
    PV_UINT16 = 4,
    PV_INT32 = 5,
    PV_UINT32 = 6,
    PV_FLOAT = 9,
    PV_BOOL = 11,
    PV_STRING = 12,
    PV_OBJECT = 24,
};

// Item sizes are TwainItemSize of twain/twain.h.
float Fix32ToFloat(const TW_FIX32* value);
// -13 for NaN and values outside the TW_FIX32 range; else 1 with *out set.
int32_t FloatToFix32(float value, TW_FIX32* out);
int32_t TwainItemToPolyval(uint16_t itemType, const void* item, IVORNPolyval* value);
int32_t PolyvalToTwainItem(IVORNPolyval* value, uint16_t itemType, void** item, uint32_t* size);

// Creates a Polyval value object (in process, local or remote), or null.
ComPtr<IVORNPolyval> CreatePolyval();

// ---------------------------------------------------------------------------
// Registration and creation of each class of the class map.
// ---------------------------------------------------------------------------
struct ClassInfo {
    const CLSID* clsid;
    UINT script;
    const wchar_t* progId;
    const wchar_t* viProgId;
    const wchar_t* name;
};
extern const ClassInfo kClasses[12];
HRESULT UpdateRegistryOf(size_t index, bool doRegister);

HRESULT CreateAcquiro(IUnknown* outer, REFIID iid, void** ppv);
HRESULT CreateFrame(IUnknown* outer, REFIID iid, void** ppv);
HRESULT CreateInfo(IUnknown* outer, REFIID iid, void** ppv);
HRESULT CreateExtImageInfo(IUnknown* outer, REFIID iid, void** ppv);
HRESULT CreateFastConfig(IUnknown* outer, REFIID iid, void** ppv);
HRESULT CreateCapability(IUnknown* outer, REFIID iid, void** ppv);
HRESULT CreateTwainCapability(IUnknown* outer, REFIID iid, void** ppv);
HRESULT CreateCapability2(IUnknown* outer, REFIID iid, void** ppv);
HRESULT CreateCapabilityRange2(IUnknown* outer, REFIID iid, void** ppv);
HRESULT CreateCapabilityArray2(IUnknown* outer, REFIID iid, void** ppv);
HRESULT CreateCapabilityOneValue2(IUnknown* outer, REFIID iid, void** ppv);
HRESULT CreateCapabilityEnumeration2(IUnknown* outer, REFIID iid, void** ppv);

// A new twFrame holding the frame, as IDispatch.
HRESULT NewFrameObject(const TW_FRAME& frame, IDispatch** out);
// A new twInfo view on one entry, as IDispatch.
HRESULT NewInfoView(TW_INFO* entry, IDispatch** out);

// Copies at most capacity-1 bytes of text and terminates.
void CopyText(char* dst, size_t capacity, const char* src);

// Locked global blocks whose addresses objects hand to hosts (extended image
// information blocks, holders' records), in every apartment: a block has one
// owner. ClaimBlock is false when the block is claimed already.
bool ClaimBlock(const void* block);
void DisclaimBlock(const void* block);

}  // namespace vorn

namespace vorn {
// First-generation capability objects and TWAIN capability records.
int32_t CapObjectToTwCap(ICapability* object, TW_CAPABILITY* record);
int32_t TwCapToCapObject(IUnknown* object, TW_CAPABILITY* record);
}  // namespace vorn

namespace vorn {
// A VXFastConfig view on a record it does not own; it answers S_FALSE once
// *alive is false (the record was freed or replaced).
HRESULT NewFastConfigView(FastConfigRecord* record, bool readOnly, std::shared_ptr<bool> alive, IDispatch** out);
}  // namespace vorn
