#include "core/Helpers.h"

#include "core/Log.h"
#include "core/Mutex.h"
#include "core/ProgramRunner.h"
#include "core/RootHelper.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <pthread.h>
#include <thread>

namespace
{
// Written by the web pages' exit and update routes while the main thread waits for the
// stop; read by the main thread after the web server has stopped.
std::atomic<int> exitMode{Helpers::ExitModeQuit};
std::atomic<int> updateMode{0};
std::atomic<void (*)()> exitSaver{nullptr};
Mutex updateDigestMutex;
std::string updateDigest GUARDED_BY(updateDigestMutex);

// How long the main thread gives the exit thread after the first 100 ms: the root
// helper's wait before a reboot, shutdown or program replacement plus the time limit of
// the outside program it runs, and a margin.
constexpr auto ExitThreadLimit = RootHelper::ExitDelay + ProgramRunner::DefaultTimeout + std::chrono::seconds(5);

// Tells the main thread that the exit thread has done its part. Shared, so that a
// detached exit thread never touches a finished stack frame.
struct ExitThreadState
{
    Mutex mutex;
    std::condition_variable condition;
    bool done GUARDED_BY(mutex) = false;
};
} // namespace

void Helpers::SetExitMode(int mode)
{
    exitMode.store(mode);
}

void Helpers::SetUpdateMode(int mode)
{
    updateMode.store(mode);
}

void Helpers::SetUpdateDigest(const std::string& digest)
{
    MutexLock lock(updateDigestMutex);
    updateDigest = digest;
}

std::string Helpers::GetUpdateDigest()
{
    MutexLock lock(updateDigestMutex);
    return updateDigest;
}

void Helpers::ResetExitModes()
{
    exitMode.store(Helpers::ExitModeQuit);
    updateMode.store(0);
    SetUpdateDigest({});
}

int Helpers::GetExitMode()
{
    return exitMode.load();
}

int Helpers::GetUpdateMode()
{
    return updateMode.load();
}

void Helpers::OnExitThread()
{
    RootHelper::Instance().HandleExit(exitMode.load(), updateMode.load(), GetUpdateDigest());
}

void Helpers::SetExitSaver(void (*saver)())
{
    exitSaver.store(saver);
}

int Helpers::OnExit()
{
    const int mode = exitMode.load();
    void (*saver)() = exitSaver.load();
    if (mode != ExitModeWebClosed && saver)
        saver();

    if (mode == ExitModeQuit)
        return 0;
    if (mode == ExitModeRestart)
        return RestartExitCode;

    // Everything else goes through the root helper on a thread of its own. The main
    // thread waits until the exit thread has handed over its request (with the split the
    // helper answers only after carrying it out; without it the action runs right in the
    // exit thread), so that the request is served before the "Exit" that the root
    // helper's destruction sends, and so that the action is not cut off by the end of
    // this process.
    auto state = std::make_shared<ExitThreadState>();
    std::thread exitThread(
        [state]
        {
            pthread_setname_np(pthread_self(), "Exit");
            OnExitThread();
            MutexLock lock(state->mutex);
            state->done = true;
            state->condition.notify_all();
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    if (mode == ExitModeShutdown)
        Log::Instance().Add(LogType::Error, "Shutdown!");
    else if (mode == ExitModeReboot)
        Log::Instance().Add(LogType::Error, "Reboot!");

    bool done;
    {
        UniqueLock lock(state->mutex);
        done = lock.WaitFor(state->condition, ExitThreadLimit, [&]() REQUIRES(state->mutex) { return state->done; });
    }
    if (done)
        exitThread.join();
    else
        exitThread.detach();
    return 0;
}
