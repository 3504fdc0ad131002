/*
 * Splits request paths and joins names to folders, giving back only files that exist below the
 * folder. JoinName and JoinPath first check the form of the name, then ResolveInside compares the
 * real paths, which also catches links.
 */
#include "web/server/DownloadPath.h"

#include "settings/SafeName.h"

#include <climits>
#include <cstdlib>
#include <memory>

namespace
{
// The canonical path (every link resolved); empty when the path does not exist.
std::string RealPath(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}
} // namespace

namespace DownloadPath
{
std::string LastComponent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderPart(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return {};
    // For "/images/2024/a/x.png" the last slash is at 14, so 13 characters from 1 give
    // "images/2024/a".
    return path.substr(1, slash - 1);
}

bool ResolveInside(const std::string& folder, const std::string& relative, std::string& real)
{
    if (folder.empty() || folder.find('\0') != std::string::npos || relative.find('\0') != std::string::npos)
        return false;
    const std::string base = RealPath(folder);
    const std::string target = RealPath(folder + "/" + relative);
    if (base.empty() || target.empty())
        return false;
    // The closing slash keeps "/data/img2/a.png" from counting as inside "/data/img".
    const std::string prefix = base == "/" ? base : base + "/";
    // The length test also refuses the folder itself, for example when relative is ".".
    if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0)
        return false;
    real = target;
    return true;
}

bool JoinName(const std::string& folder, const std::string& name, std::string& file)
{
    return SafeName::IsPlainName(name) && ResolveInside(folder, name, file);
}

bool JoinPath(const std::string& folder, const std::string& relative, std::string& file)
{
    return SafeName::IsRelativeFolder(relative) && ResolveInside(folder, relative, file);
}
} // namespace DownloadPath
