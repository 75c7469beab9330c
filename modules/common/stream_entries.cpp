// fltSaveData and fltStopSaveData of every module that serves the
// strip-data stream (common/save_stream.h); the module's own
// fltStartSaveData makes the stream.
#include "common/save_stream.h"

using namespace vorn::modules;

extern "C" int32_t VORN_MODULE_API fltSaveData(void* raw) {
    return GuardedEntry([raw] { return StreamData(raw); });
}
extern "C" int32_t VORN_MODULE_API fltStopSaveData(void* raw) {
    return GuardedEntry([raw] { return StreamStop(raw); });
}
