/*
 * Turns paths, file times, sizes and extensions into the plain values and texts that listings
 * show, mostly on std::filesystem. Calls into that library take an error code, so a missing or
 * unreadable entry yields a default, a skipped entry or a false result instead of an exception.
 * Folder listings share one pattern: check that the path is a folder, walk it one level deep,
 * filter by the status of the link's target, then sort by name. The size walk is the recursive one
 * and carries the set of folders it is currently inside. Apart from constant tables built on first
 * use, nothing here is kept between calls.
 */
#include "core/Helpers.h"

#include "core/Log.h"
#include "core/MessageTable.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <utility>

namespace fs = std::filesystem;

namespace
{
// The message table's text, or the English one when the table has none.
std::string MessageOr(int id, const char* fallback)
{
    std::string text = MessageTable::GetString(id);
    return text.empty() ? std::string(fallback) : text;
}

// strftime returns 0 when the text does not fit into the 80 bytes, so an overlong format gives an
// empty string, not a cut one. localtime_r fills the caller's own struct, which keeps this usable
// from several threads at once.
std::string FormatLocalTime(std::time_t t, const char* format)
{
    std::tm local{};
    localtime_r(&t, &local);
    char text[80];
    size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

// Last-write time as local "%F %X"; false when the time cannot be read.
bool WriteTimeText(const fs::path& path, std::string& text)
{
    std::error_code error;
    auto fileTime = fs::last_write_time(path, error);
    if (error)
        return false;
    // The file clock may count from another epoch than time_t, so the value is converted to the
    // system clock before its seconds are taken. floor rounds towards the past, also for times
    // before 1970.
    auto systemTime = std::chrono::file_clock::to_sys(fileTime);
    auto seconds = std::chrono::floor<std::chrono::seconds>(systemTime);
    text = FormatLocalTime(static_cast<std::time_t>(seconds.time_since_epoch().count()), "%F %X");
    return true;
}

// Walks one folder for GetDirectorySize. `walking` holds the folders on the current
// path (device and inode), so a link back to one of them is not followed again.
uint64_t WalkSize(const fs::path& folder, std::set<std::pair<dev_t, ino_t>>& walking)
{
    struct stat info
    {
    };
    if (stat(folder.c_str(), &info) != 0)
        return 0;
    auto key = std::make_pair(info.st_dev, info.st_ino);
    // A failed insert means this folder is already on the current path; returning 0 ends the
    // recursion that a loop of links would otherwise keep going.
    if (!walking.insert(key).second)
        return 0;

    uint64_t total = 0;
    std::error_code error;
    fs::directory_iterator it(folder, error), end;
    for (; !error && it != end; it.increment(error))
    {
        std::error_code statusError;
        auto status = it->status(statusError); // a link counts as its target
        if (statusError)
            continue;
        if (fs::is_directory(status))
        {
            struct stat child
            {
            };
            // Tested here as well as on entry to the recursion, because the 4096 bytes below would
            // otherwise still be added for the link. Example: a folder with a 100-byte file and a
            // sub-folder holding 50 bytes gives 100 + 4096 + 50 = 4246.
            if (stat(it->path().c_str(), &child) == 0 && walking.count({child.st_dev, child.st_ino}))
                continue; // a link back into the walk: counted where it really is
            total += 4096 + WalkSize(it->path(), walking);
        }
        else if (fs::is_regular_file(status))
        {
            std::error_code sizeError;
            auto size = fs::file_size(it->path(), sizeError);
            if (!sizeError)
                total += size;
        }
    }
    // Only folders on the current path stay in the set. A folder reached by two separate routes,
    // such as its own entry and a link beside it, is therefore counted twice; only cycles are cut.
    walking.erase(key);
    return total;
}

// Shared body of ListFiles and ListDirectories, which differ only in the test. The status follows
// links, so a link to a file is listed as a file and a dangling one fails the test. An error
// during the walk ends it, and the names found so far are still returned with true.
template <typename Test> bool ListEntries(const std::string& path, std::vector<std::string>& names, Test test)
{
    names.clear();
    if (!Helpers::IsDirectory(path))
        return false;
    std::error_code error;
    fs::directory_iterator it(path, error), end;
    for (; !error && it != end; it.increment(error))
    {
        std::error_code statusError;
        auto status = it->status(statusError);
        if (!statusError && test(status))
            names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return true;
}

const Helpers::ExtensionSet& ImageExtensions()
{
    static const Helpers::ExtensionSet set{".png", ".jpg", ".bmp", ".webp"};
    return set;
}

const Helpers::ExtensionSet& ResultFileExtensions()
{
    static const Helpers::ExtensionSet set{".html", ".csv", ".tsv", ".xml"};
    return set;
}

// Keys are lower case with the dot, and GetMimeType lowers its argument to match; an entry with a
// capital would never be found.
const std::map<std::string, const char*>& MimeMap()
{
    static const std::map<std::string, const char*> map{
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".bmp", "image/bmp"},
        {".tif", "image/tiff"},
        {".tiff", "image/tiff"},
        {".webp", "image/webp"},
        {".htm", "text/html"},
        {".html", "text/html"},
        {".css", "text/css"},
        {".map", "text/css"},
        {".js", "application/javascript"},
        {".eot", "font/opentype"},
        {".woff2", "font/opentype"},
        {".svg", "image/svg+xml"},
        {".csv", "text/csv"},
        {".tsv", "text/tab-separated-values"},
        {".py", "text/x-python; charset=utf-8"},
        {".so", "application/octet-stream"},
    };
    return map;
}
} // namespace

bool Helpers::CreateDirectory(const std::string& path)
{
    if (IsDirectory(path))
        return true;
    std::error_code error;
    if (fs::create_directory(path, error))
    {
        std::error_code ignored;
        // The mode given at creation is cut by the process's umask, so the full permissions are
        // set in a second step. A failure there is ignored, as the folder exists by then.
        fs::permissions(path, fs::perms::all, fs::perm_options::replace, ignored);
        std::string format = MessageOr(MsgDirectoryCreated, "Directory '%s' created");
        Log::Instance().AddFormatted(LogType::Warning, format.c_str(), path.c_str());
        return false;
    }
    if (!error)
        error = std::make_error_code(std::errc::file_exists); // something that is no folder is in the way
    Log::Instance().AddEscaped(LogType::Error, "CreateDirectory '" + path + "': " + error.message());
    return false;
}

bool Helpers::FileExists(const std::string& path)
{
    std::error_code error;
    return !path.empty() && fs::exists(path, error);
}

bool Helpers::IsDirectory(const std::string& path)
{
    std::error_code error;
    return !path.empty() && fs::is_directory(path, error);
}

bool Helpers::RemoveDirectory(const std::string& path)
{
    if (!IsDirectory(path))
        return false;
    std::error_code ignored;
    fs::remove_all(path, ignored);
    // True says that the path was a folder, not that everything in it could be removed. For a link
    // to a folder, remove_all deletes the link and leaves the target.
    return true;
}

uint64_t Helpers::GetFreeDiskSpace()
{
    std::error_code error;
    auto info = fs::space(".", error);
    // The library reports a value it cannot determine as -1. Unknown becomes the largest number,
    // so that it does not read as a full disk.
    if (error || info.available == static_cast<std::uintmax_t>(-1))
        return std::numeric_limits<uint64_t>::max();
    return info.available;
}

std::string Helpers::GetFileName(const std::string& path)
{
    return fs::path(path).filename().string();
}

std::string Helpers::GetExtension(const std::string& path)
{
    // Only the last dot counts: "a.tar.gz" gives ".gz". A name whose only dot is its first
    // character, such as ".png", has no extension.
    return fs::path(path).extension().string();
}

std::string Helpers::GetExtensionLower(const std::string& path)
{
    return ToLower(GetExtension(path));
}

std::string Helpers::GetStem(const std::string& path)
{
    return fs::path(path).stem().string();
}

std::string Helpers::GetFileTime(const std::string& path)
{
    std::string text;
    if (path.empty() || !WriteTimeText(path, text))
        return "00-00-00";
    return text;
}

std::string Helpers::GetBufferImageName(bool good, int index)
{
    // Three digits are the minimum width, not a limit: 7 becomes "007", 1000 stays "1000".
    char text[64];
    std::snprintf(text, sizeof text, "%s%03d.png", good ? "/buffers/good/" : "/buffers/bad/", index);
    return text;
}

std::string Helpers::GetDateTime(bool forFileName)
{
    std::time_t now = std::time(nullptr);
    return FormatLocalTime(now, forFileName ? "%F_%H-%M-%S" : "%F %T");
}

std::string Helpers::GetDateTimeWithMs(std::chrono::system_clock::time_point time)
{
    auto since = time.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    // duration_cast truncates towards zero, so a time before 1970 leaves a negative rest. Example:
    // -250 ms gives 0 s and -250 ms, corrected to -1 s and 750 ms.
    if (millis < 0)
    {
        millis += 1000;
        seconds -= std::chrono::seconds(1);
    }
    std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    size_t n = std::strftime(text, sizeof text, "%F %X", &local);
    std::snprintf(text + n, sizeof text - n, ",%03d", static_cast<int>(millis));
    return text;
}

int Helpers::GetCurrentYear()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

std::string Helpers::FormatByteSize(int64_t bytes, const std::string& unit)
{
    static constexpr char letters[] = "KMGTPEZYR";
    double x = static_cast<double>(bytes) / 1024.0;
    size_t n = 0;
    // The comparison is strict, so exactly 1024 stays in the smaller unit, while 1572864 bytes
    // become 1536 K and then "1.50 M" plus the unit. The second condition stops at the last
    // letter, leaving out the array's terminating zero.
    while (x > 1024.0 && n + 1 < sizeof letters - 1)
    {
        x /= 1024.0;
        ++n;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %c%s", x, letters[n], unit.c_str());
    return text;
}

uint64_t Helpers::GetDirectorySize(const std::string& path)
{
    if (!IsDirectory(path))
        return 0;
    std::set<std::pair<dev_t, ino_t>> walking;
    return WalkSize(path, walking);
}

std::string Helpers::ReadTextFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool Helpers::ListFiles(const std::string& path, std::vector<std::string>& names)
{
    return ListEntries(path, names, [](const fs::file_status& status) { return fs::is_regular_file(status); });
}

bool Helpers::ListDirectories(const std::string& path, std::vector<std::string>& names)
{
    return ListEntries(path, names, [](const fs::file_status& status) { return fs::is_directory(status); });
}

std::vector<FileRecord> Helpers::ListFileRecords(const std::string& path, const ExtensionSet& extensions)
{
    std::vector<FileRecord> records;
    if (!IsDirectory(path))
        return records;
    std::error_code error;
    fs::directory_iterator it(path, error), end;
    for (; !error && it != end; it.increment(error))
    {
        std::error_code statusError;
        // The order matters: the status call fills statusError, which is read only after it.
        if (!fs::is_regular_file(it->status(statusError)) || statusError)
            continue;
        if (!extensions.count(ToLower(it->path().extension().string())))
            continue;
        FileRecord record;
        record.name = it->path().filename().string();
        std::error_code sizeError;
        auto size = fs::file_size(it->path(), sizeError);
        if (sizeError || !WriteTimeText(it->path(), record.date))
            continue; // vanished between listing and measuring
        record.size = size;
        records.push_back(std::move(record));
    }
    // Names compare byte by byte, so "10.png" comes before "2.png" and capitals before small
    // letters.
    std::sort(records.begin(), records.end(), [](const FileRecord& a, const FileRecord& b) { return a.name < b.name; });
    return records;
}

Helpers::ExtensionSet Helpers::GetImageExtensions()
{
    // Returned by value, so a caller may change its copy without touching the shared set.
    return ImageExtensions();
}

Helpers::ExtensionSet Helpers::GetResultFileExtensions()
{
    return ResultFileExtensions();
}

const char* Helpers::GetMimeType(const std::string& extension)
{
    const auto& map = MimeMap();
    auto found = map.find(ToLower(extension));
    return found == map.end() ? "text" : found->second;
}

const char* Helpers::GetMimeTypeOfPath(const std::string& path)
{
    return GetMimeType(GetExtension(path));
}
