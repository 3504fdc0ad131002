/*
 * Switches the process to a test's program folder and back again, and links a chosen library build
 * into that folder.
 */
#include "ScadaFixture.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

WorkingFolder::WorkingFolder(const std::string& folder) : path(folder + "/")
{
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    // With a null buffer getcwd allocates the result itself, so it is freed here once it has been
    // copied.
    char* current = ::getcwd(nullptr, 0);
    previous = current != nullptr ? current : "/";
    std::free(current);
    if (::chdir(folder.c_str()) != 0)
        ADD_FAILURE() << "cannot change to " << folder;
}

WorkingFolder::~WorkingFolder()
{
    if (::chdir(previous.c_str()) != 0)
        ADD_FAILURE() << "cannot change back to " << previous;
}

void ScadaFixture::InstallLibrary(const char* build) const
{
    std::filesystem::create_symlink(build, folder.Path() + ScadaServer::LibraryName);
}
