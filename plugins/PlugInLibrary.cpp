/*
 * Lists the plug-in libraries of a folder, checks names against that list and resolves symbols.
 * ListNames strips the "lib" and ".so" that GetPath puts back, so both must use the same affixes.
 * IsOffered reads the folder anew on each call with a plain name and logs every refusal.
 */
#include "plugins/PlugInLibrary.h"

#include "core/Helpers.h"
#include "settings/SafeName.h"

#include <dlfcn.h>

#include <algorithm>
#include <string_view>

namespace
{
constexpr std::string_view LibraryPrefix = "lib";
constexpr std::string_view LibrarySuffix = ".so";
} // namespace

std::string PlugInLibrary::GetPath(const std::string& folder, const std::string& name)
{
    return folder + "/" + std::string(LibraryPrefix) + name + std::string(LibrarySuffix);
}

std::vector<std::string> PlugInLibrary::ListNames(const std::string& folder)
{
    std::vector<std::string> files;
    std::vector<std::string> names;
    // An unreadable folder gives an empty list, so IsOffered then refuses every name.
    if (!Helpers::ListFiles(folder, files))
        return names;
    const size_t affixes = LibraryPrefix.size() + LibrarySuffix.size();
    for (const std::string& file : files)
    {
        const std::string_view view(file);
        // Strictly longer, so "lib.so" gives no empty name; "libabc.so" has 9 - 6 = 3 characters
        // left, "abc".
        if (view.size() > affixes && view.starts_with(LibraryPrefix) && view.ends_with(LibrarySuffix))
            names.emplace_back(view.substr(LibraryPrefix.size(), view.size() - affixes));
    }
    return names;
}

bool PlugInLibrary::IsOffered(const std::string& folder, const std::string& name)
{
    bool offered = false;
    if (SafeName::IsPlainName(name))
    {
        const std::vector<std::string> names = ListNames(folder);
        offered = std::find(names.begin(), names.end(), name) != names.end();
    }
    if (!offered)
        LogUnavailable(name);
    return offered;
}

void* PlugInLibrary::Find(void* handle, const char* symbol)
{
    if (!handle)
        return nullptr;
    // Clears an older error, so that the check after dlsym sees only this lookup's result.
    dlerror();
    void* address = dlsym(handle, symbol);
    if (dlerror() != nullptr)
        return nullptr;
    return address;
}

void PlugInLibrary::LogUnavailable(const std::string& name)
{
    Log::Instance().AddFormatted(LogType::Error, MessageTable::Get(MsgProcedureUnavailable), name.c_str());
}

void PlugInLibrary::LogException(Msg message, const char* operation, const char* text)
{
    Log::Instance().AddFormatted(LogType::Error, MessageTable::Get(message), operation, text);
}
