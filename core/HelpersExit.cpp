#include "core/Helpers.h"

#include "core/Log.h"
#include "core/MessageTable.h"
#include "core/ProgramRunner.h"
#include "core/RootHelper.h"
#include "settings/Settings.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace
{
// Written by the web pages' exit and update routes while the main thread waits for the
// stop; read by the main thread after the web server has stopped.
std::atomic<int> exitMode{Helpers::ExitModeQuit};
std::atomic<int> updateMode{0};

// How long the main thread gives the exit thread after the first 100 ms: the root
// helper's wait before a reboot, shutdown or program replacement plus the time limit of
// the outside program it runs, and a margin.
constexpr auto ExitThreadLimit = RootHelper::ExitDelay + ProgramRunner::DefaultTimeout + std::chrono::seconds(5);

// Tells the main thread that the exit thread has done its part. Shared, so that a
// detached exit thread never touches a finished stack frame.
struct ExitThreadState
{
    std::mutex mutex; // guards done
    std::condition_variable condition;
    bool done = false;
};

void WriteTextFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return;
    out << text;
    out.close();
    if (!out.fail())
        return;
    // A full disk, for instance: no empty or cut-short file is left to be taken for the
    // whole record.
    std::remove(path.c_str());
    Log::Instance().AddFormatted(LogType::Error, MessageTable::Get(24), path.c_str());
}
} // namespace

void Helpers::SetExitMode(int mode)
{
    exitMode.store(mode);
}

void Helpers::SetUpdateMode(int mode)
{
    updateMode.store(mode);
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
    RootHelper::Instance().HandleExit(exitMode.load(), updateMode.load());
}

int Helpers::OnExit()
{
    const int mode = exitMode.load();
    Settings& settings = Settings::Instance();

    if (mode != ExitModeWebClosed && settings.saveAtExit.value)
    {
        // Both files carry the same time stamp. A file that cannot be opened is skipped;
        // the settings are saved regardless.
        const std::string name = GetDateTime(true) + ".html";
        const std::string systemName = settings.systemName.value;
        // The log document puts the name into its title as it is given.
        WriteTextFile(settings.directoryLog.value + "/log_" + name,
                      Log::Instance().GetHtmlDocument(Log::EscapeHtml(systemName)));
        WriteTextFile(settings.directoryReport.value + "/report_" + name,
                      settings.changeHistory.ToHtmlReport(systemName));
        settings.SaveAll();
    }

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
            std::lock_guard lock(state->mutex);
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
        std::unique_lock lock(state->mutex);
        done = state->condition.wait_for(lock, ExitThreadLimit, [&] { return state->done; });
    }
    if (done)
        exitThread.join();
    else
        exitThread.detach();
    return 0;
}
