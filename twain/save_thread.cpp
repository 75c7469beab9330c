// The page-saving thread: in thread mode each strip is saved on a thread of
// its own while the transfer loop waits for it before it asks the source for
// the next strip, so the session is never touched by both at once and no two
// saves overlap. The thread's status is its exit code, which the join hands
// to the loop; a thread that cannot be started leaves the save to the caller.
#include "engine.h"

namespace {

SaverThreadStarter g_starter = nullptr;

DWORD WINAPI SaverThreadProc(void* argument) {
    auto* session = static_cast<TwainSession*>(argument);
    int32_t rc = VS_NO_MEMORY;
    try {
        rc = session->SaveStripNow();
    } catch (...) {}
    // The thread's kernel and file-layer records go with it: threads end
    // unannounced in this process, so nothing else would let them go.
    ReleaseKernelThreadData(0);
    return static_cast<DWORD>(rc);
}

}  // namespace

void SetSaverThreadStarter(SaverThreadStarter starter) { g_starter = starter; }

int32_t TwainSession::StartSaverThread() {
    SaverThreadId = 0;
    HANDLE thread = g_starter ? g_starter(&SaverThreadProc, this, &SaverThreadId)
                              : CreateThread(nullptr, 0, &SaverThreadProc, this, 0, &SaverThreadId);
    if (!thread) return SaveStripNow();  // saved on this thread instead
    SaverThread = thread;
    return VS_OK;
}

int32_t TwainSession::JoinSaverThread() {
    if (!SaverThread) return VS_OK;
    SetThreadPriority(SaverThread, THREAD_PRIORITY_TIME_CRITICAL);
    WaitForSingleObject(SaverThread, INFINITE);
    DWORD code = static_cast<DWORD>(VS_FAIL);
    if (!GetExitCodeThread(SaverThread, &code)) code = static_cast<DWORD>(VS_FAIL);
    CloseHandle(SaverThread);
    SaverThread = nullptr;
    SaverThreadId = 0;
    return static_cast<int32_t>(code);
}
