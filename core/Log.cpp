/*
 * Keeps the log as HTML entries in a ring of fixed size and echoes it to the console. Text comes
 * in through Add, AddEscaped or AddFormatted, which prepare an HTML and a console form; AddEntry
 * stores and prints them under the log's mutex and afterwards hands the console text of errors to
 * the sinks. The readers walk the ring from the oldest entry on under the same mutex. Methods
 * ending in "Locked" expect the caller to hold it. The console colours come from a table shared by
 * the process and chosen when a log is constructed.
 */
#include "core/Log.h"

#include "core/Helpers.h"
#include "core/MessageTable.h"
#include "core/ProcessWide.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace
{
constexpr const char* ProductName = "Quorix";
// Limits each formatted argument: snprintf cuts a longer one to 4095 bytes.
constexpr size_t FormatPieceSize = 4096;

// Formats like vsnprintf, but produces two texts: the console text with the string
// arguments as given and the HTML text with them escaped. The format itself is the
// program's own text and keeps its markup.
void FormatTwice(const char* format, va_list args, std::string& console, std::string& html)
{
    // The arguments can only be taken in order, so each conversion has to fetch exactly the type
    // its specification names; a wrong type would shift the ones after it.
    const char* p = format;
    while (*p)
    {
        if (*p != '%')
        {
            const char* start = p;
            while (*p && *p != '%')
                ++p;
            console.append(start, p);
            html.append(start, p);
            continue;
        }
        const char* specStart = p++;
        if (*p == '%')
        {
            console += '%';
            html += '%';
            ++p;
            continue;
        }
        // flags, width, precision
        int starArgs[2];
        // Values given for "*" come before the argument itself and are kept, so that the
        // specification can go to snprintf unchanged: "%-*s" with 8 and "ab" is printed with
        // starArgs[0] = 8.
        int stars = 0;
        // The test for the end of the text is needed because strchr also finds the terminating
        // zero.
        while (*p && std::strchr("-+ #0'", *p))
            ++p;
        if (*p == '*')
        {
            starArgs[stars++] = va_arg(args, int);
            ++p;
        }
        while (*p >= '0' && *p <= '9')
            ++p;
        if (*p == '.')
        {
            ++p;
            if (*p == '*')
            {
                starArgs[stars++] = va_arg(args, int);
                ++p;
            }
            while (*p >= '0' && *p <= '9')
                ++p;
        }
        // length modifier
        std::string length;
        while (*p && std::strchr("hlLqjzt", *p))
            length += *p++;
        // A format that ends inside a conversion stops here, and the unfinished part is not
        // written.
        char conversion = *p;
        if (!conversion)
            break;
        ++p;
        std::string spec(specStart, p);
        char piece[FormatPieceSize];
        auto print = [&](auto value)
        {
            if (stars == 2)
                std::snprintf(piece, sizeof piece, spec.c_str(), starArgs[0], starArgs[1], value);
            else if (stars == 1)
                std::snprintf(piece, sizeof piece, spec.c_str(), starArgs[0], value);
            else
                std::snprintf(piece, sizeof piece, spec.c_str(), value);
        };
        // Only %s and %c can bring in markup characters, so only they are escaped for the HTML
        // text.
        bool isString = false;
        switch (conversion)
        {
        case 'd':
        case 'i':
            // Arguments with "h" or "hh" arrive promoted to int and need no case of their own. On
            // Linux, long has the width of size_t and ptrdiff_t, which covers "z" and "t".
            if (length == "ll" || length == "q" || length == "j")
                print(va_arg(args, long long));
            else if (length == "l" || length == "z" || length == "t")
                print(va_arg(args, long));
            else
                print(va_arg(args, int));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (length == "ll" || length == "q" || length == "j")
                print(va_arg(args, unsigned long long));
            else if (length == "l" || length == "z" || length == "t")
                print(va_arg(args, unsigned long));
            else
                print(va_arg(args, unsigned int));
            break;
        case 'c':
            print(va_arg(args, int));
            isString = true;
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (length == "L")
                print(va_arg(args, long double));
            else
                print(va_arg(args, double));
            break;
        case 's':
        {
            const char* text = va_arg(args, const char*);
            // Passing a null pointer to %s is undefined, so a text stands in for it.
            print(text ? text : "(null)");
            isString = true;
            break;
        }
        case 'p':
            print(va_arg(args, void*));
            break;
        default:
            // %n and unknown conversions are not written.
            continue;
        }
        console += piece;
        // Escaping comes after formatting, so width and precision count the characters as given:
        // "%.3s" of "<b>x" yields "<b>" and then "&lt;b&gt;".
        html += isString ? Log::EscapeHtml(piece) : std::string(piece);
    }
}

void CutTo(std::string& text, size_t limit, bool html)
{
    if (text.size() <= limit)
        return;
    size_t cut = limit;
    if (html)
    {
        // Do not leave half an entity behind.
        size_t amp = text.rfind('&', cut);
        // The entities written by EscapeHtml have at most five characters, so only an "&" close to
        // the cut matters. With limit 10 and "12345678&lt;" the "&" is at 8 and the ";" at 11, so
        // the text is cut to 8.
        if (amp != std::string::npos && amp + 6 > cut && text.find(';', amp) >= cut)
            cut = amp;
    }
    text.resize(cut);
}

// The error sinks of the process. Their lock is taken alone, never together with a log's
// own mutex; the sinks are called on a copy, outside it.
class ErrorSinks
{
  public:
    static void Add(Log::ErrorSink sink)
    {
        MutexLock guard(lock);
        sinks.push_back(std::move(sink));
    }

    static std::vector<Log::ErrorSink> Copy()
    {
        MutexLock guard(lock);
        return sinks;
    }

  private:
    // Shared by the whole process and not tied to one Log object. There is no way to remove a
    // sink, so whatever a sink refers to has to stay alive as long as errors can be logged.
    static inline Mutex lock;
    static inline std::vector<Log::ErrorSink> sinks GUARDED_BY(lock);
};
} // namespace

