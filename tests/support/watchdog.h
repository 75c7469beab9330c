// A watchdog for code that could hang (threads taking turns, waits on
// events): while it lives, a thread of its own waits; when the time runs out
// before the watchdog goes, it reports what hung and ends the process with a
// failure, so a hang fails the test program rather than stalling it.
#pragma once

#include <windows.h>

#include <stdio.h>

#include <string>

class Watchdog {
public:
    Watchdog(std::string what, DWORD milliseconds) : what_(std::move(what)), milliseconds_(milliseconds) {
        done_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, &Watch, this, 0, nullptr);
    }
    ~Watchdog() {
        SetEvent(done_);
        if (thread_) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
        CloseHandle(done_);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    bool armed() const { return thread_ != nullptr && done_ != nullptr; }

private:
    static DWORD WINAPI Watch(void* self) {
        auto* w = static_cast<Watchdog*>(self);
        if (WaitForSingleObject(w->done_, w->milliseconds_) == WAIT_TIMEOUT) {
            fprintf(stderr, "HANG: %s did not end within %lu ms\n", w->what_.c_str(),
                    static_cast<unsigned long>(w->milliseconds_));
            fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
        return 0;
    }
    std::string what_;
    DWORD milliseconds_;
    HANDLE done_ = nullptr;
    HANDLE thread_ = nullptr;
};
