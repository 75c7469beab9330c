// Helpers for tests against Wine's manager: a host window, a session owner and
// a watcher that answers the manager's "Select Source" dialog.
#pragma once

#include "twain/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

// Gives a test what a session with Wine's manager needs: a parent window, the session itself and
// somebody to answer its modal dialog. The window's handle goes into the ApplicationInfo that
// Session opens with and keeps, so declare the HostWindow first; locals die in reverse order and
// the handle then outlives CloseSession. The watcher polls from a thread of its own, because the
// thread that raises the dialog is held inside it, and it must exist before that call.
class HostWindow {
public:
    HostWindow() {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "VornTestHost";
        // A second HostWindow in one process cannot register the class again; the result is
        // ignored because the window is then created from the class already there.
        RegisterClassA(&wc);
        hwnd_ = CreateWindowExA(0, "VornTestHost", "host", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                wc.hInstance, nullptr);
    }
    ~HostWindow() { DestroyWindow(hwnd_); }
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;
    HWND get() const { return hwnd_; }

private:
    HWND hwnd_;
};

// Hidden session windows of this process (tests run side by side on one desktop).
inline int OwnHiddenWindows() {
    struct Count {
        static BOOL CALLBACK Each(HWND h, LPARAM p) {
            DWORD pid = 0;
            GetWindowThreadProcessId(h, &pid);
            char cls[64] = {};
            GetClassNameA(h, cls, sizeof(cls));
            if (pid == GetCurrentProcessId() && !strcmp(cls, "MAIN_TAWIN_THREAD_WINDOW")) ++*reinterpret_cast<int*>(p);
            return TRUE;
        }
    };
    int n = 0;
    EnumWindows(Count::Each, reinterpret_cast<LPARAM>(&n));
    return n;
}

inline ApplicationInfo MakeAppInfo(HWND window, const char* name = "Engine tests") {
    ApplicationInfo info = {};
    info.StructSize = 808;
    info.Window = window;
    strcpy(info.Manufacturer, "VORN Tests");
    strcpy(info.ProductFamily, "Engine");
    strcpy(info.VersionInfo, "1.0");
    // Copies at most one character less than the field holds; the zeroed struct supplies the
    // terminator even when the name is cut.
    strncpy(info.AppName, name, sizeof(info.AppName) - 1);
    return info;
}

// A session that closes itself.
class Session {
public:
    explicit Session(HWND host, const char* name = "Engine tests") : info_(MakeAppInfo(host, name)) {
        rc_ = OpenSession(&s_, &info_);
    }
    ~Session() {
        // An open that left s_ null has nothing to close.
        if (s_) CloseSession(&s_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    TwainSession* get() const { return s_; }
    TwainSession* operator->() const { return s_; }
    int32_t rc() const { return rc_; }
    const ApplicationInfo& info() const { return info_; }

private:
    ApplicationInfo info_;
    TwainSession* s_ = nullptr;
    int32_t rc_;
};

// Finds this process's "Select Source" dialog and picks an entry (or cancels).
class SelectDialogWatcher {
public:
    // pick < 0: press Cancel; else select list entry `pick` and press OK.
    explicit SelectDialogWatcher(int pick) : pick_(pick), thread_([this] { Run(); }) {}
    ~SelectDialogWatcher() {
        // Run looks at the flag between sleeps, so the join waits for about one 50 ms pass rather
        // than the full search.
        stop_ = true;
        thread_.join();
    }
    SelectDialogWatcher(const SelectDialogWatcher&) = delete;
    SelectDialogWatcher& operator=(const SelectDialogWatcher&) = delete;
    bool answered() const { return answered_; }
    int entries() const { return entries_; }
    std::string firstEntry() const { return first_; }

private:
    static BOOL CALLBACK Find(HWND h, LPARAM p) {
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        char cls[32] = {}, title[64] = {};
        GetClassNameA(h, cls, sizeof(cls));
        GetWindowTextA(h, title, sizeof(title));
        if (pid == GetCurrentProcessId() && !strcmp(cls, "#32770") && !strcmp(title, "Select Source") &&
            IsWindowVisible(h)) {
            *reinterpret_cast<HWND*>(p) = h;
            return FALSE;
        }
        return TRUE;
    }
    void Run() {
        // 200 passes of 50 ms give the dialog about ten seconds to appear; after that answered()
        // stays false.
        for (int i = 0; i < 200 && !stop_ && !answered_; ++i) {
            Sleep(50);
            HWND dialog = nullptr;
            EnumWindows(Find, reinterpret_cast<LPARAM>(&dialog));
            if (!dialog) continue;
            HWND list = GetDlgItem(dialog, 1001);
            entries_ = list ? static_cast<int>(SendMessageA(list, LB_GETCOUNT, 0, 0)) : 0;
            if (entries_ > 0) {
                char text[256] = {};
                SendMessageA(list, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(text));
                first_ = text;
            }
            if (pick_ >= 0 && list) SendMessageA(list, LB_SETCURSEL, pick_, 0);
            // Posted, not sent, so this thread does not wait while the dialog closes.
            PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(pick_ >= 0 ? IDOK : IDCANCEL, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(dialog, pick_ >= 0 ? IDOK : IDCANCEL)));
            // Set last: first_ is a plain string, so read firstEntry() only after answered() is
            // true.
            answered_ = true;
        }
    }
    int pick_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answered_{false};
    std::atomic<int> entries_{0};
    std::string first_;
    // Declared last so that the flags and results Run uses are constructed before the thread
    // starts.
    std::thread thread_;
};
