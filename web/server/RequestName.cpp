/*
 * Turns a name from a request into a path inside a folder: Existing leaves the check to
 * DownloadPath::JoinName, while Target also accepts a name that does not exist yet.
 */
#include "web/server/RequestName.h"

#include "settings/SafeName.h"
#include "web/server/DownloadPath.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace RequestName
{
bool Existing(const std::string& folder, const std::string& name, std::string& path)
{
    return DownloadPath::JoinName(folder, name, path);
}

bool Target(const std::string& folder, const std::string& name, std::string& path)
{
    if (!SafeName::IsPlainName(name))
        return false;
    // An embedded NUL would cut the path short at c_str(), so a different folder would be checked.
    if (folder.empty() || folder.find('\0') != std::string::npos)
        return false;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
    struct stat folderEntry
    {
    };
    if (!real || ::stat(real.get(), &folderEntry) != 0 || !S_ISDIR(folderEntry.st_mode))
        return false;
    // Empty for the root folder, so that "a" gives "/a" and not "//a".
    const std::string base = std::string(real.get()) == "/" ? std::string() : std::string(real.get());
    struct stat entry
    {
    };
    const std::string joined = folder + "/" + name;
    // lstat does not follow links, so a broken link also counts as existing.
    if (::lstat(joined.c_str(), &entry) == 0)
    {
        // An existing entry, a link among them, must lead to a place inside the folder.
        return DownloadPath::ResolveInside(folder, name, path);
    }
    path = base + "/" + name;
    return true;
}
} // namespace RequestName
