// System facts and text utilities: Base64, URL decoding, markup escaping, service-manager queries,
// effective user, available memory, storage identification and the package
// description in the "app_version" section of a program file.

#include "core/Helpers.h"

#include "core/JsonText.h"
#include "core/ProgramRunner.h"
#include "core/SystemRoot.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

namespace
{
// The position of a character here is its six-bit value. Base64Index computes the same mapping
// backwards by arithmetic, so the two must change together.
constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Lines of program output are read at most this long, as the output of the service
// manager and of readelf never needs more.
constexpr size_t LineLimit = 511;

// Bounds each single run of systemctl and of readelf.
constexpr std::chrono::milliseconds QueryTimeout{10000};

// Inverse of Base64Alphabet: 'A' gives 0, 'a' 26, '0' 52. Anything else, the padding '=' and line
// breaks included, gives -1, which DecodeBase64 takes as the end of the data.
int Base64Index(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Takes both letter cases; -1 marks a character that is no hex digit and makes DecodeUrl treat the
// escape as broken.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Splits program output into lines (without their line feeds), each cut to the limit.
std::vector<std::string> OutputLines(const std::string& output)
{
    // Empty output gives no lines, and a final line feed adds no empty line after it. A carriage
    // return stays part of its line.
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
    {
        if (line.size() > LineLimit)
            line.resize(LineLimit);
        lines.push_back(line);
    }
    return lines;
}

bool StartsWith(const std::string& text, const char* prefix)
{
    // A search backwards from position 0 can match only at position 0, so the rest of the text is
    // not scanned.
    return text.rfind(prefix, 0) == 0;
}

// A unit name reaches the service manager as one argument; only the characters of
// unit names are allowed, and no leading "-" that would read as an option.
bool IsValidUnitName(const std::string& unit)
{
    if (unit.empty() || unit.size() > 200 || unit.front() == '-')
        return false;
    // The bytes are read as unsigned because isalnum is undefined for negative values. The
    // backslash is let through since systemd uses it to escape characters in unit names; blanks
    // and "/" are refused.
    for (unsigned char c : unit)
    {
        if (!std::isalnum(c) && c != ':' && c != '_' && c != '.' && c != '@' && c != '-' && c != '\\')
            return false;
    }
    return true;
}

// First line of the service manager's answer to "<verb> <unit>.service"; empty when
// there is none or the unit name is not valid.
std::string QueryService(const char* verb, const std::string& unit)
{
    if (!IsValidUnitName(unit))
        return {};
    // Only the start of the program is tested, not its exit status: systemctl also exits non-zero
    // for answers such as "inactive", and the answer itself is in the text.
    auto result = ProgramRunner::Run(Program::Systemctl, {verb, unit + ".service"}, QueryTimeout);
    if (!result.started)
        return {};
    auto lines = OutputLines(result.output);
    return lines.empty() ? std::string() : lines.front();
}

// The first line of a file; false when the file cannot be opened.
bool ReadFirstLine(const std::string& path, std::string& line)
{
    // An empty file still counts as read: the result is true with an empty line.
    std::ifstream in(path);
    if (!in)
        return false;
    line.clear();
    std::getline(in, line);
    return true;
}

std::string StringMember(const Json::Value& object, const char* name)
{
    if (!object.isObject())
        return {};
    // The const operator[] gives null for an absent name instead of adding it, so a missing member
    // and one of another type both end as an empty string. The object test above is needed because
    // the library rejects a lookup by name in arrays and scalars.
    const Json::Value& member = object[name];
    return member.isString() ? member.asString() : std::string();
}
} // namespace

std::string Helpers::EncodeBase64(const std::string& bytes)
{
    std::string text;
    // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    uint32_t accumulator = 0;
    int bits = 0;
    for (unsigned char c : bytes)
    {
        accumulator = (accumulator << 8) | c;
        bits += 8;
        // Only the lowest "bits" bits of the accumulator are still pending; older ones may shift
        // out at the top. For "M" (0x4D, 01001101) the first six bits give 19, 'T', and two bits,
        // 01, remain.
        while (bits >= 6)
        {
            bits -= 6;
            text += Base64Alphabet[(accumulator >> bits) & 0x3F];
        }
    }
    // The two or four bits left over are filled with zeros on the right: 01 becomes 010000 = 16,
    // 'Q', so "M" ends as "TQ==".
    if (bits > 0)
        text += Base64Alphabet[(accumulator << (6 - bits)) & 0x3F];
    while (text.size() % 4 != 0)
        text += '=';
    return text;
}

std::string Helpers::DecodeBase64(const std::string& text)
{
    std::string bytes;
    uint32_t accumulator = 0;
    int bits = 0;
    for (unsigned char c : text)
    {
        // Decoding ends quietly at the first character outside the alphabet and returns what it
        // has so far, so the caller gets no sign of a cut or broken text.
        int index = Base64Index(c);
        if (index < 0)
            break;
        accumulator = (accumulator << 6) | static_cast<uint32_t>(index);
        bits += 6;
        // "TQ" gives 19 << 6 | 16 = 1232 in 12 bits; shifted right by 4 that is 77, 'M'. The four
        // filler bits left at the end are dropped.
        if (bits >= 8)
        {
            bits -= 8;
            bytes += static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    return bytes;
}

std::string Helpers::DecodeUrl(const std::string& text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        char c = text[i];
        if (c == '%')
        {
            // A digit beyond the end of the text counts as invalid, so "%4" at the end is a broken
            // escape. "%41" gives 4 << 4 | 1 = 65, 'A'.
            int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
            int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
            if (high >= 0 && low >= 0)
                decoded += static_cast<char>(high << 4 | low);
            else
                decoded += '?'; // a broken escape: consumed with what follows it, shown as "?"
            // The limit keeps the index inside the text: in "a%4" with i = 1 only 3 - 1 - 1 = 1
            // character is skipped. The loop's own increment then moves past the escape.
            i += std::min<size_t>(2, text.size() - 1 - i);
        }
        else if (c == '+')
            decoded += ' ';
        else
            decoded += c;
    }
    return decoded;
}

namespace
{
constexpr const char* Replacement = "\xEF\xBF\xBD"; // U+FFFD

// The length of the valid UTF-8 sequence at text[at] and its code point; 0 when the byte
// there begins none (a stray continuation byte, an overlong form, a surrogate, a value
// beyond U+10FFFF or a cut sequence).
size_t DecodeUtf8(const std::string& text, size_t at, uint32_t& point)
{
    // The index must lie inside the text. The cast matters where char is signed, as bytes from
    // 0x80 up would compare as negative. When the result is 0, the code point may hold a partial
    // value, so callers have to test the length first.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    size_t length = 0;
    if (first < 0x80)
    {
        point = first;
        return 1;
    }
    // The lead bytes 0xC0 and 0xC1 could only begin overlong forms, and those above 0xF4 only
    // values beyond U+10FFFF, so the ranges leave them out.
    if (first >= 0xC2 && first <= 0xDF)
    {
        length = 2;
        point = first & 0x1F;
    }
    else if (first >= 0xE0 && first <= 0xEF)
    {
        length = 3;
        point = first & 0x0F;
    }
    else if (first >= 0xF0 && first <= 0xF4)
    {
        length = 4;
        point = first & 0x07;
    }
    else
        return 0;
    if (at + length > text.size())
        return 0;
    // Each continuation byte has the form 10xxxxxx and adds six bits. For E2 82 AC the value goes
    // from 2 to 2 * 64 + 2 = 130 and then to 130 * 64 + 44 = 8364, U+20AC.
    for (size_t i = 1; i < length; ++i)
    {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        point = (point << 6) | (byte(at + i) & 0x3F);
    }
    // Indexed by sequence length, so the first two entries only fill the places of lengths 0 and
    // 1. E0 80 80 yields 0, below the 0x800 that three bytes require, and is refused as overlong.
    static constexpr uint32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < Smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

// Whether XML 1.0 admits the character.
bool IsXmlCharacter(uint32_t point)
{
    if (point < 0x20)
        return point == '\t' || point == '\n' || point == '\r';
    // Surrogates need no test here, as DecodeUtf8 has already refused them.
    return point != 0xFFFE && point != 0xFFFF;
}

} // namespace

std::string Helpers::EscapeMarkup(const std::string& text, MarkupForm form)
{
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();)
    {
        // Outside the Xml form the text is walked byte by byte. The characters to escape are ASCII
        // and never occur inside a multi-byte UTF-8 sequence, so such sequences are copied through
        // unchanged.
        uint32_t point = static_cast<unsigned char>(text[at]);
        size_t length = 1;
        if (form == MarkupForm::Xml)
        {
            length = DecodeUtf8(text, at, point);
            if (length == 0)
            {
                // Only one byte is passed over, so decoding can pick up again at the next valid
                // sequence; a run of invalid bytes gives one replacement for each.
                out += Replacement;
                ++at;
                continue;
            }
        }
        switch (point)
        {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            // Quotes can end an attribute value but mean nothing in element content, so the Text
            // form keeps both kinds.
            out += form != MarkupForm::Text ? "&quot;" : "\"";
            break;
        case '\'':
            out += form == MarkupForm::Text ? "'" : form == MarkupForm::Xml ? "&apos;" : "&#39;";
            break;
        default:
            // Valid UTF-8 that XML forbids, such as the control character 0x01, becomes "?"; bytes
            // that are not valid UTF-8 were replaced above.
            if (form == MarkupForm::Xml && !IsXmlCharacter(point))
                out += '?';
            else
                out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

std::string Helpers::XmlName(const std::string& name)
{
    std::string out;
    out.reserve(name.size() + 1);
    for (size_t at = 0; at < name.size();)
    {
        uint32_t point = 0;
        const size_t length = DecodeUtf8(name, at, point);
        // An invalid byte is stepped over alone, while a valid sequence is taken whole: a two-byte
        // letter such as "é" becomes one "_", not two.
        at += length == 0 ? 1 : length;
        const bool kept = (point >= 'a' && point <= 'z') || (point >= 'A' && point <= 'Z') ||
                          (point >= '0' && point <= '9') || point == '_' || point == '-' || point == '.';
        out += length != 0 && kept ? static_cast<char>(point) : '_';
    }
    // A name may not begin with a digit, "-" or ".", so "9a" becomes "_9a"; an empty name becomes
    // "_". Different inputs can give the same name, such as "a b" and "a_b".
    const char first = out.empty() ? '\0' : out.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_'))
        out.insert(out.begin(), '_');
    return out;
}

ServiceState Helpers::IsServiceEnabled(const std::string& unit)
{
    // The prefix test also takes "enabled-runtime" as enabled. Other answers, such as "static" or
    // "masked", and a failed query give Unknown.
    std::string line = QueryService("is-enabled", unit);
    if (StartsWith(line, "disabled"))
        return ServiceState::Disabled;
    if (StartsWith(line, "enabled"))
        return ServiceState::Enabled;
    return ServiceState::Unknown;
}

ServiceState Helpers::IsServiceActive(const std::string& unit)
{
    // "activating" does not begin with "active", so it gives Unknown, as does "failed".
    std::string line = QueryService("is-active", unit);
    if (StartsWith(line, "inactive"))
        return ServiceState::Inactive;
    if (StartsWith(line, "active"))
        return ServiceState::Active;
    return ServiceState::Unknown;
}

std::string Helpers::ToLower(const std::string& text)
{
    std::string lower = text;
    for (char& c : lower)
    {
        // Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 sequences stay as
        // they are.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool Helpers::IsRoot()
{
    static const bool root = geteuid() == 0; // asked once, before the privilege split
    return root;
}

int64_t Helpers::GetAvailableMemory()
{
    std::ifstream in(SystemRoot::Resolve("/proc/meminfo"));
    std::string line;
    while (std::getline(in, line))
    {
        if (!StartsWith(line, "MemAvailable:"))
            continue;
        // Keeps the unsigned length line.size() - 16 below from wrapping around.
        if (line.size() < 16)
            return 0;
        // Starts after the 13 characters of the label and one blank, and leaves off the final
        // "kB". For a line of 27 characters this takes 11, from 14 to 24; the blank left after the
        // digits ends the number in from_chars.
        std::string number = line.substr(14, line.size() - 16);
        // from_chars does not skip leading blanks, so the column padding has to be passed first.
        size_t start = number.find_first_not_of(" \t");
        if (start == std::string::npos)
            return 0;
        int64_t kilobytes = 0;
        auto [end, error] = std::from_chars(number.data() + start, number.data() + number.size(), kilobytes);
        // The upper bound keeps the multiplication by 1024 from overflowing.
        if (error != std::errc() || kilobytes < 0 || kilobytes > std::numeric_limits<int64_t>::max() / 1024)
            return 0;
        return kilobytes * 1024;
    }
    return 0;
}

std::string Helpers::GetCardId()
{
    std::string line;
    // The second file is tried only when the first cannot be opened; a first file that opens but
    // is empty gives an empty result.
    if (!ReadFirstLine(SystemRoot::Resolve("/sys/block/mmcblk0/device/cid"), line) &&
        !ReadFirstLine(SystemRoot::Resolve("/sys/block/nvme0n1/device/serial"), line))
        return {};
    size_t blank = line.find(' ');
    if (blank != std::string::npos)
        line.resize(blank);
    return line;
}

void Helpers::GetPackageInfo(const std::string& path, std::string& package, std::string& version,
                             std::string& architecture, std::string& description)
{
    // The outputs are written only when their line is found, so otherwise the caller's values
    // stay.
    if (path.empty())
        return;
    // The path is one argument; a leading "-" must not read as an option of readelf.
    std::string file = path.front() == '-' ? "./" + path : path;
    // "-h" prints the header with the "Machine:" line; "-p" dumps the strings of the section.
    auto result = ProgramRunner::Run(Program::Readelf, {"-h", "-p", "app_version", file}, QueryTimeout);
    if (!result.started)
        return;

    // Set by the line that names the section, so that the line after it is read as the first
    // dumped string.
    bool dumpNext = false;
    for (const auto& line : OutputLines(result.output))
    {
        if (dumpNext)
        {
            dumpNext = false;
            // In a line such as "  [     0]  {...}" the bracket closes at index 9, two blanks
            // follow, and the text starts at 12.
            size_t bracket = line.find(']');
            if (bracket != std::string::npos && line.compare(bracket + 1, 2, "  ") == 0)
            {
                std::string text = line.substr(bracket + 3);
                if (!text.empty() && text.front() == '{')
                {
                    // If the text does not parse, the null value makes all three fields empty.
                    const Json::Value json = JsonText::ParseLogged(text);
                    package = StringMember(json, "Package");
                    version = StringMember(json, "Version");
                    description = StringMember(json, "Description");
                }
            }
            continue;
        }
        if (line.find("Machine:") != std::string::npos)
        {
            std::string value = line.substr(line.find(':') + 1);
            size_t start = value.find_first_not_of(" \t");
            value = start == std::string::npos ? std::string() : value.substr(start);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n'))
                value.pop_back();
            architecture = value;
        }
        else if (line.find("app_version") != std::string::npos)
            dumpNext = true;
    }
}
