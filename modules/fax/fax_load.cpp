// Loading is not built yet in this module.
#include "modules/module_interface.h"
extern "C" int32_t VORN_MODULE_API fltLoad(void*) { return MODULE_NOT_AVAILABLE; }
