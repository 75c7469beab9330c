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

// Loads one page of an image file (the options' page) into an allocated
// bitmap with every row stored: bits 0 keeps the file's depth; ColorOrder as
// LoadFile takes it.
int32_t VORN_API LoadBitmapFile(const char* fileName, BitmapRecord* bitmap, uint32_t structSize, int32_t bits,
                                int32_t colorOrder, LoadOptions* options, FileInfoRecord* info);
// The general load: LoadFlags say what is done with the rows; the callback
// (or null) gets each row in the target's format.
int32_t VORN_API LoadFile(const char* fileName, BitmapRecord* bitmap, uint32_t structSize, int32_t bits,
                          int32_t colorOrder, uint32_t flags, LoadRowCallback callback, void* userData,
                          LoadOptions* options, FileInfoRecord* info);

#ifdef __cplusplus
}  // extern "C"
#endif
