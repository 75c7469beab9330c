// The hot-key window and its class, with real windows on the harness's
// display: a key typed through the input queue reaches the thread that
// registered the hot key, and the registration ends with that thread.
#include "test_util.h"

#include <atomic>

namespace {

// Keys no other program of the test run uses; without modifiers, so that the
// typed key leaves no modifier state behind for other windows.
constexpr int32_t kKey = VK_F24;
constexpr int32_t kOtherKey = VK_F23;

struct Seen {
    std::atomic<int> calls{0};
    DWORD thread = 0;
    int32_t key = 0;
    uint32_t modifiers = 0;
    void* user = nullptr;
    int32_t answer = 1;
};

int32_t VORN_API Record(int32_t key, uint32_t modifiers, void* user) {
    auto* s = static_cast<Seen*>(user);
    s->thread = GetCurrentThreadId();
    s->key = key;
    s->modifiers = modifiers;
    s->user = user;
    ++s->calls;
    return s->answer;
}

void TypeKey(int32_t key) {
    INPUT in[2] = {};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = static_cast<WORD>(key);
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(2, in, sizeof(INPUT));
}

// Serves the thread's messages until `done` holds or the time is up.
template <typename F>
bool PumpUntil(F done, DWORD ms) {
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > ms) return false;
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return true;
}

// True when nobody holds the key: it can be registered (and is let go again).
bool KeyIsFree(int32_t key) {
    if (!RegisterHotKey(nullptr, 0x3000, 0, static_cast<UINT>(key))) return false;
    UnregisterHotKey(nullptr, 0x3000);
    return true;
}

bool ClassRegistered(WNDCLASSA* out = nullptr) {
    WNDCLASSA c = {};
    const bool there = GetClassInfoA(GetModuleHandleA(nullptr), HOTKEY_WINDOW_CLASS, &c) != FALSE;
    if (out) *out = c;
    return there;
}

}  // namespace

TEST(HotKey, TypedKeyReachesTheRegisteredThread) {
    Seen seen;
    DWORD worker = 0;
    RunOnThread([&] {
        worker = GetCurrentThreadId();
        ASSERT_EQ(SetHotKeyCallback(kKey, 0, Record, &seen), VS_OK);
        HWND w = GetKernelThreadBlock()->hotKeyWindow;
        ASSERT_TRUE(IsWindow(w));
        char name[64] = {};
        GetClassNameA(w, name, sizeof name);
        EXPECT_STREQ(name, HOTKEY_WINDOW_CLASS);
        EXPECT_FALSE(IsWindowVisible(w));
        EXPECT_TRUE(GetWindowLongA(w, GWL_EXSTYLE) & WS_EX_TOPMOST);
        EXPECT_FALSE(KeyIsFree(kKey)) << "the window holds the key";

        TypeKey(kKey);
        EXPECT_TRUE(PumpUntil([&] { return seen.calls > 0; }, 5000)) << "no hot-key message";
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.thread, worker);
        EXPECT_EQ(seen.key, kKey);
        EXPECT_EQ(seen.modifiers, 0u);
        EXPECT_EQ(seen.user, &seen);
        EXPECT_TRUE(IsWindow(w)) << "an answer of 1 keeps the hot key";

        // An answer other than 1 removes the hot key with its window.
        seen.answer = 0;
        TypeKey(kKey);
        EXPECT_TRUE(PumpUntil([&] { return seen.calls > 1; }, 5000));
        EXPECT_FALSE(IsWindow(w));
        EXPECT_TRUE(KeyIsFree(kKey));
        EXPECT_EQ(SetHotKeyCallback(0, 0, nullptr, nullptr), VS_NO_HOTKEY) << "already gone";
    });
}

TEST(HotKey, PostedHotKeyMessageCarriesTheStoredKeyAndModifiers) {
    Seen seen;
    RunOnThread([&] {
        const uint32_t mods = MOD_CONTROL | MOD_SHIFT;
        ASSERT_EQ(SetHotKeyCallback(kOtherKey, mods, Record, &seen), VS_OK);
        HWND w = GetKernelThreadBlock()->hotKeyWindow;
        // Another identifier is not the kernel's hot key.
        PostMessageA(w, WM_HOTKEY, 7, 0);
        PostMessageA(w, WM_HOTKEY, HOTKEY_ID, 0);
        EXPECT_TRUE(PumpUntil([&] { return seen.calls > 0; }, 5000));
        PumpUntil([] { return false; }, 50);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.key, kOtherKey);
        EXPECT_EQ(seen.modifiers, mods);
        EXPECT_EQ(SetHotKeyCallback(kOtherKey, 0, nullptr, nullptr), VS_OK) << "a null callback removes it";
        EXPECT_FALSE(IsWindow(w));
        EXPECT_EQ(SetHotKeyCallback(0, 0, nullptr, nullptr), VS_NO_HOTKEY);
    });
}

