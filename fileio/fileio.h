// VORN file layer: the public entry points of file information, load and
// save options and the load-info callback. Chief header of the file layer.
#pragma once

#include "kernel/kernel.h"
#include "modules/module_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Public entry points.
// ---------------------------------------------------------------------------
int32_t VORN_API InitLoadOptions(LoadOptions* record, uint32_t structSize);
int32_t VORN_API InitSaveOptions(SaveOptions* record, uint32_t structSize);

// Describes an image file (or a shortcut to one) without loading it.
// flags bit 0 marks a call from the acquisition engine, a negative value
// refuses the PDF, FPX, PCD and AWD modules.
int32_t VORN_API GetFileInformation(const char* fileName, FileInfoRecord* info, uint32_t structSize, int32_t flags,
                                    LoadOptions* options);

// Installs the calling thread's load-info callback; answers the previous one.
LoadInfoCallback VORN_API SetLoadInfoCallback(LoadInfoCallback callback, uint32_t user);
uint32_t VORN_API GetLoadInfoUserData(void);
int32_t VORN_API InvokeLoadInfoCallback(int32_t fileHandle, LoadInfoRecord* record);

#ifdef __cplusplus
}  // extern "C"
#endif
