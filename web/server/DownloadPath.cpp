#include "web/server/DownloadPath.h"

#include "settings/SafeName.h"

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
    return path.substr(1, slash - 1);
}

bool JoinName(const std::string& folder, const std::string& name, std::string& file)
{
    if (folder.empty() || !SafeName::IsPlainName(name))
        return false;
    file = folder + "/" + name;
    return true;
}
} // namespace DownloadPath
