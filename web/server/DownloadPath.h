#pragma once

#include <string>

// How the download routes turn request paths into files: only names that stay inside the
// folder they are joined to, also where a link stands on the way.
namespace DownloadPath
{
// The text behind the last "/" of a request path, as sent.
std::string LastComponent(const std::string& path);
// The text between the leading "/" and the last "/" ("images/2024/a").
std::string FolderPart(const std::string& path);
// The real path of folder + "/" + name when the folder is set, the name is one plain name
// (not empty, not "." or "..", without "/" or NUL) and the file it leads to, links followed,
// lies inside the folder; false otherwise, with `file` untouched. A missing file is false.
bool JoinName(const std::string& folder, const std::string& name, std::string& file);
// The same for a relative path of plain names ("sub/a.png") below the folder.
bool JoinPath(const std::string& folder, const std::string& relative, std::string& file);
// Whether folder + "/" + relative, links followed, exists and lies inside the folder (a link
// that leads out of it, however deep, does not); `real` becomes its real path.
bool ResolveInside(const std::string& folder, const std::string& relative, std::string& real);
} // namespace DownloadPath
