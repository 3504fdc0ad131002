/*
 * Finds files built into the program by name and lets two of them, the company logo and symbol, be
 * replaced at run time. GetResource reads a fixed table first and then looks for a replacement of
 * those two names. The setters exchange shared pointers under a lock, and the settings reach them
 * through a registered sink. The entry pages are searched apart from the table, in their own rows.
 */
#include "web/server/Resource.h"

#include "core/Mutex.h"
#include "settings/Settings.h"
#include "settings/SettingsCustomize.h"
#include "web/server/ResourceTable.h"

#include <map>

namespace
{

constexpr std::string_view LogoName = "LogoTalvo.png";
constexpr std::string_view SymbolName = "TalvoSmall.png";

struct Entry
{
    std::string_view contentType;
    const unsigned char* begin;
    const unsigned char* end;
    bool gzip;
};

// The table as a map by name, built once; the first row of a name wins.
const std::map<std::string_view, Entry>& Table()
{
    // The language makes this initialisation thread-safe: callers arriving together wait until one
    // of them has built the map.
    static const std::map<std::string_view, Entry> table = []
    {
        std::map<std::string_view, Entry> built;
        for (std::size_t i = 0; i < ResourceRowCount; ++i)
        {
            const ResourceRow& row = ResourceRows[i];
            built.emplace(row.name, Entry{row.contentType, row.begin, row.end, row.gzip});
        }
        const auto* placeholder = reinterpret_cast<const unsigned char*>(NeuvoPlaceholder.data());
        // Added last, and emplace keeps an existing key, so a generated row of this name wins over
        // the placeholder.
        built.emplace("DlgNeuvo.vue",
                      Entry{"text/html; charset=utf-8", placeholder, placeholder + NeuvoPlaceholder.size(), false});
        return built;
    }();
    return table;
}

// The replacement images. imageLock guards both pointers; a reader takes a pointer and
// reads the bytes outside the lock, since a replacement never changes a buffer but
// exchanges it.
struct Images
{
    Mutex imageLock;
    std::shared_ptr<const std::string> logo GUARDED_BY(imageLock);
    std::shared_ptr<const std::string> symbol GUARDED_BY(imageLock);
};

Images& CurrentImages()
{
    static Images images;
    return images;
}

std::shared_ptr<const std::string> Copy(const std::string& bytes)
{
    // Null stands for the built-in image: GetResource then leaves the table's bytes in the record.
    return bytes.empty() ? nullptr : std::make_shared<const std::string>(bytes);
}

class CompanyImagesOfWebServer : public CompanyImages
{
  public:
    // The leading :: is needed, since the member hides the free function of the same name and
    // would otherwise call itself without end.
    void SetCompanyLogo(const std::string& bytes) override { ::SetCompanyLogo(bytes); }
    void SetCompanySymbol(const std::string& bytes) override { ::SetCompanySymbol(bytes); }
};

ResourceBytes Page(std::string_view name)
{
    for (std::size_t i = 0; i < PageRowCount; ++i)
        if (PageRows[i].name == name)
            return {static_cast<std::uint64_t>(PageRows[i].end - PageRows[i].begin), PageRows[i].begin};
    return {};
}

} // namespace

EmbeddedResource GetResource(std::string_view name)
{
    const auto& table = Table();
    auto found = table.find(name);
    if (found == table.end())
        return {};
    const Entry& entry = found->second;
    EmbeddedResource resource;
    resource.size = static_cast<std::uint64_t>(entry.end - entry.begin);
    resource.data = entry.begin;
    resource.contentType = entry.contentType;
    resource.gzip = entry.gzip;

    // Reached only when the table has a row of that name; a replacement alone does not make a
    // resource.
    if (name == LogoName || name == SymbolName)
    {
        Images& images = CurrentImages();
        {
            MutexLock lock(images.imageLock);
            resource.keep = name == LogoName ? images.logo : images.symbol;
        }
        if (resource.keep)
        {
            resource.size = resource.keep->size();
            resource.data = reinterpret_cast<const unsigned char*>(resource.keep->data());
        }
    }
    return resource;
}

void SetCompanyLogo(const std::string& bytes)
{
    auto copy = Copy(bytes);
    Images& images = CurrentImages();
    MutexLock lock(images.imageLock);
    // The old image is now in `copy`, which was declared before the lock and so is released after
    // the unlock.
    images.logo.swap(copy);
}

void SetCompanySymbol(const std::string& bytes)
{
    auto copy = Copy(bytes);
    Images& images = CurrentImages();
    MutexLock lock(images.imageLock);
    images.symbol.swap(copy);
}

void ConnectCompanyImages()
{
    static CompanyImagesOfWebServer sink;
    CompanyImages::Register(sink);
    Settings& settings = Settings::Instance();
    // Lock order: the settings mutex first, then imageLock inside the setters. Nothing in this
    // code takes them the other way round.
    RecursiveMutexLock lock(settings.Mutex());
    SetCompanyLogo(settings.customize.GetCompanyLogo());
    SetCompanySymbol(settings.customize.GetCompanySymbol());
}

void ResetCompanyImages()
{
    SetCompanyLogo({});
    SetCompanySymbol({});
}

ResourceBytes GetIndexHtml()
{
    return Page("index.html");
}

ResourceBytes GetProductionHtml()
{
    return Page("production.html");
}

ResourceBytes GetDashcamHtml()
{
    return Page("dashcam.html");
}
