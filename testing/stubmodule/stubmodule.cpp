// Stand-in format module for tests. One DLL, copied under any code's name
// (VF<code>14S.DLL); its code is taken from its own file name. It answers as
// the script named by VORN_STUB_SCRIPT says and appends one line per call to
// the file named by VORN_STUB_LOG:
//   <entry> <code> <thread id> <open|closed> <hex of the context's first 64 bytes>
// plus "attach <code>" and "detach <code>" when the library is loaded and freed.
//
// Script lines: <code or *> <entry> <result> [key=value ...]; the first line
// that matches the code and entry decides. sleep=N (any entry) holds the call
// N ms and then logs "leave <entry> <code> <thread id>". Keys of a successful fltInfo:
// w, h, bpp, fmt, pages (a page asked beyond them answers -310), data=1
// (leave a global block in the page record for fltFreeData). Without a
// matching line fltInfo answers -9 and every other entry 1.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "modules/module_interface.h"

namespace {

HMODULE g_self = nullptr;
char g_code[4] = "???";

void Append(const char* line) {
    char path[MAX_PATH];
    if (!GetEnvironmentVariableA("VORN_STUB_LOG", path, sizeof path)) return;
    HANDLE f = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written;
    WriteFile(f, line, DWORD(strlen(line)), &written, nullptr);
    WriteFile(f, "\n", 1, &written, nullptr);
    CloseHandle(f);
}

void LogCall(const char* entry, const void* context, bool open) {
    char line[512];
    int n = snprintf(line, sizeof line, "%s %s %lu %s ", entry, g_code, GetCurrentThreadId(), open ? "open" : "closed");
    const auto* bytes = static_cast<const unsigned char*>(context);
    for (int i = 0; bytes && i < 64 && n < int(sizeof line) - 3; ++i) n += snprintf(line + n, 3, "%02x", bytes[i]);
    Append(line);
}

struct Answer {
    int result;
    int w = 0, h = 0, bpp = 0, fmt = 0, pages = 1, data = 0, sleep = 0;
};

// Finds the first script line for this code and entry.
bool FindAnswer(const char* entry, Answer* answer) {
    char path[MAX_PATH];
    if (!GetEnvironmentVariableA("VORN_STUB_SCRIPT", path, sizeof path)) return false;
    FILE* f = fopen(path, "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        char code[16], name[64];
        int result, used = 0;
        if (sscanf(line, "%15s %63s %d %n", code, name, &result, &used) < 3) continue;
        if ((strcmp(code, "*") != 0 && _stricmp(code, g_code) != 0) || strcmp(name, entry) != 0) continue;
        found = true;
        answer->result = result;
        for (char* token = strtok(line + used, " \t\r\n"); token; token = strtok(nullptr, " \t\r\n")) {
            char key[16];
            int value;
            if (sscanf(token, "%15[^=]=%d", key, &value) != 2) continue;
            if (!strcmp(key, "w"))
                answer->w = value;
            else if (!strcmp(key, "h"))
                answer->h = value;
            else if (!strcmp(key, "bpp"))
                answer->bpp = value;
            else if (!strcmp(key, "fmt"))
                answer->fmt = value;
            else if (!strcmp(key, "pages"))
                answer->pages = value;
            else if (!strcmp(key, "data"))
                answer->data = value;
            else if (!strcmp(key, "sleep"))
                answer->sleep = value;
        }
    }
    fclose(f);
    return found;
}

int Simple(const char* entry, void* context) {
    LogCall(entry, context, false);
    Answer answer{1};
    FindAnswer(entry, &answer);
    if (answer.sleep > 0) {
        Sleep(DWORD(answer.sleep));
        char line[96];
        snprintf(line, sizeof line, "leave %s %s %lu", entry, g_code, GetCurrentThreadId());
        Append(line);
    }
    return answer.result;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_self = instance;
        char path[MAX_PATH];
        const DWORD n = GetModuleFileNameA(instance, path, MAX_PATH);
        const char* name = n ? strrchr(path, '\\') : nullptr;
        name = name ? name + 1 : path;
        if (strlen(name) >= 5) {
            memcpy(g_code, name + 2, 3);
            for (char& c : g_code) c = char(toupper(c));
            g_code[3] = 0;
        }
        char line[32];
        snprintf(line, sizeof line, "attach %s", g_code);
        Append(line);
    } else if (reason == DLL_PROCESS_DETACH) {
        char line[32];
        snprintf(line, sizeof line, "detach %s", g_code);
        Append(line);
    }
    return TRUE;
}

