// The hot-key window: a thread binds one system-wide hot key to a callback
// through a hidden top-most popup of its own, which owns the registration
// and receives the hot-key message while the thread serves its messages.
// The window class lives while the kernel has thread blocks.
#include "kernel.h"
#include "kernel_internal.h"

namespace {

// The class and its windows belong to the process's main module.
HINSTANCE ClassInstance() { return GetModuleHandleA(nullptr); }

bool IsHotKeyWindow(HWND w) {
    if (!w || !IsWindow(w)) return false;
    char name[32] = {};
    return GetClassNameA(w, name, sizeof name) > 0 && lstrcmpA(name, HOTKEY_WINDOW_CLASS) == 0;
}

// On the window's own thread: true when the hot key was registered to it.
bool DestroyHotKeyWindow(HWND w) {
    const BOOL unregistered = UnregisterHotKey(w, HOTKEY_ID);
    DestroyWindow(w);
    return unregistered != FALSE;
}

int32_t RemoveHotKey(KernelThreadBlock* b) {
    HWND w = b->hotKeyWindow;
    b->hotKeyWindow = nullptr;
    if (!w || !IsWindow(w)) return VS_NO_HOTKEY;
    return DestroyHotKeyWindow(w) ? VS_OK : VS_NO_HOTKEY;
}

}  // namespace

void RegisterHotKeyClass() {
    WNDCLASSA c = {};
    c.lpfnWndProc = HotKeyWindowProc;
    c.hInstance = ClassInstance();
    c.lpszClassName = HOTKEY_WINDOW_CLASS;
    // A class still there (its last window belonged to a thread that had not
    // closed it when the blocks went) is the same class: it is used as it is.
    RegisterClassA(&c);
}

void UnregisterHotKeyClass() { UnregisterClassA(HOTKEY_WINDOW_CLASS, ClassInstance()); }

void RemoveBlockHotKey(KernelThreadBlock* b) {
    HWND w = b->hotKeyWindow;
    b->hotKeyWindow = nullptr;
    if (!IsHotKeyWindow(w)) return;  // gone with its thread, or never made
    DWORD process = 0;
    const DWORD thread = GetWindowThreadProcessId(w, &process);
    if (thread == GetCurrentThreadId())
        DestroyHotKeyWindow(w);
    else if (process == GetCurrentProcessId())
        PostMessageA(w, WM_CLOSE, 0, 0);  // a window is destroyed only by its own thread
}

extern "C" {

LRESULT CALLBACK HotKeyWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE: {
            const KernelThreadBlock* b = CurrentKernelBlock();
            const int32_t key = static_cast<int32_t>(b->hotKeyVirtualKey);
            if (key > 0 && !RegisterHotKey(window, HOTKEY_ID, b->hotKeyModifiers, static_cast<UINT>(key))) return -1;
            return 0;
        }
        case WM_HOTKEY:
            if (wParam == HOTKEY_ID) {
                const KernelThreadBlock* b = CurrentKernelBlock();
                if (b->hotKeyCallback && b->hotKeyCallback(static_cast<int32_t>(b->hotKeyVirtualKey),
                                                           b->hotKeyModifiers, b->hotKeyUserData) != VS_OK)
                    DestroyHotKeyWindow(window);
            }
            return 0;
        case WM_DESTROY: UnregisterHotKey(window, HOTKEY_ID); break;
        default: break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

int32_t VORN_API SetHotKeyCallback(int32_t virtualKey, uint32_t modifiers, HotKeyCallback callback, void* userData) {
    if (virtualKey == 0 || !callback) return RemoveHotKey(CurrentKernelBlock());
    // The window's procedure reads the key from the thread's block, and a
    // later removal looks for the window there. Set on the shared fallback
    // block (no memory for the thread's own), the procedure's lookup could
    // meanwhile make the thread a block without the key: no window then.
    KernelThreadBlock* b = GetKernelThreadBlock();
    if (!b) return VS_HOTKEY_WINDOW;
    if (b->hotKeyWindow) RemoveHotKey(b);
    b->hotKeyVirtualKey = static_cast<uint32_t>(virtualKey);
    b->hotKeyModifiers = modifiers;
    b->hotKeyCallback = callback;
    b->hotKeyUserData = userData;
    HWND w = CreateWindowExA(WS_EX_TOPMOST, HOTKEY_WINDOW_CLASS, "", WS_POPUP, 0, 0, 20, 20, nullptr, nullptr,
                             ClassInstance(), nullptr);
    b->hotKeyWindow = w;
    return w ? VS_OK : VS_HOTKEY_WINDOW;
}

}  // extern "C"
