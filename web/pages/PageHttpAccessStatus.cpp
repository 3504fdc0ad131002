// The status page and document, the last completed image and the buffer lists.

#include "web/pages/PageHttpAccess.h"

#include "acquisition/Camera.h"
#include "core/Helpers.h"
#include "plugins/Communication.h"
#include "plugins/Processing.h"
#include "settings/Settings.h"
#include "web/api/DataText.h"

#include <algorithm>
#include <chrono>

namespace
{

// std::to_string would turn a bool into "1" or "0"; the page shows the same words as the JSON
// document.
std::string BoolText(bool value)
{
    return value ? "true" : "false";
}

std::string TimeText(int64_t nanoseconds)
{
    return Helpers::GetDateTimeWithMs(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanoseconds))));
}

// Addresses an image by its own number, not by its place in a ring. For 57 the link is
// "/buffers/index/57.png", in the form that SendImageById evaluates: the digits choose the image
// and the extension the format.
std::string IndexLink(uint32_t number)
{
    return "/buffers/index/" + std::to_string(number) + ".png";
}

} // namespace

// Builds the nested form of the status. HandleStatusPage gathers its rows separately and names
// them by the path in this document, so "image.width" there is status["image"]["width"] here. A
// value added to one of the two does not appear in the other by itself.
JsonValue PageHttpAccess::GetStatusJson()
{
    Camera& camera = Camera::Instance();
    Settings& s = Settings::Instance();
    JsonValue status;
    JsonValue image;
    image["width"] = camera.GetImageWidth();
    image["height"] = camera.GetImageHeight();
    image["color"] = camera.IsColorOutput();
    image["bitsPerPixel"] = camera.GetBitsPerPixel();
    status["image"] = image;
    JsonValue number;
    number["images"] = PlugInBase::GetImagesStatusJson();
    JsonValue fps;
    fps["grabbing"] = camera.GetGrabRate();
    fps["processing"] = camera.GetProcessingRate();
    number["fps"] = fps;
    status["number"] = number;
    status["strobe"] = s.camera.useStrobe.value;
    // Written as the number of the enumeration value, as on the status page, so renumbering the
    // modes changes what clients read.
    status["triggerMode"] = static_cast<int>(s.camera.triggerMode.Value());
    status["communication"] = PlugInBase::GetCommunicationStatusJson();
    status["writeVideo"] = s.camera.writeVideo.value;
    status["systemName"] = s.systemName.value;
    status["appVersion"] = s.appVersion.value;
    status["webInterfaceOpen"] = s.webInterfaceOpen.value;
    status["virtual"] = s.camera.isVirtual.value;
    status["neuvo"] = false;
    // The shape of "processing" depends on the configuration. If step 1 or step 2 is active it is
    // an array with all three steps, inactive ones included, so that the position is the step
    // number. With step 0 alone it is that step's status directly, without an array around it.
    if (s.processing[1].active || s.processing[2].active)
    {
        JsonValue steps(Json::arrayValue);
        for (int step = 0; step < 3; ++step)
            steps.append(PlugInBase::GetProcessingStatusJson(step));
        status["processing"] = steps;
    }
    else
        status["processing"] = PlugInBase::GetProcessingStatusJson(0);
    return status;
}

