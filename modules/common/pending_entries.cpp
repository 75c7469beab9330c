// Entry points of the saving and stream roads that a module does not serve
// yet: each answers "Feature not available". A module that builds one names
// it in vorn_format_module(... BUILT <entry>), which leaves it out here.
#include "module_interface.h"

#define VORN_PENDING(name) \
    int32_t VORN_MODULE_API name(void*) { return MODULE_NOT_AVAILABLE; }

extern "C" {
#ifndef VORN_BUILT_fltSave
VORN_PENDING(fltSave)
#endif
#ifndef VORN_BUILT_fltStartSaveData
VORN_PENDING(fltStartSaveData)
VORN_PENDING(fltSaveData)
VORN_PENDING(fltStopSaveData)
#endif
#ifndef VORN_BUILT_fltStartCompressBuffer
VORN_PENDING(fltStartCompressBuffer)
VORN_PENDING(fltCompressBuffer)
VORN_PENDING(fltEndCompressBuffer)
#endif
#ifndef VORN_BUILT_fltLoadBuffer
VORN_PENDING(fltLoadBuffer)
VORN_PENDING(fltSaveBuffer)
#endif
}
