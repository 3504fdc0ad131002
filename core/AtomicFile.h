#pragma once

#include <string>

// Whole-file replacement that never leaves a settings file half-written: the new text
// goes to a temporary file beside the target, is flushed to disk and checked, and only
// then renamed over the target. A reader sees either the old file or the new one.
class AtomicFile
{
  public:
    // Writes text to path. False (and the target unchanged) when any step fails; the
    // temporary file is removed then. A replaced file keeps its permission bits (and, as
    // root, its owner); a new one gets 0644. Only when the folder does not let this process
    // create a file but the target itself is writable (a settings folder created by root
    // for files given to the unprivileged user) is the file rewritten in place.
    static bool Write(const std::string& path, const std::string& text);

    // Moves an unreadable file aside as "<path>.broken" (replacing an older one), so that
    // it is kept for inspection before defaults are written in its place. True when the
    // file was moved or did not exist.
    static bool KeepBroken(const std::string& path);

    // The name a broken file is kept under.
    static std::string BrokenPath(const std::string& path) { return path + ".broken"; }

  private:
    static bool WriteInPlace(const std::string& path, const std::string& text);
};
