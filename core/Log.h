#pragma once

#include "core/Mutex.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Kinds of log entries.
struct LogType
{
    enum : int
    {
        Error = 0,
        Warning = 1,
        Heading = 2,
        InfoHeading = 3, // console only with --info
        Info = 4,
        Message = 5, // console only with --info
        Banner = 6,
    };
};

// One slot of the log ring: the stored HTML fragment, when it was added, its type.
struct LogEntry
{
    std::string text;
    std::chrono::system_clock::time_point time;
    int type = LogType::Info;
};

// An entry as plain data for the JSON and spreadsheet exports.
struct LogRecord
{
    int type = LogType::Info;
    std::string text; // without HTML tags
    std::string time; // "%F %X,mmm", local time
};

// Process-wide console sequences. With TERM unset or "dumb" when the log is made, the
// colours turn into plain prefixes: red "[E] ", yellow "[W] ", everything else empty.
// Each log made applies the rule afresh; the tables themselves never change, so a line
// being written keeps the sequences it started with.
struct ConsoleColors
{
    std::string red = "\x1b[31m";
    std::string yellow = "\x1b[33m";
    std::string cyan = "\x1b[36m";
    std::string reset = "\x1b[0m";
    std::string green = "\x1b[32m";
    std::string boldRed = "\x1b[31;1m";
    std::string boldGreen = "\x1b[32;1m";
    std::string boldWhite = "\x1b[37;1m";

    static const ConsoleColors& Get();

    // Chooses the table by TERM (done by every construction of a log).
    static void ApplyTerminalRule();
};

// The one application log: a ring of the last 512 entries kept as small HTML fragments,
// mirrored to the console. Every error is also handed to the error sinks (the SCADA
// interface registers one at start-up).
//
// Text handed to Add is stored as it is and may carry the caller's own markup, so it
// must be the program's own text. Text that comes from outside goes through
// AddEscaped, or as an argument of AddFormatted, whose string arguments are escaped
// for the HTML entry (the console line shows them unchanged).
class Log
{
  public:
    static constexpr uint64_t Capacity = 512;
    static constexpr size_t FormatBufferSize = 4096;

    static Log& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    // Receives the console text of every error entry, after it is stored, outside the
    // log's lock (a sink may itself log).
    using ErrorSink = std::function<void(const std::string& console)>;

    Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void Add(int type, const char* text);
    void Add(int type, const std::string& text) { Add(type, text.c_str()); }
    void AddEscaped(int type, const std::string& text);
    void AddFormatted(int type, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void AddBanner();
    void Clear();

    std::string GetText() const;
    std::string GetHtmlRows(bool errors, bool warnings, bool infos) const;
    std::string GetHtmlDocument(const std::string& name) const;
    std::vector<LogRecord> GetRecords() const;

    int GetErrorCount() const;
    bool IsDebug() const;
    void SetDebug(bool on);

    // "&", "<" and ">" as entities.
    static std::string EscapeHtml(const std::string& text);
    // The text with every tag ("<" up to the next ">") removed; with decode set the
    // entities written by EscapeHtml are turned back into their characters.
    static std::string StripTags(const std::string& html, bool decode);

    // Adds a sink for the errors of every log of the process; sinks are called in the
    // order they were added and stay for the life of the process.
    static void AddErrorSink(ErrorSink sink);

  private:
    void AddEntry(int type, const std::string& html, const std::string& console);
    // Stores the entry or entries of the type and writes the console line.
    void WriteEntryLocked(int type, const std::string& html, const std::string& console) REQUIRES(mutex);
    void StoreBannerLocked() REQUIRES(mutex);
    void StoreLocked(int type, const std::string& text) REQUIRES(mutex);
    template <typename Visit> void ForEachLocked(Visit visit) const REQUIRES(mutex);

    // Guards every member below; held while an entry is stored and its console line
    // written, so lines of different threads never interleave.
    mutable Mutex mutex;
    std::vector<LogEntry> entries GUARDED_BY(mutex);
    uint64_t capacity GUARDED_BY(mutex) = Capacity;
    uint64_t position GUARDED_BY(mutex) = 0;
    bool wrapped GUARDED_BY(mutex) = false;
    int errorCount GUARDED_BY(mutex) = 0;
    bool debug GUARDED_BY(mutex) = false;
};

// The program's log: the one accessor the layers reach it by where no log is handed to
// them (a class made with its peers keeps the reference it was given).
Log& ProgramLog();
