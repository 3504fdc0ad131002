#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// Opening files that another user may have put in place. A reader never blocks on a
// FIFO, never reads a device or a folder and never takes more than a limit; a change of
// mode or owner is made through the opened file, never through a link planted in its
// place.
class SafeFile
{
  public:
    // The largest file a reader takes in.
    static constexpr size_t DefaultLimit = 16u * 1024u * 1024u;

    enum class ReadResult
    {
        Read,
        Missing, // the file cannot be opened (absent, no access)
        Refused, // no regular file (also the target of a link), too large, or a read error
    };

    // Reads the whole file into text. A link is followed, but what it leads to must be a
    // regular file too. On anything but Read, text is empty and error names the reason
    // (never the file's content).
    static ReadResult Read(const std::string& path, std::string& text, std::string& error, size_t limit = DefaultLimit);

    // Gives a regular file the mode and, when owner is not -1, the owner (user and group).
    // A link in the file's place is not followed. False (errno kept) when the file is no
    // regular file or a change failed.
    static bool SetModeAndOwner(const std::string& path, mode_t mode, int owner);

    // The same for a folder.
    static bool SetFolderModeAndOwner(const std::string& path, mode_t mode, int owner);
};