namespace
{
// The two tables, never changed once made; currentColors points at the one in use.
const ConsoleColors& EscapeTable()
{
    static const ConsoleColors table;
    return table;
}

const ConsoleColors& PrefixTable()
{
    static const ConsoleColors table = []
    {
        ConsoleColors prefixes;
        // WriteEntryLocked prints these members ahead of the text, so on a plain terminal the
        // prefix takes the place of the colour and the level stays visible.
        prefixes.red = "[E] ";
        prefixes.yellow = "[W] ";
        prefixes.cyan.clear();
        prefixes.reset.clear();
        prefixes.green.clear();
        prefixes.boldRed.clear();
        prefixes.boldGreen.clear();
        prefixes.boldWhite.clear();
        return prefixes;
    }();
    return table;
}

// Null until ApplyTerminalRule has run; Get then falls back to the escape table.
std::atomic<const ConsoleColors*> currentColors{nullptr};
} // namespace

const ConsoleColors& ConsoleColors::Get()
{
    const ConsoleColors* colors = currentColors.load(std::memory_order_acquire);
    return colors ? *colors : EscapeTable();
}

void ConsoleColors::ApplyTerminalRule()
{
    const char* term = std::getenv("TERM");
    // An unset TERM counts as plain, just like "dumb".
    const bool plain = !term || std::strcmp(term, "dumb") == 0;
    currentColors.store(plain ? &PrefixTable() : &EscapeTable(), std::memory_order_release);
}

Log& Log::Instance()
{
    return ProcessWide<Log>::Get();
}

Log& ProgramLog()
{
    return Log::Instance();
}

void Log::ResetInstance()
{
    ProcessWide<Log>::Reset();
}

Log::Log() : entries(Capacity)
{
    ConsoleColors::ApplyTerminalRule();
    AddBanner();
}

void Log::StoreLocked(int type, const std::string& text)
{
    // "position" is the slot to write next. Once the ring is full, that slot holds the oldest
    // entry, which is overwritten.
    LogEntry& slot = entries[position];
    ++position;
    slot.text.assign(text);
    slot.time = std::chrono::system_clock::now();
    slot.type = type;
    // With a capacity of 3 the third entry sets position back to 0 and marks the ring as wrapped;
    // the fourth replaces the first.
    if (position == capacity)
    {
        position = 0;
        wrapped = true;
    }
}

void Log::AddEntry(int type, const std::string& html, const std::string& console)
{
    // Values outside the range are dropped without a trace. This test and the filter in
    // GetHtmlRows rely on the numeric order of the types.
    if (type < LogType::Error || type > LogType::Banner)
        return;
    {
        MutexLock lock(mutex);
        WriteEntryLocked(type, html, console);
    }
    // Outside the lock: a sink may log itself (the SCADA interface does when it is
    // created on first use).
    if (type == LogType::Error)
        for (const ErrorSink& sink : ErrorSinks::Copy())
            sink(console);
}

