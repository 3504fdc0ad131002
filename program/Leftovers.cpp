/*
 * Collects the data folders from the settings, then sweeps them and the ZIP work folders, and logs
 * the total if anything was removed.
 */
#include "program/Leftovers.h"

#include "acquisition/Rectifier.h"
#include "core/AtomicFile.h"
#include "core/Log.h"
#include "settings/Settings.h"
#include "web/server/ZipArchive.h"

#include <string>
#include <vector>

int RemoveLeftovers()
{
    std::vector<std::string> folders;
    Settings& settings = Settings::Instance();
    {
        // Held only while the paths are copied; the sweep of the disk starts after it is released.
        RecursiveMutexLock lock(settings.Mutex());
        for (const SettingsProcessing& step : settings.processing)
            if (!step.procedurePath.value.empty() && !step.procedureName.value.empty())
                folders.push_back(step.GetDataFolder());
        folders.push_back(settings.directoryVideo.value);
    }
    folders.push_back(Rectifier::GetCalibrationFolder());

    int removed = ZipArchive::RemoveLeftoverWorkFolders();
    // A path that is not set is skipped.
    for (const std::string& folder : folders)
        if (!folder.empty())
            removed += AtomicFile::RemoveLeftovers(folder);
    if (removed > 0)
        Log::Instance().AddFormatted(LogType::Info, "Removed %d temporary files of an earlier run", removed);
    return removed;
}
