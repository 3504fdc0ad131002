/*
 * Prepares and runs the external zip program for downloads. A WorkFolder gives a download a unique
 * folder below TemporaryFolder and deletes it in its destructor, so whatever is needed from it has
 * to be opened before the object goes. RemoveLeftoverWorkFolders recognises such folders by name
 * alone and would also take one in use, which is why it belongs before the first download. Run
 * hands the archiver an argument list, so member names have to pass through MemberArgument first.
 */
#include "web/server/ZipArchive.h"

#include "core/SystemRoot.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <sys/statvfs.h>

namespace ZipArchive
{
std::string TemporaryFolder()
{
    const char* environment = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored like an unset one, so the result doesn't depend on the current
    // directory.
    std::string folder = environment && environment[0] == '/' ? environment : SystemRoot::Resolve("/tmp");
    // "/var/tmp//" becomes "/var/tmp", while "/" alone is kept by the size test.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

namespace
{
// The name of a work folder: the prefix and the six characters of mkdtemp.
constexpr std::string_view WorkFolderPrefix = "quorix-zip-";
// Has to equal the number of X in the WorkFolder pattern: leftovers are recognised by the total
// length, 11 + 6 = 17 characters.
constexpr size_t UniqueCharacters = 6;
} // namespace

WorkFolder::WorkFolder()
{
    std::string pattern = TemporaryFolder() + "/" + std::string(WorkFolderPrefix) + "XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern holds the real name afterwards.
    // On failure the path stays empty, which Made reports.
    if (::mkdtemp(pattern.data()))
        path = pattern;
}

WorkFolder::~WorkFolder()
{
    if (path.empty())
        return;
    std::error_code error;
    std::filesystem::remove_all(path, error);
}

int RemoveLeftoverWorkFolders()
{
    int removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(TemporaryFolder(), error), end; !error && it != end;
         it.increment(error))
    {
        const std::string name = it->path().filename().string();
        std::error_code kind;
        // Only folders of this program's own naming, never a link to something else.
        if (name.size() != WorkFolderPrefix.size() + UniqueCharacters || !name.starts_with(WorkFolderPrefix) ||
            !it->is_directory(kind) || it->is_symlink(kind))
            continue;
        std::error_code ignored;
        if (std::filesystem::remove_all(it->path(), ignored) > 0)
            ++removed;
    }
    return removed;
}

uint64_t FreeBytes(const std::string& path)
{
    struct statvfs info
    {
    };
    if (::statvfs(path.c_str(), &info) != 0)
        return 0;
    // Blocks open to unprivileged processes times the fragment size, widened first so that the
    // product is computed in 64 bits.
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

std::string MemberArgument(const std::string& folder, const std::string& name)
{
    // "-x" with "a.png" gives "./-x/a.png"; an absolute folder begins with "/" already.
    const std::string base = !folder.empty() && folder.front() == '/' ? folder : "./" + folder;
    return base + "/" + name;
}

bool IsRequestedNameAllowed(const std::string& name)
{
    // A "/" could lead out of the folder, and a NUL would cut the name short once it is passed on
    // as a C string.
    return !name.empty() && name.front() != '-' && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

ProgramResult Run(const std::vector<std::string>& options, const std::string& archive,
                  const std::vector<std::string>& members)
{
    std::vector<std::string> arguments{"-0", "-j", "-q", "-nw"};
    // The order matters: zip takes the first name after the options as the archive and the
    // following ones as members.
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(archive);
    arguments.insert(arguments.end(), members.begin(), members.end());
    return ProgramRunner::Run(Program::Zip, arguments);
}

bool WriteRingImages(const std::string& folder, const std::vector<cv::Mat>& good, const std::vector<cv::Mat>& bad)
{
    auto write = [&folder](const std::vector<cv::Mat>& images, const char* prefix)
    {
        for (size_t i = 0; i < images.size(); ++i)
        {
            char name[32];
            std::snprintf(name, sizeof name, "%s%03u.png", prefix, static_cast<unsigned>(i));
            // imwrite chooses the PNG format from the file extension. The number is padded to at
            // least three digits: 7 gives "good007.png", 1000 gives "good1000.png".
            if (images[i].empty() || !cv::imwrite(folder + "/" + name, images[i]))
                return false;
        }
        return true;
    };
    return write(good, "good") && write(bad, "bad");
}
} // namespace ZipArchive
