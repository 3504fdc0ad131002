/*
 * Decides by text alone, without touching the file system, whether a name or folder stays below
 * the folder it is joined to.
 */
#include "settings/SafeName.h"

#include "core/Log.h"

bool SafeName::IsPlainName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool SafeName::IsRelativeFolder(const std::string& folder)
{
    if (folder.empty() || folder.front() == '/')
        return false;
    size_t start = 0;
    while (true)
    {
        const size_t end = folder.find('/', start);
        // Each component must pass on its own: "a/../b" fails at "..", and "a//b" or "a/" fails at
        // an empty component.
        if (!IsPlainName(folder.substr(start, end == std::string::npos ? std::string::npos : end - start)))
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

void SafeName::LogRefused(const std::string& source, const char* key, const std::string& value)
{
    ProgramLog().AddFormatted(LogType::Warning,
                              "'%s', key '%s': '%s' refused, only a name inside its folder is accepted", source.c_str(),
                              key, value.c_str());
}
