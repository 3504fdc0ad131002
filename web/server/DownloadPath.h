#pragma once

#include <string>

// How the download routes turn request paths into files: only names that stay inside the
// folder they are joined to.
namespace DownloadPath
{
// The text behind the last "/" of a request path, as sent.
std::string LastComponent(const std::string& path);
// The text between the leading "/" and the last "/" ("images/2024/a").
std::string FolderPart(const std::string& path);
// folder + "/" + name when the folder is set and the name is one plain name (not empty,
// not "." or "..", without "/" or NUL); false otherwise, with `file` untouched.
bool JoinName(const std::string& folder, const std::string& name, std::string& file);
} // namespace DownloadPath
