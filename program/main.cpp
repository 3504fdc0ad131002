#include "core/Helpers.h"
#include "core/Log.h"
#include "core/RootHelper.h"
#include "core/SystemRoot.h"
#include "program/CommandLine.h"
#include "program/Leftovers.h"
#include "program/Subsystems.h"
#include "settings/Settings.h"
#include "web/server/WebServer.h"

#include <filesystem>
#include <unistd.h>
#include <utility>

namespace
{
// The program changes its working folder at start-up; a system root given as a relative
// path is therefore fixed to the folder it was started in.
void LoadSystemRoot()
{
    SystemRoot::LoadFromEnvironment();
    const std::string root = SystemRoot::Get();
    if (root.front() == '/')
        return;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(root, error);
    if (!error)
        SystemRoot::Set(absolute.string());
}

// The split hands the program to an unprivileged user, who must then still reach the
// settings folder (every save) and the root helper's socket (every privileged request).
// When it cannot, for example below a folder only root may enter, the program does not
// split and stays at root level, saying why.
void KeepRootUnlessTheUserReachesItsFiles()
{
    if (!Helpers::IsRoot() || Helpers::IsRemainRoot())
        return;
    const int user = RootHelper::FindUnprivilegedUser();
    if (user < 0)
        return; // the root helper says so itself
    const std::string socketFolder =
        std::filesystem::path(SystemRoot::Resolve(SystemRoot::RootHelperSocket)).parent_path().string();
    const std::pair<std::string, int> needs[] = {
        {Settings::Instance().settingsFolder, W_OK | X_OK},
        {socketFolder, X_OK},
    };
    for (const auto& [path, mode] : needs)
    {
        if (RootHelper::CanUserAccess(user, path, mode))
            continue;
        Log::Instance().AddEscaped(LogType::Warning, "The unprivileged user " + std::to_string(user) +
                                                         " cannot reach '" + path +
                                                         "': the application remains at root level.");
        Helpers::SetRemainRoot(true);
        return;
    }
}
} // namespace

// The order of the program's life. The process-wide objects are created in this order
// (log and settings, root helper, web server and what its start sequence brings up,
// program/StartSequence.cpp) and destroyed in the reverse order at exit, so the root
// helper is told to end before the settings and the log go away.
int main(int argc, char** argv)
{
    ConnectSubsystems();
    LoadSystemRoot();
    const char* programPath = argc > 0 && argv[0] ? argv[0] : "";

    // Only a start of the program meets the running one; help and information always answer.
    if (IsStartRequested(argc, argv) && IsAnotherInstanceRunning(programPath))
    {
        Log::Instance().Add(LogType::Error, "Another instance of this application is already running!");
        Log::Instance().AddEscaped(LogType::Info, "Running instance: " + GetInstanceHolder());
        return 1;
    }

    if (!ParseCommandLine(argc, argv))
        return 0;

    KeepRootUnlessTheUserReachesItsFiles();
    // May fork: the child serves the root-helper socket until it is told to end.
    if (!RootHelper::Instance().Split())
        return 0;

    Settings::Instance().LoadAll();
    RemoveLeftovers();

    WebServer& server = WebServer::Instance();
    server.Start();
    server.WaitForStop();
    server.Stop();

    return Helpers::OnExit();
}