void Log::WriteEntryLocked(int type, const std::string& html, const std::string& console)
{
    const auto& colors = ConsoleColors::Get();
    switch (type)
    {
    case LogType::Error:
        StoreLocked(type, "<div style='color:red'>" + html + "</div>");
        std::cout << colors.red << console << colors.reset << std::endl;
        // Counts every error since construction; Clear leaves it alone.
        ++errorCount;
        break;
    case LogType::Warning:
        StoreLocked(type, "<div style='color:#F08000'>" + html + "</div>");
        std::cout << colors.yellow << console << colors.reset << std::endl;
        break;
    case LogType::Heading:
    case LogType::InfoHeading:
        // A heading takes two slots of the ring, one for the line break and one for its text.
        StoreLocked(type, "<br>");
        StoreLocked(type, "<div class='primary--text'>" + html + "</div>");
        // The debug switch affects the console only: an InfoHeading is stored in either case but
        // printed only in debug mode.
        if (type == LogType::Heading || debug)
            std::cout << '\n' << colors.cyan << console << colors.reset << std::endl;
        break;
    default:
        StoreLocked(type, html + "<br>");
        // The same holds for Message; the other types that end up here are printed regardless.
        if (type != LogType::Message || debug)
            std::cout << console << std::endl;
        break;
    }
}

void Log::AddErrorSink(ErrorSink sink)
{
    ErrorSinks::Add(std::move(sink));
}

void Log::Add(int type, const char* text)
{
    // The text goes into the HTML unescaped, so its markup takes effect there and shows literally
    // on the console. Text from outside the program belongs in AddEscaped.
    std::string value = text ? text : "";
    AddEntry(type, value, value);
}

void Log::AddEscaped(int type, const std::string& text)
{
    AddEntry(type, EscapeHtml(text), text);
}

void Log::AddFormatted(int type, const char* format, ...)
{
    if (!format)
        return;
    std::string console;
    std::string html;
    va_list args;
    va_start(args, format);
    FormatTwice(format, args, console, html);
    va_end(args);
    // Each form is cut on its own. As entities make the HTML longer, it can end at an earlier
    // point of the message than the console text.
    CutTo(console, FormatBufferSize - 1, false);
    CutTo(html, FormatBufferSize - 1, true);
    AddEntry(type, html, console);
}

void Log::AddBanner()
{
    MutexLock lock(mutex);
    // The banner is only stored, not printed.
    StoreBannerLocked();
}

void Log::StoreBannerLocked()
{
    // The banner shows the first four letters and the rest in different colours; substr(4) throws
    // for a name shorter than four.
    std::string name = ProductName;
    std::string banner = "<div style='display:flex;font-family:sans-serif;font-size:initial'>"
                         "<div style='color:#00708f'>" +
                         name.substr(0, 4) +
                         "</div>"
                         "<div style='color:#808080;font-weight:bold'>" +
                         name.substr(4) +
                         "</div>"
                         "<div style='color:#00708f;margin-top:-4px'>\xF0\x9F\x91\x81</div>"
                         "</div>";
    StoreLocked(LogType::Banner, banner);
}

void Log::Clear()
{
    // One run under the lock: no entry of another thread lands between the emptied ring,
    // the banner and the notice.
    const std::string cleared = MessageTable::GetString(MsgLogCleared);
    // The notice was fetched before this point, so the lookup does not run under the mutex.
    // WriteEntryLocked is used below because AddEntry would take the lock itself.
    MutexLock lock(mutex);
    // Resetting these two members is enough: the old entries keep their text until overwritten,
    // but ForEachLocked no longer reaches them.
    position = 0;
    wrapped = false;
    StoreBannerLocked();
    WriteEntryLocked(LogType::Warning, cleared, cleared);
}

template <typename Visit> void Log::ForEachLocked(Visit visit) const
{
    // Until the first wrap only the slots below "position" have been filled.
    if (!wrapped)
    {
        for (uint64_t i = 0; i < position; ++i)
            visit(entries[i]);
        return;
    }
    // After a wrap the oldest entry sits at "position": with capacity 5 and position 2 the order
    // is 2, 3, 4, 0, 1.
    for (uint64_t i = 0; i < capacity; ++i)
        visit(entries[(i + position) % capacity]);
}

