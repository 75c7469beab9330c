// Raw data of the TIF module that the load-info callback described.
#pragma once

#include "common/module_common.h"

namespace vorn::modules {

// Raw code 160: PackBits rows (tif_raw.cpp).
int32_t LoadRawPackBits(LoadContext* context, const LoadInfoRecord* description);

}  // namespace vorn::modules
