/*
 * Builds a table of simulated sensors keyed by type number and hands out read-only entries from
 * it. The table is filled once, at the first lookup: each entry starts from Make with the options
 * shared by physical sensors, the family helpers add their own, and single values are then
 * replaced before the entry is stored. Later steps overwrite earlier ones, so corrections have to
 * follow the helper they correct. The virtual camera is kept outside the table, so Find and Types
 * do not know it.
 */
#include "SensorTable.h"

#include "Lentix.h"

#include <mutex>

namespace Lentix::Sim
{

namespace
{

// The largest int, so the upper bound check of an option with this maximum passes for any value
// while its lower bound still holds.
constexpr int kNoLimit = 2147483647;

// Each range is written as initial, minimum, maximum. Assignment through operator[] replaces an
// option that is already there instead of keeping the first one.
void AddOptions(SensorFacts& s, std::initializer_list<std::pair<const char*, OptionRange>> list)
{
    for (const auto& [name, range] : list)
    {
        s.options[name] = range;
    }
}

// The caller gets a copy to adjust. For line-scan sensors `rows` is the number of sensor lines,
// not the height of an image.
SensorFacts Make(int type, const char* name, int width, int rows, bool colour)
{
    SensorFacts s;
    s.type = type;
    s.name = name;
    s.width = width;
    s.rows = rows;
    s.colour = colour;
    // RGGB is only the starting value for colour sensors; families with another pattern set
    // bayerOrder again after this call.
    s.bayerOrder = colour ? LX_PIXEL_ORDER_RGGB : LX_PIXEL_ORDER_MONO;
    // Options every physical sensor knows.
    AddOptions(s, {{"InsertImageCounter", {0, 0, 1}},
                   {"InsertTriggerCounter", {0, 0, 1}},
                   {"InsertTimeStamp", {0, 0, 1}},
                   {"Mirror", {0, 0, 3}},
                   {"ImageMode", {0, 0, 3}},
                   {"TriggerLine", {0, 0, 6}},
                   {"StrobeMode", {2, 0, 3}},
                   {"StrobeOutput", {0, 0, 31}},
                   {"StrobeEnable", {0, 0, 1}}});
    return s;
}

// The initial "LineRate" equals defaultRate. With 1024 lines per image, 20000 lines per second
// give one image every 51.2 ms.
void MakeLineScan(SensorFacts& s, bool dualLine)
{
    s.lineScan = true;
    s.exposureMin = 3;
    s.exposureMax = 2000;
    s.defaultRate = 20000; // lines per second
    s.defaultLines = 1024;
    AddOptions(s, {{"CDS_Gain", {1, 1, 4}}, {"InsertLineCounters", {0, 0, 1}}, {"LineRate", {20000, 0, 199999}}});
    if (dualLine)
    {
        AddOptions(s, {{"LineDelay", {0, -1, 1}}});
    }
}

// Rates are images per second times 100: 6000 means 60 images per second, and the upper limit
// 29999 means 299.99. The same number serves as defaultRate and as the option's initial value, so
// both have to change together.
void MakeAreaWithRate(SensorFacts& s, int defaultRate)
{
    s.defaultRate = defaultRate;
    AddOptions(s, {{"FrameRate", {defaultRate, 0, 29999}}, {"Focus", {100, 0, 255}}});
}

void MakeSequencer(SensorFacts& s)
{
    AddOptions(s, {{"SequencerStepCount", {0, 0, 4}},
                   {"SequencerStep", {0, 0, 3}},
                   {"SequencerTriggerMode", {0, 0, kNoLimit}},
                   {"SequencerFlashEnable", {3, 0, 15}},
                   {"SequencerFlashTime", {100, 0, kNoLimit}},
                   {"LedCurrent", {100, 0, 100}}});
}

// Each loop covers one family, and its tuples hold only what differs within it. Type numbers must
// be unique, since a repeated one would silently replace the earlier entry.
std::map<int, SensorFacts> BuildTable()
{
    std::map<int, SensorFacts> t;
    auto add = [&t](SensorFacts s) { t[s.type] = std::move(s); };

    for (auto [type, name, w, h, c] : {std::tuple{2, "MT9V032M, 752 x 480, Mono", 752, 480, false},
                                       std::tuple{3, "MT9V032C, 752 x 480, Color", 752, 480, true},
                                       std::tuple{20, "MT9V032M, 736 x 480, Mono", 736, 480, false},
                                       std::tuple{21, "MT9V032M, 736 x 480, Color", 736, 480, true}})
    {
        SensorFacts s = Make(type, name, w, h, c);
        // Without a black level, LX_get_black and LX_set_black fail for these sensors. They also
        // have no "FrameRate" option, so the period comes from defaultRate: 100 / 6000 is about
        // 16.7 ms.
        s.blackLevel = false;
        s.defaultRate = 6000;
        add(s);
    }
    for (auto [type, name, w, h, c] : {std::tuple{4, "EV76C560M, 1280 x 1024, Mono", 1280, 1024, false},
                                       std::tuple{5, "EV76C560C, 1280 x 1024, Color", 1280, 1024, true},
                                       std::tuple{6, "EV76C570M, 1600 x 1200, Mono", 1600, 1200, false},
                                       std::tuple{7, "EV76C570C, 1600 x 1200, Color", 1600, 1200, true},
                                       std::tuple{8, "NOIP3SN5000A, 2592 x 2048, Mono", 2592, 2048, false},
                                       std::tuple{9, "NOIP3SE5000A, 2592 x 2048, RGB", 2592, 2048, true}})
    {
        SensorFacts s = Make(type, name, w, h, c);
        // The 2592 pixel wide sensors run at 15 images per second, the smaller ones at 30. Only
        // SetFrameRate can change that, as "FrameRate" is not among their options.
        s.defaultRate = w > 2000 ? 1500 : 3000;
        AddOptions(s, {{"Focus", {100, 0, 255}}});
        add(s);
    }
    for (auto [type, name, w, rows, c] : {std::tuple{10, "DR2K7, 2048 x 1, Mono", 2048, 1, false},
                                          std::tuple{11, "DR4K7, 4096 x 1, Mono", 4096, 1, false},
                                          std::tuple{12, "DR4K3.5, 4096 x 1, Mono", 4096, 1, false},
                                          std::tuple{13, "DR8K3.5, 8192 x 1, Mono", 8192, 1, false},
                                          std::tuple{14, "DR2x2K7, 2048 x 2, Mono", 2048, 2, false},
                                          std::tuple{15, "DR2x4K7, 4096 x 2, Mono", 4096, 2, false},
                                          std::tuple{16, "DR2x2K7, 2048 x 2, RGB (GB RG)", 2048, 2, true},
                                          std::tuple{17, "DR2x4K7, 4096 x 2, RGB (GB RG)", 4096, 2, true}})
    {
        SensorFacts s = Make(type, name, w, rows, c);
        // Two sensor lines bring the option "LineDelay"; for single-line sensors it stays unknown
        // and is refused.
        MakeLineScan(s, rows == 2);
        add(s);
    }
    for (auto [type, name, w, h, c, order] :
         {std::tuple{22, "EV2S02MB, 1920 x 1080, Mono", 1920, 1080, false, LX_PIXEL_ORDER_MONO},
          std::tuple{23, "EV2S02M, 1920 x 1080, Color", 1920, 1080, true, LX_PIXEL_ORDER_GRBG},
          std::tuple{24, "EV2S05MB, 2560 x 1936, Mono", 2560, 1936, false, LX_PIXEL_ORDER_MONO},
          std::tuple{25, "EV2S05MC, 2560 x 1936, Color", 2560, 1936, true, LX_PIXEL_ORDER_BGGR}})
    {
        SensorFacts s = Make(type, name, w, h, c);
        s.bayerOrder = order;
        // Lets LX_set_scan_param accept more than one band of rows per image.
        s.lineMode = true;
        MakeAreaWithRate(s, w > 2000 ? 2500 : 6000);
        MakeSequencer(s);
        AddOptions(
            s,
            {{"TriggerDivider", {1, 1, 65536}}, {"FrameTriggerMode", {0, 0, 3}}, {"FrameTriggerDelay", {0, 0, 65535}}});
        add(s);
    }
    {
        SensorFacts s = Make(27, "IMX296, 1440 x 1080, Mono", 1440, 1080, false);
        MakeAreaWithRate(s, 6000);
        add(s);
    }
    for (auto [type, name, c] : {std::tuple{29, "Lince5M181, 2560 x 2048, Mono", false},
                                 std::tuple{30, "Lince5M181, 2560 x 2048, Color", true}})
    {
        SensorFacts s = Make(type, name, 2560, 2048, c);
        s.lineMode = true;
        MakeAreaWithRate(s, 2000);
        AddOptions(s, {{"HDR_Mode", {0, 0, 2}},
                       {"HDR_K", {20, 1, 500}},
                       {"HDR_Vrsta", {2300, 1800, 3000}},
                       {"HDR_Vrstb", {2000, 1800, 3000}}});
        add(s);
    }
    for (auto [type, name, w, h, c] : {std::tuple{32, "GigE Brevant, 1920 x 1080, Mono", 1920, 1080, false},
                                       std::tuple{33, "GigE Brevant, 1920 x 1080, Color", 1920, 1080, true},
                                       std::tuple{34, "GigE Brevant, 2560 x 1936, Mono", 2560, 1936, false},
                                       std::tuple{35, "GigE Brevant, 2560 x 1936, Color", 2560, 1936, true},
                                       std::tuple{41, "GigE Brevant, Quorix", 1920, 1080, false}})
    {
        SensorFacts s = Make(type, name, w, h, c);
        s.defaultRate = 3000;
        // Type 41 gets no sequencer options, so setting one of them on it fails as unknown.
        if (type != 41)
        {
            MakeSequencer(s);
        }
        add(s);
    }
    for (auto [type, name, w, h, c, order] :
         {std::tuple{36, "IMX565, 4096 x 3008, Mono", 4096, 3008, false, LX_PIXEL_ORDER_MONO},
          std::tuple{37, "IMX565, 4096 x 3008, Color", 4096, 3008, true, LX_PIXEL_ORDER_RGGB},
          std::tuple{38, "IMX567, 2432 x 2064, Mono", 2432, 2064, false, LX_PIXEL_ORDER_MONO},
          std::tuple{39, "IMX567, 2432 x 2064, Color", 2432, 2064, true, LX_PIXEL_ORDER_GBRG},
          std::tuple{42, "IMX568, 2472 x 2064, Mono", 2472, 2064, false, LX_PIXEL_ORDER_MONO},
          std::tuple{43, "IMX568, 2472 x 2064, Color", 2472, 2064, true, LX_PIXEL_ORDER_GRBG}})
    {
        SensorFacts s = Make(type, name, w, h, c);
        s.bayerOrder = order;
        s.exposureMin = 14;
        MakeAreaWithRate(s, w > 4000 ? 1000 : 1333);
        // Lowers the limit of 29999 set by MakeAreaWithRate and must come after it, because that
        // call would write the full range again. The 4096 pixel wide sensors start at 10 images
        // per second but may be set up to 13.33 like the others.
        s.options["FrameRate"].maximum = 1333;
        AddOptions(s, {{"Compression", {0, 0, 2}}});
        add(s);
    }
    {
        SensorFacts s = Make(40, "Gpixel GL7004, 4096 x 4, Color", 4096, 4, true);
        // Passes false although the sensor has four lines, because its "LineDelay" has a range of
        // its own, added below. The shorter minimum exposure and the two erased options also undo
        // values set here, so they have to follow.
        MakeLineScan(s, false);
        s.exposureMin = 2;
        s.options.erase("CDS_Gain");
        s.options.erase("InsertLineCounters");
        AddOptions(s, {{"AnalogGain", {1, 1, 4}},
                       {"LineDelay", {200, -200, 200}},
                       {"LoadShadingCoeff", {0, 0, 1}},
                       {"SaveShadingCoeff", {0, 0, 1}},
                       {"OffsetCoeff", {0, 0, 1023}},
                       {"GainCoeff", {0, 0, 1023}},
                       {"LUT", {0, 0, 1}}});
        add(s);
    }
    return t;
}

// The local static is initialised once even when several threads arrive together, and it is
// constant afterwards, so lookups need no lock.
const std::map<int, SensorFacts>& Table()
{
    static const std::map<int, SensorFacts> table = BuildTable();
    return table;
}

} // namespace

// The pointer refers to an entry of the static table and stays valid until the program ends;
// callers keep it without owning it.
const SensorFacts* SensorTable::Find(int type)
{
    auto it = Table().find(type);
    return it == Table().end() ? nullptr : &it->second;
}

// The map's key order makes the result ascending.
std::vector<int> SensorTable::Types()
{
    std::vector<int> types;
    for (const auto& entry : Table())
    {
        types.push_back(entry.first);
    }
    return types;
}

// Has no size, since that comes from the image files, and "FrameRate" as its only ranged option;
// "Mirror" and the other sensor options are refused for it. The limit 1000000 is 10000 images per
// second, equal to MaxFrameRate.
const SensorFacts& SensorTable::Virtual()
{
    static const SensorFacts facts = []
    {
        SensorFacts s;
        s.type = LX_CAMERA_VIRTUAL;
        s.name = "Virtual from File";
        s.blackLevel = false;
        s.exposureMin = 1;
        s.exposureMax = 10000000;
        s.defaultRate = 2500;
        s.options["FrameRate"] = {2500, 0, 1000000};
        return s;
    }();
    return facts;
}

} // namespace Lentix::Sim