// Each row is read from its source at the moment it is added, so the page is not one frozen state:
// counters may move on between two rows.
std::string PageHttpAccess::HandleStatusPage()
{
    Camera& camera = Camera::Instance();
    Processing& processing = Processing::Instance();
    Communication& communication = Communication::Instance();
    Settings& s = Settings::Instance();
    using DataText::EscapeHtml;
    std::string page = GetHtmlHeader("Status", true);
    page += "<body>\n<h1>Index of <span class='mono'>/status</span></h1>\n<table class='quorix'>\n"
            "<tr><th>Name</th><th>Value</th></tr>\n";
    page += GetHtmlRow("image.width", std::to_string(camera.GetImageWidth()));
    page += GetHtmlRow("image.height", std::to_string(camera.GetImageHeight()));
    page += GetHtmlRow("image.color", BoolText(camera.IsColorOutput()));
    page += GetHtmlRow("image.bitsPerPixel", std::to_string(camera.GetBitsPerPixel()));
    // The counts come from two places: the camera knows the grabbed and the stored images, while
    // Processing counts the good, bad and ignored results. The stored counts are the current fill
    // of the rings, not totals.
    page += GetHtmlRow("number.images.grabbed", std::to_string(camera.GetGrabbedCount()));
    page += GetHtmlRow("number.images.processed.good", std::to_string(processing.GetGoodCount()));
    page += GetHtmlRow("number.images.processed.bad", std::to_string(processing.GetBadCount()));
    page += GetHtmlRow("number.images.processed.ignored", std::to_string(processing.GetIgnoredImageCount()));
    page += GetHtmlRow("number.images.stored.good", std::to_string(camera.GetGoodImageCount()));
    page += GetHtmlRow("number.images.stored.bad", std::to_string(camera.GetBadImageCount()));
    page += GetHtmlRow("number.fps.grabbing", std::to_string(camera.GetGrabRate()));
    page += GetHtmlRow("number.fps.processing", std::to_string(camera.GetProcessingRate()));
    page += GetHtmlRow("strobe", BoolText(s.camera.useStrobe.value));
    page += GetHtmlRow("triggerMode", std::to_string(static_cast<int>(s.camera.triggerMode.Value())));
    // The processing rows describe step 0 only, even when further steps are active; the JSON
    // document is the one that lists all three. The enabled row is the exception, as it shows the
    // general switch.
    page += GetHtmlRow("processing.enabled", BoolText(s.useProcessing.value));
    // Names, procedure names and error texts are escaped before they go into a row. Numbers and
    // the words from BoolText contain nothing that HTML could misread, so they are passed as they
    // are.
    page += GetHtmlRow("processing.mode", EscapeHtml(SettingsBase::GetModeName(s.processing[0].mode.Value())));
    page += GetHtmlRow("processing.procedureName", EscapeHtml(s.processing[0].procedureName.value));
    page += GetHtmlRow("processing.lastError", EscapeHtml(processing.GetLastError(0)));
    page += GetHtmlRow("processing.errorCount", std::to_string(processing.GetErrorCount(0)));
    page += GetHtmlRow("processing.hasWebInterface", BoolText(processing.HasWebInterface(0)));
    page += GetHtmlRow("communication.enabled", BoolText(s.io.useCommunication.value));
    page += GetHtmlRow("communication.mode", EscapeHtml(SettingsBase::GetModeName(s.io.mode.Value())));
    page += GetHtmlRow("communication.procedureName", EscapeHtml(s.io.procedureName.value));
    page += GetHtmlRow("communication.lastError", EscapeHtml(communication.GetLastError()));
    page += GetHtmlRow("communication.errorCount", std::to_string(communication.GetErrorCount()));
    page += GetHtmlRow("writeVideo", BoolText(s.camera.writeVideo.value));
    page += GetHtmlRow("systemName", EscapeHtml(s.systemName.value));
    page += GetHtmlRow("appVersion", EscapeHtml(s.appVersion.value));
    page += GetHtmlRow("webInterfaceOpen", BoolText(s.webInterfaceOpen.value));
    page += GetHtmlRow("virtual", BoolText(s.camera.isVirtual.value));
    page += GetHtmlRow("neuvo", BoolText(false));
    page += GetHtmlFooter(true);
    return page;
}

// Gives the same number that the parameter lists carry as their image index, so a client can
// compare the two to see whether a list belongs to the latest image.
JsonValue PageHttpAccess::GetLastCompletedJson()
{
    JsonValue document;
    document["index"] = Camera::Instance().GetLastProcessedImage();
    return document;
}

