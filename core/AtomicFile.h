#pragma once

#include <string>
#include <sys/types.h>

// Whole-file replacement that never leaves a settings file half-written: the new text
// goes to a temporary file beside the target, is flushed to disk and checked, and only
// then renamed over the target. A reader sees either the old file or the new one.
class AtomicFile
{
  public:
    // Writes text to path. False (and the target unchanged) when any step fails, also
    // when the folder does not let this process create the temporary file; the temporary
    // file is removed then. A replaced file keeps its permission bits (and, as root, its
    // owner); a new one gets 0644. A link in the target's place is replaced, its target
    // left alone.
    static bool Write(const std::string& path, const std::string& text);
    // The same with the given permission bits, whatever the replaced file had.
    static bool Write(const std::string& path, const std::string& text, mode_t mode);

    // Moves an unreadable file aside as "<path>.broken", or when that is taken as
    // "<path>.broken.1" .. ".broken.<KeptBrokenFiles - 1>" (the last one is replaced once all
    // are taken), so that it is kept for inspection before defaults are written in its
    // place. True when the file was moved or did not exist; keptAs names the copy.
    static bool KeepBroken(const std::string& path);
    static bool KeepBroken(const std::string& path, std::string& keptAs);
    static constexpr int KeptBrokenFiles = 5;

    // The name the first broken file is kept under.
    static std::string BrokenPath(const std::string& path) { return path + ".broken"; }

    // Removes the temporary files that a save cut short (a killed process) left in the
    // folder; the number removed.
    static int RemoveLeftovers(const std::string& folder);

    // Takes write access for group and others away from every regular file in the folder
    // (files an older version left open to everybody); links are left alone. The number
    // changed.
    static int RestrictWriteAccess(const std::string& folder);

    // What a temporary file's name adds to its target's: TemporaryMarker and six characters.
    static constexpr const char* TemporaryMarker = ".tmp-";

  private:
    static bool WriteWithMode(const std::string& path, const std::string& text, mode_t mode, bool keepMode);
};