std::string Log::GetText() const
{
    MutexLock lock(mutex);
    std::string text;
    ForEachLocked([&](const LogEntry& entry) { text += entry.text; });
    return text;
}

std::string Log::GetHtmlRows(bool errors, bool warnings, bool infos) const
{
    MutexLock lock(mutex);
    std::string rows;
    ForEachLocked(
        [&](const LogEntry& entry)
        {
            // The banner passes whatever the filters say; "infos" covers every type from Heading
            // to Message.
            bool selected = entry.type == LogType::Banner || (entry.type == LogType::Error && errors) ||
                            (entry.type == LogType::Warning && warnings) ||
                            (entry.type >= LogType::Heading && entry.type <= LogType::Message && infos);
            if (!selected)
                return;
            // Each text continues the "<td" left open below: it completes that tag, adds the
            // symbol and opens the cell for the message.
            const char* icon = entry.type == LogType::Error     ? " style=\"color:red\">&#9421;</td><td>"
                               : entry.type == LogType::Warning ? " style=\"color:orange\">&#9888;</td><td>"
                                                                : ">&#128712;</td><td>";
            rows += "<tr><td>";
            rows += Helpers::GetDateTimeWithMs(entry.time);
            rows += "</td><td";
            rows += icon;
            // Stored entries are already HTML, so escaping them here would show their tags as
            // text.
            rows += entry.text;
            rows += "</td></tr>\n";
        });
    return rows;
}

std::string Log::GetHtmlDocument(const std::string& name) const
{
    return "<!DOCTYPE html>\n<html lang='en'>\n<head>\n<meta charset='utf-8'>\n<title>Quorix Log - " + name +
           "</title>\n<style>\n.primary--text { color:#00708f; }\n.tab { border-collapse:collapse; border:thin solid "
           "#e0e0e0; font-family:monospace; }\n.tab td { padding:1px 8px; white-space:pre; }\n.tab tr:nth-child(even) "
           "{ background-color:#fafafa; }\n.tab tr:hover { background-color:#ddd; }\n</style>\n</head>\n<body>\n<table "
           "class='tab'>\n" +
           GetHtmlRows(true, true, true) + "\n</table>\n</body>\n</html>";
}

std::vector<LogRecord> Log::GetRecords() const
{
    MutexLock lock(mutex);
    std::vector<LogRecord> records;
    records.reserve(wrapped ? capacity : position);
    ForEachLocked(
        [&](const LogEntry& entry) {
            // The line break stored ahead of a heading has no text of its own and gives a record
            // with an empty text.
            records.push_back({entry.type, StripTags(entry.text, true), Helpers::GetDateTimeWithMs(entry.time)});
        });
    return records;
}

int Log::GetErrorCount() const
{
    MutexLock lock(mutex);
    return errorCount;
}

bool Log::IsDebug() const
{
    MutexLock lock(mutex);
    return debug;
}

void Log::SetDebug(bool on)
{
    MutexLock lock(mutex);
    debug = on;
}

std::string Log::EscapeHtml(const std::string& text)
{
    // The Text form keeps quotes, so the result suits element content but not attribute values.
    return Helpers::EscapeMarkup(text, MarkupForm::Text);
}

std::string Log::StripTags(const std::string& html, bool decode)
{
    std::string out;
    out.reserve(html.size());
    size_t i = 0;
    while (i < html.size())
    {
        char c = html[i];
        if (c == '<')
        {
            // Everything up to the next ">" counts as a tag, so a literal "<" has to be stored as
            // an entity to survive.
            size_t close = html.find('>', i + 1);
            if (close == std::string::npos)
                break; // an unclosed tag takes the rest with it
            i = close + 1;
            continue;
        }
        // Only the three entities EscapeHtml writes are decoded, and each once: "&amp;lt;" becomes
        // "&lt;", not "<", because reading goes on behind the decoded part. For the same reason a
        // decoded "<" is never taken for a tag.
        if (decode && c == '&')
        {
            if (html.compare(i, 4, "&lt;") == 0)
            {
                out += '<';
                i += 4;
                continue;
            }
            if (html.compare(i, 4, "&gt;") == 0)
            {
                out += '>';
                i += 4;
                continue;
            }
            if (html.compare(i, 5, "&amp;") == 0)
            {
                out += '&';
                i += 5;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}
