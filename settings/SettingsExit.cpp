#include "settings/Settings.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"

#include <cstdio>
#include <fstream>

namespace
{
void WriteTextFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return;
    out << text;
    out.close();
    if (!out.fail())
        return;
    // A full disk, for instance: no empty or cut-short file is left to be taken for the
    // whole record.
    std::remove(path.c_str());
    ProgramLog().AddFormatted(LogType::Error, MessageTable::Get(MsgErrorWriting), path.c_str());
}
} // namespace

void Settings::SaveAtExit()
{
    if (!saveAtExit.value)
        return;
    // Both files carry the same time stamp. A file that cannot be opened is skipped; the
    // settings are saved regardless.
    const std::string name = Helpers::GetDateTime(true) + ".html";
    const std::string title = systemName.value;
    // The log document puts the name into its title as it is given.
    WriteTextFile(directoryLog.value + "/log_" + name, ProgramLog().GetHtmlDocument(Log::EscapeHtml(title)));
    WriteTextFile(directoryReport.value + "/report_" + name, changeHistory.ToHtmlReport(title));
    SaveAll();
}
