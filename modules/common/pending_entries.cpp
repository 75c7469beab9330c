// Entry points of the loading, saving and stream roads, which these modules
// do not serve yet: each answers "Feature not available".
#include "module_interface.h"

extern "C" {
int32_t VORN_MODULE_API fltLoad(void*) { return MODULE_NOT_AVAILABLE; }
int32_t VORN_MODULE_API fltSave(void*) { return MODULE_NOT_AVAILABLE; }
int32_t VORN_MODULE_API fltStartSaveData(void*) { return MODULE_NOT_AVAILABLE; }
int32_t VORN_MODULE_API fltSaveData(void*) { return MODULE_NOT_AVAILABLE; }
int32_t VORN_MODULE_API fltStopSaveData(void*) { return MODULE_NOT_AVAILABLE; }
int32_t VORN_MODULE_API fltStartCompressBuffer(void*) { return MODULE_NOT_AVAILABLE; }
int32_t VORN_MODULE_API fltCompressBuffer(void*) { return MODULE_NOT_AVAILABLE; }
int32_t VORN_MODULE_API fltEndCompressBuffer(void*) { return MODULE_NOT_AVAILABLE; }
int32_t VORN_MODULE_API fltLoadBuffer(void*) { return MODULE_NOT_AVAILABLE; }
int32_t VORN_MODULE_API fltSaveBuffer(void*) { return MODULE_NOT_AVAILABLE; }
}
