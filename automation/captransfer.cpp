// First-generation capability objects to and from TWAIN capability records.
#include "containers.h"

#include <vector>

namespace vorn {

namespace {

template <class I>
ComPtr<I> Query(IUnknown* object) {
    ComPtr<I> p;
    if (object) object->QueryInterface(__uuidof(I), reinterpret_cast<void**>(p.GetAddressOf()));
    return p;
}

// A value of the object converted into a zero-filled item buffer.
struct ItemBuffer {
    uint8_t bytes[1026] = {};
    uint32_t Word() const {
        uint32_t w;
        memcpy(&w, bytes, 4);
        return w;
    }
};

void Convert(IVORNPolyval* value, uint16_t type, uint8_t* into) {
    if (value) ValueToBuffer(value, type, into);  // a failing conversion leaves the buffer zero
}

// Array and enumeration items, read from the object into one locked buffer.
template <class I, class Get>
int32_t ReadItems(I* object, uint16_t type, long count, Get get, GlobalBlock& buffer) {
    const uint32_t size = TwainItemSize(type);
    if (count <= 0 || !size || static_cast<uint64_t>(count) * size > 0x10000000u) return VS_NO_MEMORY;
    buffer = GlobalBlock::Allocate(static_cast<uint32_t>(count) * size);
    if (!buffer) return VS_NO_MEMORY;
    uint8_t* base = buffer.bytes();
    for (long i = 0; i < count; ++i) {
        ComPtr<IVORNPolyval> v;
        (object->*get)(i, v.GetAddressOf());
        Convert(v.Get(), type, base + static_cast<size_t>(i) * size);
    }
    return VS_OK;
}

}  // namespace

int32_t CapObjectToTwCap(ICapability* object, TW_CAPABILITY* record) {
    if (!object || !record) return VS_INVALID_PARAM;
    short conType = 0, cap = 0;
    object->get_ConType(&conType);
    object->get_Capability(&cap);
    record->Cap = static_cast<uint16_t>(cap);
    record->ConType = static_cast<uint16_t>(conType);
    try {
        switch (record->ConType) {
            case TWON_ONEVALUE: {
                auto one = Query<ICapabilityOneValue>(object);
                if (!one) return VS_FAIL;
                short type = 0;
                one->get_OneValItemType(&type);
                ComPtr<IVORNPolyval> v;
                one->get_OneValCapValue(v.GetAddressOf());
                const uint16_t t = static_cast<uint16_t>(type);
                ItemBuffer item;
                const int32_t converted = v && t <= TWTY_UNI512 ? ValueToBuffer(v.Get(), t, item.bytes) : VS_FAIL;
                if (converted == VS_NO_MEMORY) return converted;  // the value is there, its item could not be made
                if (converted != VS_OK) return VS_OK;             // no container: the source decides
                TW_CAPABILITY scratch{record->Cap, TWON_ONEVALUE, nullptr};
                int32_t r =
                    MakeOneValue(&scratch, t, t <= TWTY_BOOL ? item.Word() : reinterpret_cast<uintptr_t>(item.bytes));
                if (r != VS_OK) return r;
                record->hContainer = scratch.hContainer;
                return VS_OK;
            }
            case TWON_RANGE: {
                auto range = Query<ICapabilityRange>(object);
                if (!range) return VS_FAIL;
                short type = 0;
                range->get_RangeItemType(&type);
                const uint16_t t = static_cast<uint16_t>(type);
                HRESULT(STDMETHODCALLTYPE ICapabilityRange::*gets[5])
                (IVORNPolyval**) = {&ICapabilityRange::get_RangeMinimumValue, &ICapabilityRange::get_RangeMaximumValue,
                                    &ICapabilityRange::get_RangeCurrentValue, &ICapabilityRange::get_RangeDefaultValue,
                                    &ICapabilityRange::get_RangeStepSize};
                ItemBuffer fields[5];
                for (int i = 0; i < 5; ++i) {
                    ComPtr<IVORNPolyval> v;
                    (range.Get()->*gets[i])(v.GetAddressOf());
                    if (t <= TWTY_FIX32) Convert(v.Get(), t, fields[i].bytes);
                }
                TW_CAPABILITY scratch{record->Cap, TWON_RANGE, nullptr};
                int32_t r = MakeRange(&scratch, t, fields[0].Word(), fields[1].Word(), fields[4].Word(),
                                      fields[3].Word(), fields[2].Word());
                if (r != VS_OK) return r;
                record->hContainer = scratch.hContainer;
                return VS_OK;
            }
            case TWON_ARRAY: {
                auto array = Query<ICapabilityArray>(object);
                if (!array) return VS_FAIL;
                short type = 0;
                long n = 0;
                array->get_ArrayItemType(&type);
                array->get_ArrayNumOfItems(&n);
                GlobalBlock buffer;
                int32_t r = ReadItems(array.Get(), static_cast<uint16_t>(type), n, &ICapabilityArray::get_ArrayCapValue,
                                      buffer);
                if (r != VS_OK) return r;
                TW_CAPABILITY scratch{record->Cap, TWON_ARRAY, nullptr};
                r = MakeArray(&scratch, static_cast<uint16_t>(type), static_cast<uint32_t>(n), buffer.get());
                if (r != VS_OK) return r;
                record->hContainer = scratch.hContainer;
                return VS_OK;
            }
            case TWON_ENUMERATION: {
                auto e = Query<ICapabilityEnumeration>(object);
                if (!e) return VS_FAIL;
                short type = 0;
                long n = 0, current = 0, deflt = 0;
                e->get_EnumItemType(&type);
                e->get_EnumNumOfItems(&n);
                e->get_EnumCurrentIndex(&current);
                e->get_EnumDefaultIndex(&deflt);
                GlobalBlock buffer;
                int32_t r = ReadItems(e.Get(), static_cast<uint16_t>(type), n,
                                      &ICapabilityEnumeration::get_EnumCapValue, buffer);
                if (r != VS_OK) return r;
                TW_CAPABILITY scratch{record->Cap, TWON_ENUMERATION, nullptr};
                r = MakeEnumeration(&scratch, static_cast<uint16_t>(type), static_cast<uint32_t>(n),
                                    static_cast<uint32_t>(current), static_cast<uint32_t>(deflt), buffer.get());
                if (r != VS_OK) return r;
                record->hContainer = scratch.hContainer;
                return VS_OK;
            }
            default: return VS_INVALID_PARAM;
        }
    } catch (...) {
        return VS_NO_MEMORY;
    }
}

int32_t TwCapToCapObject(IUnknown* object, TW_CAPABILITY* record) {
    auto cap = Query<ICapability>(object);
    if (!cap || !record) return VS_FAIL;
    const uint16_t conType = record->ConType;
    if (conType < TWON_ARRAY || conType > TWON_RANGE) return VS_FAIL;
    bool readable;
    {
        LockedContainer probe(record->hContainer);
        readable = probe.data() != nullptr;
    }
    if (!readable) {
        // A container without memory (0 bytes) cannot be locked; nobody else frees it.
        FreeCapContainer(record);
        record->hContainer = nullptr;
        return VS_NO_MEMORY;
    }
    int32_t status = VS_OK;
    // For the fill the object answers its failures as errors: a container or
    // value it could not take for lack of memory fails the call, where a
    // success would leave the object without the answer.
    VARIANT_BOOL errors = VARIANT_TRUE;
    cap->get_EnableMethodErrors(&errors);
    cap->put_EnableMethodErrors(VARIANT_TRUE);
    bool starved = false;
    auto took = [&](HRESULT hr) {
        if (hr == ReportedError(VS_NO_MEMORY)) starved = true;
    };
    {
        LockedContainer c(record->hContainer);
        if (!c.data()) {
            cap->put_EnableMethodErrors(errors);
            return VS_NO_MEMORY;
        }
        cap->put_Capability(static_cast<short>(record->Cap));
        took(cap->put_ConType(static_cast<short>(conType)));  // a new empty container of that type
        ComPtr<IVORNPolyval> value = CreatePolyval();
        const uint16_t type = c.ItemType();
        const uint32_t size = TwainItemSize(type);
        // Puts the item at offset into the value and hands it to the setter.
        auto item = [&](uint32_t offset, uint32_t bytes, auto setter) -> int32_t {
            if (!value) return VS_OK;
            if (!c.Holds(offset, bytes)) return VS_INVALID_PARAM;
            int32_t r = TwainItemToPolyval(type, c.data() + offset, value.Get());
            if (r == VS_OK) took(setter(value.Get()));
            return r;
        };
        // A list's count, cut to the items that its block holds: a count past the
        // block would give the object items the source never sent.
        auto HeldItems = [&](uint32_t header) -> uint32_t {
            const uint32_t n = c.Word(2);
            if (!size || c.size() < header) return 0;
            const size_t held = (c.size() - header) / size;
            return n < held ? n : static_cast<uint32_t>(held);
        };
        switch (conType) {
            case TWON_ONEVALUE: {
                auto one = Query<ICapabilityOneValue>(object);
                if (!one) {
                    status = VS_FAIL;
                    break;
                }
                took(one->put_OneValItemType(static_cast<short>(type)));
                status = item(2, size, [&](IVORNPolyval* v) { return one->put_OneValCapValue(v); });
                break;
            }
            case TWON_RANGE: {
                auto range = Query<ICapabilityRange>(object);
                if (!range) {
                    status = VS_FAIL;
                    break;
                }
                took(range->put_RangeItemType(static_cast<short>(type)));
                // A range of frames or texts carries nothing we can show; a type past
                // the item types fails its conversions, and the step's failure is the status.
                if (type > TWTY_FIX32 && type <= TWTY_UNI512) break;
                item(RF_CURRENT, 4, [&](IVORNPolyval* v) { return range->put_RangeCurrentValue(v); });
                item(RF_DEFAULT, 4, [&](IVORNPolyval* v) { return range->put_RangeDefaultValue(v); });
                item(RF_MIN, 4, [&](IVORNPolyval* v) { return range->put_RangeMinimumValue(v); });
                item(RF_MAX, 4, [&](IVORNPolyval* v) { return range->put_RangeMaximumValue(v); });
                status = item(RF_STEP, 4, [&](IVORNPolyval* v) { return range->put_RangeStepSize(v); });
                break;
            }
            case TWON_ARRAY: {
                auto array = Query<ICapabilityArray>(object);
                if (!array) {
                    status = VS_FAIL;
                    break;
                }
                if (type > TWTY_UNI512) {
                    status = VS_FAIL;
                    break;
                }
                const uint32_t n = HeldItems(6);
                took(array->put_ArrayItemType(static_cast<short>(type)));
                took(array->put_ArrayNumOfItems(static_cast<long>(n)));
                for (uint32_t i = 0; i < n; ++i)
                    if (item(6 + i * size, size, [&](IVORNPolyval* v) {
                            return array->put_ArrayCapValue(static_cast<long>(i), v);
                        }) == VS_INVALID_PARAM)
                        break;  // the answer is shorter than its count
                break;
            }
            case TWON_ENUMERATION: {
                auto e = Query<ICapabilityEnumeration>(object);
                if (!e) {
                    status = VS_FAIL;
                    break;
                }
                if (type > TWTY_UNI512) {
                    status = VS_FAIL;
                    break;
                }
                const uint32_t n = HeldItems(14);
                took(e->put_EnumItemType(static_cast<short>(type)));
                took(e->put_EnumNumOfItems(static_cast<long>(n)));
                e->put_EnumCurrentIndex(static_cast<long>(c.Word(6)));
                e->put_EnumDefaultIndex(static_cast<long>(c.Word(10)));
                for (uint32_t i = 0; i < n; ++i)
                    if (item(14 + i * size, size, [&](IVORNPolyval* v) {
                            return e->put_EnumCapValue(static_cast<long>(i), v);
                        }) == VS_INVALID_PARAM)
                        break;
                break;
            }
        }
    }
    cap->put_EnableMethodErrors(errors);
    // The answer has been copied: free it so that the record never names a freed block.
    FreeCapContainer(record);
    record->hContainer = nullptr;
    return starved ? VS_NO_MEMORY : status;
}

}  // namespace vorn
