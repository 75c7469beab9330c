// VORN file layer: the public entry points of file information, load and
// save options, the load-info callback, loading, saving and the save
// streams. Chief header of the file layer.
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

// ---------------------------------------------------------------------------
// Saving.
// ---------------------------------------------------------------------------
// The caller's row source of a save: fills `line` with stored line
// `lineNumber` (count 1) in the bitmap's own format; 1 goes on, anything
// else ends the save with that status.
typedef int32_t(VORN_API* SaveLineCallback)(BitmapRecord* bitmap, uint8_t* line, int32_t lineNumber,
                                            int32_t lineCount, void* userData);

// Writes the bitmap (or, with a row callback, the rows it describes) as an
// image file of the format code through the format's module, converted to
// what the format takes: bits 0 is the format's default depth; flags
// (SaveFileFlags, low byte) 0x1 re-quantises, 0x2 asks for an optimised
// palette, 0x8 writes gray, 0x4 adds a TIFF page. 1; -13 null name or
// bitmap; -789 a record or options of the wrong size; -2 no storage and no
// row callback; -1360 signed samples; -141 a stamp the format cannot hold;
// -16 no module or entry point; a conversion's status; the module's status.
// A failing save leaves no file that claims to hold the image.
int32_t VORN_API SaveFile(const char* fileName, BitmapRecord* bitmap, int32_t format, int32_t bits, int32_t quality,
                          uint32_t flags, SaveLineCallback callback, void* userData, SaveOptions* options);

// Strip-data stream: coded strips (TIFF Compression values 1..6, 32771,
// 32773, 34661, 50001 and 65537 in a TIFF; 50000 PCX; 50005 GIF; 50006 BMP)
// written as they come. The handle belongs to the layer from StartSaveData
// until StopSaveData releases it, whatever the module answers; a handle
// that is not running is refused with -13.
typedef struct SaveDataContext* SaveDataHandle;
// 1 and the handle; -13 null name or handle pointer; -16 a compression
// without a module, or no module or entry point; -1; the module's status
// (no handle is made then).
int32_t VORN_API StartSaveData(SaveDataHandle* handle, const char* fileName, uint32_t compression, uint32_t mode1,
                               uint32_t mode2, uint32_t width, uint32_t height, uint32_t bits, const RGBQUAD* palette,
                               uint32_t colors, uint32_t xResolution, uint32_t yResolution, uint32_t multiPage,
                               SaveOptions* options);
// The bytes are handed on as they come. The module's status, -13 or -16.
int32_t VORN_API SaveData(SaveDataHandle handle, const void* data, uint32_t count);
// Ends the stream and releases the handle. The module's status, -13 or -16.
int32_t VORN_API StopSaveData(SaveDataHandle handle);

// Compressed stream (CMP module), one per thread: blocks of `blockBytes`
// raw rows in (the last block of a page only the rows left), compressed
// bytes out through `output` as `outputBuffer` fills. -13 (also while the
// thread's stream runs), -789, -1360, -16, or the module's status.
int32_t VORN_API StartCompressBuffer(BitmapRecord* image, CompressOutputCallback output, uint32_t blockBytes,
                                     uint32_t outputSize, uint8_t* outputBuffer, uint32_t subtype, int32_t quality,
                                     void* user, SaveOptions* options);
int32_t VORN_API CompressBuffer(const uint8_t* rows);
// Ends the thread's stream (cleared whatever the module answers).
int32_t VORN_API EndCompressBuffer(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#include "memory_push.h"