TEST(HotKey, SecondSetReplacesTheFirst) {
    Seen seen;
    RunOnThread([&] {
        ASSERT_EQ(SetHotKeyCallback(kKey, 0, Record, &seen), VS_OK);
        HWND first = GetKernelThreadBlock()->hotKeyWindow;
        ASSERT_EQ(SetHotKeyCallback(kOtherKey, 0, Record, &seen), VS_OK);
        EXPECT_FALSE(IsWindow(first));
        EXPECT_TRUE(KeyIsFree(kKey));
        EXPECT_FALSE(KeyIsFree(kOtherKey));
        EXPECT_EQ(SetHotKeyCallback(0, 0, nullptr, nullptr), VS_OK);
        EXPECT_TRUE(KeyIsFree(kOtherKey));
    });
}

TEST(HotKey, KeyHeldElsewhereGivesNoWindow) {
    ASSERT_TRUE(RegisterHotKey(nullptr, 0x3001, 0, kKey));
    Seen seen;
    RunOnThread([&] {
        EXPECT_EQ(SetHotKeyCallback(kKey, 0, Record, &seen), VS_HOTKEY_WINDOW);
        EXPECT_EQ(GetKernelThreadBlock()->hotKeyWindow, nullptr);
        EXPECT_EQ(SetHotKeyCallback(0, 0, nullptr, nullptr), VS_NO_HOTKEY);
    });
    UnregisterHotKey(nullptr, 0x3001);
}

// A thread whose block cannot be made while it sets a hot key: the answer
// says what happened, and a hot key reported as set is one that the thread
// holds and can remove again.
TEST(HotKey, NoBlockForTheThreadGivesNoHalfSetHotKey) {
    SeamGuard seam;
    GetKernelThreadBlock();  // the kernel's slot exists: a new thread only needs its block
    Seen seen;
    RunOnThread([&] {
        KernelSeamFailNth(SEAM_HEAP, 1);  // the thread's block
        EXPECT_EQ(SetHotKeyCallback(kKey, 0, Record, &seen), VS_HOTKEY_WINDOW);
        KernelSeamReset();
        EXPECT_TRUE(KeyIsFree(kKey));
        EXPECT_EQ(SetHotKeyCallback(0, 0, nullptr, nullptr), VS_NO_HOTKEY);
        // With memory back the thread sets and removes its hot key as usual.
        ASSERT_EQ(SetHotKeyCallback(kKey, 0, Record, &seen), VS_OK);
        EXPECT_FALSE(KeyIsFree(kKey));
        EXPECT_EQ(SetHotKeyCallback(0, 0, nullptr, nullptr), VS_OK);
        EXPECT_TRUE(KeyIsFree(kKey));
    });
    EXPECT_TRUE(KeyIsFree(kKey));
}

TEST(HotKey, RegistrationEndsWithTheThread) {
    Seen seen;
    // A thread that ends with its hot key set: its window goes with it.
    RunOnThread([&] { ASSERT_EQ(SetHotKeyCallback(kKey, 0, Record, &seen), VS_OK); });
    EXPECT_TRUE(KeyIsFree(kKey));
    // A thread whose block is released (thread detach) loses its hot key then.
    RunOnThread([&] {
        ASSERT_EQ(SetHotKeyCallback(kKey, 0, Record, &seen), VS_OK);
        HWND w = GetKernelThreadBlock()->hotKeyWindow;
        ReleaseKernelThreadData(0);
        EXPECT_FALSE(IsWindow(w));
        EXPECT_TRUE(KeyIsFree(kKey));
    });
    // And another thread can take the key.
    RunOnThread([&] {
        EXPECT_EQ(SetHotKeyCallback(kKey, 0, Record, &seen), VS_OK);
        EXPECT_EQ(SetHotKeyCallback(0, 0, nullptr, nullptr), VS_OK);
    });
}

TEST(HotKey, WindowClassLivesWithTheThreadBlocks) {
    GetKernelThreadBlock();
    WNDCLASSA c;
    ASSERT_TRUE(ClassRegistered(&c));
    EXPECT_EQ(c.lpfnWndProc, &HotKeyWindowProc);
    EXPECT_EQ(c.style, 0u);
    EXPECT_EQ(c.cbClsExtra, 0);
    EXPECT_EQ(c.cbWndExtra, 0);
    EXPECT_EQ(c.hIcon, nullptr);
    EXPECT_EQ(c.hCursor, nullptr);
    EXPECT_EQ(c.hbrBackground, nullptr);
    // Process detach: the last block takes the class (and this thread's hot key) along.
    Seen seen;
    ASSERT_EQ(SetHotKeyCallback(kKey, 0, Record, &seen), VS_OK);
    ReleaseKernelThreadData(1);
    EXPECT_FALSE(ClassRegistered());
    EXPECT_TRUE(KeyIsFree(kKey));
    // The next kernel call starts afresh, and so does the class.
    ASSERT_NE(GetKernelThreadBlock(), nullptr);
    EXPECT_TRUE(ClassRegistered());
}
