// One TWAIN item to and from a Polyval value.
#include "acquiro_private.h"

#include <string.h>
#include <wchar.h>

namespace vorn {

// Item values refuse what TW_FIX32 cannot hold: the host hears of it.
float Fix32ToFloat(const TW_FIX32* value) { return Fix32Value(*value); }

// The whole part of a TW_FIX32 is a signed 16-bit number, so 40000.0 does not fit. The result is
// then something other than VS_OK, which ValueToItem hands on as it is for a FIX32 and turns into
// VS_INVALID_PARAM for a frame edge.
int32_t FloatToFix32(float value, TW_FIX32* out) { return Fix32FromFloat(value, FIX32_REFUSE, out); }

// Gives a null pointer when creation fails. Both converters below answer VS_INVALID_PARAM to a
// null value, so the result may go straight to them. COM must already be initialised on the
// calling thread.
ComPtr<IVORNPolyval> CreatePolyval() {
    ComPtr<IVORNPolyval> value;
    if (FAILED(
            CoCreateInstance(CLSID_VORNPolyval, nullptr,
                             CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                             IID_IVORNPolyval, reinterpret_cast<void**>(value.GetAddressOf()))))
        value.Reset();
    return value;
}

static int32_t ItemToValue(uint16_t itemType, const void* item, IVORNPolyval* value) {
    // The upper bound matters for the default case of the switch: what reaches it is taken as ANSI
    // text and sized by TwainItemSize.
    if (!value || itemType > TWTY_UNI512 || !item) return VS_INVALID_PARAM;
    const uint8_t* p = static_cast<const uint8_t*>(item);
    switch (itemType) {
        case TWTY_INT8:
            value->put_ValueType(PV_INT8);
            // Going through int8_t keeps the sign: byte 0xFF becomes -1 here, but 255 in the
            // unsigned case below.
            value->put_ShortValue(static_cast<short>(static_cast<int8_t>(p[0])));
            break;
        case TWTY_UINT8:
            value->put_ValueType(PV_UINT8);
            value->put_ShortValue(static_cast<short>(p[0]));
            break;
        case TWTY_INT16: {
            int16_t v;
            // The numeric cases copy the bytes out instead of casting the pointer, because an item
            // inside a packed container may not be aligned for its type.
            memcpy(&v, p, 2);
            value->put_ValueType(PV_INT16);
            value->put_ShortValue(v);
            break;
        }
        case TWTY_UINT16: {
            uint16_t v;
            memcpy(&v, p, 2);
            value->put_ValueType(PV_UINT16);
            // A short cannot hold the upper half of this range, such as 65535, so the value
            // travels as a long.
            value->put_LongValue(static_cast<long>(v));
            break;
        }
        case TWTY_INT32: {
            int32_t v;
            memcpy(&v, p, 4);
            value->put_ValueType(PV_INT32);
            value->put_LongValue(v);
            break;
        }
        case TWTY_UINT32: {
            uint32_t v;
            memcpy(&v, p, 4);
            value->put_ValueType(PV_UINT32);
            // long is signed and 32 bits wide on Windows. A double holds each 32-bit unsigned
            // value exactly, so 4294967295 arrives as itself and not as -1.
            value->put_DoubleValue(static_cast<double>(static_cast<uint64_t>(v)));
            break;
        }
        case TWTY_BOOL: {
            int16_t v;
            memcpy(&v, p, 2);
            value->put_ValueType(PV_BOOL);
            // The 16 bits pass unchanged: a TWAIN true of 1 is stored as 1, not as VARIANT_TRUE
            // (-1), and get_BoolValue gives the same 1 back.
            value->put_BoolValue(static_cast<VARIANT_BOOL>(v));
            break;
        }
        case TWTY_FIX32: {
            TW_FIX32 f;
            memcpy(&f, p, 4);
            value->put_ValueType(PV_FLOAT);
            value->put_FloatValue(Fix32ToFloat(&f));
            break;
        }
        case TWTY_FRAME: {
            TW_FRAME frame;
            memcpy(&frame, p, sizeof frame);
            ComPtr<IDispatch> object;
            // Leaves before the type code is set, so a failed frame does not change the value.
            if (FAILED(NewFrameObject(frame, object.GetAddressOf())) || !object) return VS_FAIL;
            value->put_ValueType(PV_OBJECT);
            value->put_ObjectValue(object.Get());
            break;
        }
        case TWTY_UNI512: {
            const wchar_t* w = static_cast<const wchar_t*>(item);
            // The count stops at 512 characters, so a full item without a terminator is not read
            // past its end.
            size_t n = 0;
            while (n < 512 && w[n]) ++n;
            Bstr text;
            text.reset(SysAllocStringLen(w, static_cast<UINT>(n)));
            value->put_ValueType(PV_STRING);
            value->put_StringValue(text.get());
            break;
        }
        default: {  // ANSI text types: the item may lack its terminator, read within its size
            const char* s = static_cast<const char*>(item);
            const size_t n = strnlen(s, TwainItemSize(itemType));
            std::vector<char> copy(s, s + n);
            // FromAnsi gets no length, so the copy must end in a NUL of its own.
            copy.push_back('\0');
            Bstr text = Bstr::FromAnsi(copy.data());
            value->put_ValueType(PV_STRING);
            value->put_StringValue(text.get());
            break;
        }
    }
    return VS_OK;
}

namespace {

// The type code is a label stored apart from the content, and setting one does not convert the
// other. This test only matches the label with the item type; whether the content converts is
// found out by the getters in ValueToItem.
bool Pairs(long code, uint16_t itemType) {
    switch (itemType) {
        case TWTY_INT8: return code == PV_INT8;
        case TWTY_UINT8: return code == PV_UINT8;
        case TWTY_INT16: return code == PV_INT16;
        case TWTY_UINT16: return code == PV_UINT16;
        case TWTY_INT32: return code == PV_INT32;
        case TWTY_UINT32: return code == PV_UINT32;
        case TWTY_FIX32: return code == PV_FLOAT;
        case TWTY_BOOL: return code == PV_BOOL;
        case TWTY_FRAME: return code == PV_OBJECT;
        default: return itemType <= TWTY_UNI512 && code == PV_STRING;
    }
}

// The zero fill is relied on: the text branches copy characters without a terminator.
void* NewBlock(uint32_t size) { return AllocGlobalBlock(GMEM_MOVEABLE | GMEM_ZEROINIT, size); }

}  // namespace

// Numbers and booleans are written into storage the caller supplies in *item. The other kinds get
// a new block, which replaces the pointer in *item and belongs to the caller. The block is
// allocated after the last check that can refuse the value, so a refusal has nothing to free.
static int32_t ValueToItem(IVORNPolyval* value, uint16_t itemType, void** item, uint32_t* size) {
    if (!value || !item) return VS_INVALID_PARAM;
    long code = 0;
    value->get_ValueType(&code);
    if (!Pairs(code, itemType)) return VS_INVALID_PARAM;

    // A value the item's kind cannot take (a text that is no number, a number
    // past the kind, a null or missing argument, an array) fails its get: it is
    // refused, never sent as a zero the host did not give.
    if (itemType <= TWTY_BOOL) {
        if (!*item) return VS_INVALID_PARAM;
        if (itemType == TWTY_INT8 || itemType == TWTY_UINT8 || itemType == TWTY_INT16) {
            short v = 0;
            if (FAILED(value->get_ShortValue(&v))) return VS_INVALID_PARAM;
            // Two bytes are written for the 8-bit kinds as well, so the caller's storage must have
            // room for two: 5 is stored as 05 00.
            memcpy(*item, &v, 2);
        } else if (itemType == TWTY_BOOL) {
            VARIANT_BOOL v = 0;
            if (FAILED(value->get_BoolValue(&v))) return VS_INVALID_PARAM;
            memcpy(*item, &v, 2);
        } else if (itemType == TWTY_UINT32) {
            unsigned long v = 0;
            // A script's &HFFFFFFFF arrives as the long -1 and is read here as 4294967295.
            if (FAILED(value->get_ULongValue(&v))) return VS_INVALID_PARAM;
            uint32_t v32 = static_cast<uint32_t>(v);
            memcpy(*item, &v32, 4);
        } else {
            // Serves INT32 and UINT16. Both write four bytes, so storage for a UINT16 needs four
            // as well: 65535 is stored as FF FF 00 00.
            long v = 0;
            if (FAILED(value->get_LongValue(&v))) return VS_INVALID_PARAM;
            int32_t v32 = static_cast<int32_t>(v);
            memcpy(*item, &v32, 4);
        }
        return VS_OK;
    }

    if (itemType == TWTY_FIX32) {
        float f = 0.0f;
        if (FAILED(value->get_FloatValue(&f))) return VS_INVALID_PARAM;
        TW_FIX32 fix;
        int32_t r = FloatToFix32(f, &fix);
        if (r != VS_OK) return r;
        void* block = NewBlock(sizeof fix);
        if (!block) return VS_NO_MEMORY;
        memcpy(block, &fix, sizeof fix);
        *item = block;
        return VS_OK;
    }

    if (itemType == TWTY_FRAME) {
        ComPtr<IDispatch> object;
        value->get_ObjectValue(object.GetAddressOf());
        ComPtr<ItwFrame> frame;
        // get_ObjectValue answers S_FALSE, a success code, when no object is held, so the pointer
        // is tested and not the result.
        if (!object || FAILED(object.As(&frame))) return VS_INVALID_PARAM;
        float right = 0, left = 0, top = 0, bottom = 0;
        frame->get_RightMargin(&right);
        frame->get_LeftMargin(&left);
        frame->get_TopMargin(&top);
        frame->get_BottomMargin(&bottom);
        TW_FRAME out;
        if (FloatToFix32(left, &out.Left) != VS_OK || FloatToFix32(top, &out.Top) != VS_OK ||
            FloatToFix32(right, &out.Right) != VS_OK || FloatToFix32(bottom, &out.Bottom) != VS_OK)
            return VS_INVALID_PARAM;
        void* block = NewBlock(sizeof out);
        if (!block) return VS_NO_MEMORY;
        memcpy(block, &out, sizeof out);
        *item = block;
        return VS_OK;
    }

    // Text types.
    Bstr text;
    // The result is kept and judged only after the empty flag. A VT_NULL value fails this
    // conversion but counts as empty, which is accepted below.
    const HRESULT got = value->get_StringValue(text.out());
    VARIANT_BOOL empty = 0;
    HRESULT hr = value->get_EmptyFlag(&empty);
    if (FAILED(hr)) return VS_FAIL;
    // Success without a block: *item and *size keep what they held, so the caller has to set them
    // beforehand to recognise this case.
    if (empty) return VS_OK;
    if (FAILED(got)) return VS_INVALID_PARAM;
    // A text the item would carry as another one (cut at an embedded NUL, or a
    // letter the code page turns into a look-alike) is refused.
    std::vector<char> ansi;
    if (itemType == TWTY_UNI512) {
        if (text.get() && wmemchr(text.get(), L'\0', text.length())) return VS_INVALID_PARAM;
    } else if (!comlib::BstrToAnsiFileName(text.get(), &ansi)) {
        return VS_INVALID_PARAM;
    }
    const uint32_t capacity = TwainItemSize(itemType);
    void* block = NewBlock(capacity);
    if (!block) return VS_NO_MEMORY;
    if (itemType == TWTY_UNI512) {
        const UINT chars = text.length() < 511 ? text.length() : 511;  // cut at the item's capacity
        if (chars) memcpy(block, text.get(), chars * sizeof(wchar_t));
        // A fixed 512 whatever the text length, unlike the ANSI branch, which reports the bytes
        // copied without the terminator.
        if (size) *size = 512;
    } else {
        size_t n = strlen(ansi.data());
        // One byte stays free for the terminator. With a capacity of 34, a 40-byte text keeps 33
        // bytes and *size becomes 33.
        if (n > capacity - 1) n = capacity - 1;  // cut at the item's capacity
        memcpy(block, ansi.data(), n);
        if (size) *size = static_cast<uint32_t>(n);
    }
    *item = block;
    return VS_OK;
}

int32_t TwainItemToPolyval(uint16_t itemType, const void* item, IVORNPolyval* value) {
    try {
        return ItemToValue(itemType, item, value);
    } catch (...) {
        return VS_NO_MEMORY;
    }
}

// On any result but VS_OK, *item and *size are unchanged. Exceptions, such as a failed vector
// allocation, end here as VS_NO_MEMORY and do not reach the caller.
int32_t PolyvalToTwainItem(IVORNPolyval* value, uint16_t itemType, void** item, uint32_t* size) {
    try {
        return ValueToItem(value, itemType, item, size);
    } catch (...) {
        return VS_NO_MEMORY;
    }
}

}  // namespace vorn
