// Answers this process's prompts of the configuration search (the test dialog
// and the feeder's message boxes, captioned "Test Scanner Configuration") from
// a thread of its own, so that a search never waits for a user.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PromptWatcher {
    static constexpr const wchar_t* kCaption = L"Test Scanner Configuration";

public:
    // answers[i]: the button pressed on prompt i (IDOK, IDCANCEL or 1000 "OK to All"); later prompts get IDOK.
    explicit PromptWatcher(std::vector<int> answers = {}) : answers_(std::move(answers)), thread_([this] { Run(); }) {}
    ~PromptWatcher() {
        stop_ = true;
        thread_.join();
    }
    PromptWatcher(const PromptWatcher&) = delete;
    PromptWatcher& operator=(const PromptWatcher&) = delete;
    struct Prompt {
        bool dialog;  // the test dialog (else a message box)
        std::string text;
    };
    std::vector<Prompt> prompts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return prompts_;
    }

private:
    static BOOL CALLBACK Find(HWND h, LPARAM p) {
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        char cls[32] = {};
        wchar_t title[64] = {};
        GetClassNameA(h, cls, sizeof(cls));
        // Without a message to the window's thread, which may be waiting for this one.
        InternalGetWindowText(h, title, 64);
        if (pid == GetCurrentProcessId() && !strcmp(cls, "#32770") && !wcscmp(title, kCaption) && IsWindowVisible(h)) {
            *reinterpret_cast<HWND*>(p) = h;
            return FALSE;
        }
        return TRUE;
    }
    void Run() {
        HWND last = nullptr;
        while (!stop_) {
            Sleep(20);
            HWND prompt = nullptr;
            EnumWindows(Find, reinterpret_cast<LPARAM>(&prompt));
            if (!prompt || prompt == last) continue;
            last = prompt;
            char text[1024] = {};
            const bool dialog = GetDlgItem(prompt, 1000) != nullptr;
            DWORD_PTR copied = 0;
            SendMessageTimeoutA(GetDlgItem(prompt, dialog ? 1001 : 0xFFFF), WM_GETTEXT, sizeof text,
                                reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, &copied);
            size_t index;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                index = prompts_.size();
                prompts_.push_back({dialog, text});
            }
            const int button = index < answers_.size() ? answers_[index] : IDOK;
            PostMessageA(prompt, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(prompt, button)));
            while (!stop_ && IsWindow(prompt)) Sleep(10);
            last = nullptr;
        }
    }
    std::vector<int> answers_;
    std::mutex mutex_;
    std::vector<Prompt> prompts_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
