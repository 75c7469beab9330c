// TWAIN item sizes and TW_FIX32 conversion, shared by the engine and the
// component so that both read and write items by one rule.
#include "twain.h"

#include <math.h>

namespace {

// The standard's item sizes by item type, TWTY_INT8 (0) to TWTY_UNI512 (14).
const uint32_t kItemSizes[] = {1, 2, 4, 1, 2, 4, 2, 4, 16, 34, 66, 130, 256, 1026, 1024};

}  // namespace

extern "C" {

uint32_t VORN_API TwainItemSize(uint32_t itemType) {
    return itemType < sizeof(kItemSizes) / sizeof(kItemSizes[0]) ? kItemSizes[itemType] : 0;
}

int32_t VORN_API Fix32FromFloat(float value, int32_t policy, TW_FIX32* out) {
    if (!out) return VS_INVALID_PARAM;
    int32_t fixed;
    const double scaled = static_cast<double>(value) * 65536.0 + (value >= 0 ? 0.5 : -0.5);
    if (scaled >= 2147483648.0 && scaled < 2147483649.0) {
        // 32768 itself: a float reads the largest FIX32, 32767.99998, as
        // 32768, and that value must go back as the largest FIX32.
        fixed = INT32_MAX;
    } else if (isnan(value) || !(scaled > -2147483649.0 && scaled < 2147483648.0)) {
        if (policy == FIX32_REFUSE) return VS_INVALID_PARAM;
        fixed = isnan(value) ? 0 : scaled > 0 ? INT32_MAX : INT32_MIN;
    } else {
        fixed = static_cast<int32_t>(scaled);  // toward zero
    }
    out->Whole = static_cast<TW_INT16>(fixed >> 16);
    out->Frac = static_cast<TW_UINT16>(fixed & 0xFFFF);
    return VS_OK;
}

float VORN_API Fix32Value(TW_FIX32 value) {
    return static_cast<float>(value.Whole) + static_cast<float>(value.Frac) * 1.52587890625e-05f;
}

}  // extern "C"