int32_t VORN_MODULE_API fltInfo(void* raw) {
    auto* context = static_cast<InfoContext*>(raw);
    LogCall("fltInfo", raw, context && context->fileHandle != -1);
    Answer answer{MODULE_INVALID_FORMAT};
    FindAnswer("fltInfo", &answer);
    if (answer.result != MODULE_OK || !context || !context->info) return answer.result;
    const int asked = context->pageRecord && context->pageRecord->pageAsked > 0 ? context->pageRecord->pageAsked : 1;
    if (asked > answer.pages) return MODULE_PAGE_NOT_FOUND;
    FileInfoRecord* info = context->info;
    info->format = answer.fmt;
    info->width = answer.w;
    info->height = answer.h;
    info->bitsPerPixel = answer.bpp;
    info->page = asked;
    info->pageCount = answer.pages;
    if (context->pageRecord) {
        context->pageRecord->pageCount = answer.pages;
        if (answer.data) context->pageRecord->moduleData = GlobalLock(GlobalAlloc(GMEM_MOVEABLE, 16));
    }
    return MODULE_OK;
}

// A save also logs what it was handed:
//   saved <code> w=.. h=.. bpp=.. orient=.. order=.. xres=.. yres=.. colors=.. locked=0|1
//         stamp=<w>x<h>x<bpp>|none options=<FNV-1a of the 1646 option bytes>
int32_t VORN_MODULE_API fltSave(void* raw) {
    const auto* c = static_cast<const SaveContext*>(raw);
    if (c && c->bitmap) {
        const ModuleBitmap& b = *c->bitmap;
        uint32_t hash = 2166136261u;
        const auto* o = reinterpret_cast<const unsigned char*>(&c->options);
        for (size_t i = 0; i < sizeof c->options; ++i) hash = (hash ^ o[i]) * 16777619u;
        char stamp[48] = "none";
        if (c->stamp) snprintf(stamp, sizeof stamp, "%dx%dx%d", c->stamp->width, c->stamp->height, c->stamp->bitsPerPixel);
        char line[320];
        snprintf(line, sizeof line,
                 "saved %s w=%d h=%d bpp=%d orient=%u order=%u xres=%d yres=%d colors=%u locked=%u stamp=%s "
                 "options=%08x",
                 g_code, b.width, b.height, b.bitsPerPixel, b.orientation, b.colorOrder, b.xResolution,
                 b.yResolution, b.colors, (b.flags & 0x10) ? 1u : 0u, stamp, hash);
        Append(line);
    }
    return Simple("fltSave", raw);
}

// Stream entry points: logged and answered as the script says. A started
// compressed stream gets a handle of its own.
int32_t VORN_MODULE_API fltStartSaveData(void* context) { return Simple("fltStartSaveData", context); }
int32_t VORN_MODULE_API fltSaveData(void* context) { return Simple("fltSaveData", context); }
int32_t VORN_MODULE_API fltStopSaveData(void* context) { return Simple("fltStopSaveData", context); }
int32_t VORN_MODULE_API fltStartCompressBuffer(void* context) {
    const int32_t rc = Simple("fltStartCompressBuffer", context);
    if (rc == MODULE_OK && context) static_cast<CompressContext*>(context)->stream = 0x5157;
    return rc;
}
int32_t VORN_MODULE_API fltCompressBuffer(void* context) { return Simple("fltCompressBuffer", context); }
int32_t VORN_MODULE_API fltEndCompressBuffer(void* context) { return Simple("fltEndCompressBuffer", context); }

int32_t VORN_MODULE_API fltFreeData(void* data, uint32_t) {
    LogCall("fltFreeData", nullptr, false);
    if (data) {
        HGLOBAL block = GlobalHandle(data);
        GlobalUnlock(block);
        GlobalFree(block);
    }
    return MODULE_OK;
}

}  // extern "C"
