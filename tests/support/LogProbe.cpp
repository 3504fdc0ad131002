/*
 * Answers questions about the process-wide Log by walking the records it returns, in their order,
 * afresh on each call. Nothing is kept between calls, so a result reflects the log at that moment.
 */
#include "support/LogProbe.h"

#include "core/Log.h"

int LogProbe::CountLog(const std::string& text, int type)
{
    int count = 0;
    for (const LogRecord& record : Log::Instance().GetRecords())
        if ((type < 0 || record.type == type) && record.text.find(text) != std::string::npos)
            ++count;
    return count;
}

int LogProbe::CountLogExact(const std::string& text, int type)
{
    int count = 0;
    for (const LogRecord& record : Log::Instance().GetRecords())
        if (record.type == type && record.text == text)
            ++count;
    return count;
}

std::vector<std::string> LogProbe::LogTexts(int type)
{
    std::vector<std::string> texts;
    bool cleared = false;
    for (const LogRecord& record : Log::Instance().GetRecords())
    {
        // The first "Log cleared" record only sets the flag and is not collected; without one the
        // list stays empty.
        if (!cleared)
            cleared = record.text == "Log cleared";
        else if (record.type == type && !record.text.empty())
            texts.push_back(record.text);
    }
    return texts;
}

std::string LogProbe::AllLogText()
{
    std::string all;
    for (const LogRecord& record : Log::Instance().GetRecords())
        all += std::to_string(record.type) + " " + record.text + "\n";
    return all;
}
