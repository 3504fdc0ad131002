#pragma once

#include "core/ProgramRunner.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The pieces of a ZIP download: a private work folder, the free-space check on its file
// system, the archiver run and the PNG files of the image rings.
namespace ZipArchive
{
// The folder the environment names for temporary files (TMPDIR), else /tmp of the
// system root.
std::string TemporaryFolder();

// A folder of its own below the temporary folder, made with mkdtemp (mode 0700) and
// removed with everything in it when the object goes.
class WorkFolder
{
  public:
    WorkFolder();
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    bool Made() const { return !path.empty(); }
    // Without a trailing "/"; empty when the folder could not be made.
    const std::string& Path() const { return path; }

  private:
    std::string path;
};

// Removes the work folders (with everything in them) that a killed program left in the
// temporary folder; the number removed. Called at start, before any download runs.
int RemoveLeftoverWorkFolders();

// Bytes available to this process on the file system holding the path; 0 when unknown.
uint64_t FreeBytes(const std::string& path);

// The argument that names a member file: the folder joined with the name, so that it
// never begins with "-" (a relative folder gets "./" in front) and zip never reads it as
// an option.
std::string MemberArgument(const std::string& folder, const std::string& name);

// A member name that a request chose (a file selection of the image browser): a plain
// name that does not begin with "-".
bool IsRequestedNameAllowed(const std::string& name);

// Runs the archiver without a shell: "-0", "-j", "-q", "-nw" (names are never patterns),
// the extra options, the archive and the members.
ProgramResult Run(const std::vector<std::string>& options, const std::string& archive,
                  const std::vector<std::string>& members);

// Writes good000.png ... and bad000.png ... into the folder; false when one cannot be
// written.
bool WriteRingImages(const std::string& folder, const std::vector<cv::Mat>& good, const std::vector<cv::Mat>& bad);
} // namespace ZipArchive
