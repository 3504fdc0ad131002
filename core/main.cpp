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
} // namespace

// The order of the program's life. The process-wide objects are created in this order
// (log and settings, root helper, web server and what it creates) and destroyed in the
// reverse order at exit, so the root helper is told to end before the settings and the
// log go away.
int main(int argc, char** argv)
{
    ConnectSubsystems();
    LoadSystemRoot();
    const char* programPath = argc > 0 && argv[0] ? argv[0] : "";

    if (IsAnotherInstanceRunning(programPath))
    {
        Log::Instance().Add(LogType::Error, "Another instance of this application is already running!");
        return 1;
    }

    if (!ParseCommandLine(argc, argv))
        return 0;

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