// Lists the two rings separately, each in ring order. "name" refers to the position in the ring,
// while "index" is the image's own number, so after new images the same name can stand for another
// index.
JsonValue PageHttpAccess::GetBuffersJson()
{
    Camera& camera = Camera::Instance();
    const int good = camera.GetGoodImageCount();
    const int bad = camera.GetBadImageCount();
    JsonValue document;
    // Turns into an array with the first append, so for an empty ring it keeps the value of a
    // default JsonValue. The same goes for the bad list.
    JsonValue goodList;
    for (int i = 0; i < good; ++i)
    {
        JsonValue entry;
        entry["name"] = Helpers::GetBufferImageName(true, i);
        entry["time"] = TimeText(camera.GetGoodImageTime(i));
        entry["index"] = camera.GetGoodImageId(i);
        goodList.append(entry);
    }
    JsonValue badList;
    for (int i = 0; i < bad; ++i)
    {
        JsonValue entry;
        entry["name"] = Helpers::GetBufferImageName(false, i);
        entry["time"] = TimeText(camera.GetBadImageTime(i));
        entry["index"] = camera.GetBadImageId(i);
        badList.append(entry);
    }
    document["good"] = goodList;
    document["bad"] = badList;
    return document;
}

std::string PageHttpAccess::HandleBuffersPage()
{
    Camera& camera = Camera::Instance();
    const int good = camera.GetGoodImageCount();
    const int bad = camera.GetBadImageCount();
    // Builds one row for either table. The link is needed in two forms: encoded as an address
    // inside the href attribute, and escaped as visible text between the tags.
    const auto row = [](int i, const std::string& link, int64_t time, uint32_t number)
    {
        return "<tr><td>" + std::to_string(i) + "</td><td><a class='mono' href='" + DataText::EncodeHref(link) + "'>" +
               DataText::EscapeHtml(link) + "</a></td><td>" + DataText::EscapeHtml(TimeText(time)) + "</td><td>" +
               std::to_string(number) + "</td></tr>\n";
    };
    std::string page = GetHtmlHeader("Buffers", true);
    page += "<body>\n<h1>Index of <span class='mono'>/buffers</span></h1>\n<h2>Good</h2><table class='quorix'>\n"
            "<tr><th>ID</th><th>Link</th><th>Time</th><th>Index</th></tr>\n";
    // The first column is the ring position that the link uses, and the last one is the image
    // number.
    for (int i = 0; i < good; ++i)
        page += row(i, Helpers::GetBufferImageName(true, i), camera.GetGoodImageTime(i), camera.GetGoodImageId(i));
    page += "</table>\n<h2>Bad</h2>\n<table class='quorix'>\n"
            "<tr><th>ID</th><th>Link</th><th>Time</th><th>Index</th></tr>\n";
    for (int i = 0; i < bad; ++i)
        page += row(i, Helpers::GetBufferImageName(false, i), camera.GetBadImageTime(i), camera.GetBadImageId(i));
    page += GetHtmlFooter(true);
    return page;
}

// Merges both rings into one list in the order of the image numbers, with the ring an image came
// from given as "good" or "bad".
JsonValue PageHttpAccess::GetBuffersByIndexJson()
{
    Camera& camera = Camera::Instance();
    const int good = camera.GetGoodImageCount();
    const int bad = camera.GetBadImageCount();
    // Sorting is done on these small records, and the JSON entries are built only once the order
    // is final. The time is already text here because the camera is asked once per entry, while
    // its ring position is at hand.
    struct Record
    {
        uint32_t number;
        std::string time;
        bool good;
    };
    std::vector<Record> records;
    for (int i = 0; i < good; ++i)
        records.push_back({camera.GetGoodImageId(i), TimeText(camera.GetGoodImageTime(i)), true});
    for (int i = 0; i < bad; ++i)
        records.push_back({camera.GetBadImageId(i), TimeText(camera.GetBadImageTime(i)), false});
    // With 4 and 7 in the good ring and 5 in the bad one, the order becomes 4, 5, 7. Should two
    // entries have the same number, the stable sort leaves the good one first, as it was added
    // first.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.number < b.number; });
    JsonValue document;
    for (const Record& record : records)
    {
        JsonValue entry;
        entry["index"] = record.number;
        entry["time"] = record.time;
        entry["result"] = record.good ? "good" : "bad";
        // The link uses the number because the merged list no longer knows the ring positions; it
        // also keeps naming the same image while the rings move on.
        entry["name"] = IndexLink(record.number);
        document.append(entry);
    }
    return document;
}
