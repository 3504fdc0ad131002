#pragma once

#include "core/Log.h"
#include "core/MessageTable.h"

#include <exception>
#include <string>
#include <vector>

// What the C++ back ends of processing and communication plug-ins share: the library file
// of a plug-in name, the list of the names a folder offers, the look-up of an export and
// the guard around every call into plug-in code.
class PlugInLibrary
{
  public:
    // The text logged for an exception that is no std::exception.
    static constexpr const char* UnknownException = "unknown exception";

    // folder + "/lib" + name + ".so".
    static std::string GetPath(const std::string& folder, const std::string& name);

    // The names of the regular files "lib<name>.so" of the folder, sorted; a missing folder
    // gives none. A file such as libgate.so.1 is not a plug-in.
    static std::vector<std::string> ListNames(const std::string& folder);

    // A plain file name that the folder offers; otherwise message 73 is logged. The name
    // becomes part of a path: only a file the list offers is ever opened.
    static bool IsOffered(const std::string& folder, const std::string& name);

    // The address of an export of an open library; null for no library or no export.
    static void* Find(void* handle, const char* symbol);

    // Logs message 73 for the name.
    static void LogUnavailable(const std::string& name);

    // Runs one call into plug-in code; any exception is logged with `message` (an
    // "Exception in ... function %s(): %s" text) under the operation's name and gives
    // false. The caller's thread goes on.
    template <typename Call> static bool Guarded(Msg message, const char* operation, Call&& call)
    {
        try
        {
            call();
            return true;
        }
        catch (const std::exception& error)
        {
            LogException(message, operation, error.what());
        }
        catch (...)
        {
            LogException(message, operation, UnknownException);
        }
        return false;
    }

  private:
    static void LogException(Msg message, const char* operation, const char* text);
};
