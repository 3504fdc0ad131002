#pragma once

#include <string>

// The one check of file and folder names that routes take from requests: a plain name
// (not empty, not "." or "..", without "/" or NUL, so never absolute) inside its
// configured folder; a link that leads out of the folder is refused. Files that exist are
// found as the download routes find them.
namespace RequestName
{
// The real path of the existing file or folder `name` inside `folder`; false otherwise,
// with `path` untouched.
bool Existing(const std::string& folder, const std::string& name, std::string& path);
// The path to write `name` to inside `folder`: the folder must exist; a file of that name
// may be missing, but an existing entry (a link even when broken) must resolve inside the
// folder. False otherwise, with `path` untouched.
bool Target(const std::string& folder, const std::string& name, std::string& path);
} // namespace RequestName
