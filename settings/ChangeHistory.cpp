/*
 * Keeps a ring of recent setting changes and turns it into HTML rows, a report page, a copied list
 * or fixed-size records. The setters take the owner's lock, if there is one, then the history's
 * own, and under both they compare, change the value and append a record. A position counter and a
 * wrapped flag tell which slots are valid, and the readers walk them through one shared helper.
 * The incremental export also keeps a time mark that each call moves on.
 */
#include "settings/ChangeHistory.h"

#include "core/Helpers.h"
#include "core/Log.h"
#include "core/MessageTable.h"

#include <algorithm>
#include <cstring>

// All slots are created here, so appending only assigns to an existing slot.
ChangeHistory::ChangeHistory(RecursiveMutex* objectMutex)
    : objectMutex(objectMutex), records(Capacity), lastReportTime(std::chrono::system_clock::now())
{
}

void ChangeHistory::AppendLocked(int group, const std::string& name, std::string oldValue, std::string newValue)
{
    // position is the next slot to write; once the ring has wrapped, that slot holds the oldest
    // record, which is overwritten here.
    ChangeRecord& record = records[position];
    record.time = std::chrono::system_clock::now();
    record.group = group;
    record.name = name;
    record.oldValue = std::move(oldValue);
    record.newValue = std::move(newValue);
    // Writing slot 511 makes position 512, so it returns to 0 and wrapped marks all 512 slots as
    // valid.
    if (++position == capacity)
    {
        position = 0;
        wrapped = true;
    }
}

void ChangeHistory::SetBool(BoolSetting& setting, bool value)
{
    ObjectLock objectLock(objectMutex);
    MutexLock lock(mutex);
    // Compared under both locks, so no other recording setter can change the value between this
    // test and the assignment.
    if (setting.value == value)
        return;
    const bool old = setting.value;
    setting.value = value;
    AppendLocked(setting.group, setting.name, ValueText(old), ValueText(value));
}

void ChangeHistory::SetString(StringSetting& setting, const std::string& value)
{
    ObjectLock objectLock(objectMutex);
    MutexLock lock(mutex);
    if (setting.value == value)
        return;
    std::string old = std::move(setting.value);
    setting.value = value;
    AppendLocked(setting.group, setting.name, std::move(old), value);
}

void ChangeHistory::SetSecret(StringSetting& setting, const std::string& value)
{
    ObjectLock objectLock(objectMutex);
    MutexLock lock(mutex);
    if (setting.value == value)
        return;
    setting.value = value;
    // Both texts are the same mask, so the record shows when the secret changed, but not from what
    // or to what.
    AppendLocked(setting.group, setting.name, SecretText, SecretText);
}

void ChangeHistory::SetParameterInt(int group, const std::string& name, ProcessParameter& parameter, int64_t value)
{
    ObjectLock objectLock(objectMutex);
    MutexLock lock(mutex);
    if (parameter.type != ParameterInt || parameter.intValue == value)
        return;
    std::string old = std::to_string(parameter.intValue);
    // With limits 0 to 1 and a current 0, a value of 5 is refused and the record reads "0" to "0",
    // because the new text is read back from the parameter.
    if (value >= parameter.intMin && value <= parameter.intMax)
        parameter.intValue = value;
    AppendLocked(group, name, std::move(old), std::to_string(parameter.intValue));
}

void ChangeHistory::SetParameterReal(int group, const std::string& name, ProcessParameter& parameter, double value)
{
    ObjectLock objectLock(objectMutex);
    MutexLock lock(mutex);
    if (parameter.type != ParameterReal || parameter.realValue == value)
        return;
    // Texts carry six decimals, so a step from 0.5 to 0.50000001 changes the value yet records
    // "0.500000" twice.
    std::string old = ValueText(parameter.realValue);
    // A NaN fails both tests and is refused.
    if (value >= parameter.realMin && value <= parameter.realMax)
        parameter.realValue = value;
    AppendLocked(group, name, std::move(old), ValueText(parameter.realValue));
}

void ChangeHistory::SetParameterString(int group, const std::string& name, ProcessParameter& parameter,
                                       const std::string& value)
{
    ObjectLock objectLock(objectMutex);
    MutexLock lock(mutex);
    if (parameter.type != ParameterString || parameter.stringValue == value)
        return;
    std::string old = std::move(parameter.stringValue);
    parameter.stringValue = value;
    AppendLocked(group, name, std::move(old), value);
}

// Takes only the history's own lock, since no setting is touched. The record keeps the caller's
// time, which GetChangesSince compares with its mark.
void ChangeHistory::Add(const ChangeRecord& record)
{
    MutexLock lock(mutex);
    records[position] = record;
    if (++position == capacity)
    {
        position = 0;
        wrapped = true;
    }
}

void ChangeHistory::Clear()
{
    MutexLock lock(mutex);
    // ForEachLocked goes by these two alone, so old texts stay in their slots but are not visited.
    // The report mark is kept.
    position = 0;
    wrapped = false;
}

std::string ChangeHistory::GetGroupName(int group)
{
    switch (group)
    {
    case SettingGroup::Camera:
        return "camera";
    case SettingGroup::Data:
        return "data";
    case SettingGroup::Kvr:
        return "kvr";
    case SettingGroup::Io:
        return "io";
    case SettingGroup::OpcUa:
        return "opcUa";
    case SettingGroup::Processing:
        return "processing";
    default:
        return "???";
    }
}

// The bits are separate powers of two, so masks add up: 5 selects data and processing.
// ToHtmlReport relies on these values.
unsigned ChangeHistory::GetGroupBit(int group)
{
    switch (group)
    {
    case SettingGroup::Data:
        return 1;
    case SettingGroup::Camera:
        return 2;
    case SettingGroup::Processing:
        return 4;
    case SettingGroup::Io:
        return 8;
    case SettingGroup::Kvr:
        return 16;
    case SettingGroup::OpcUa:
        return 32;
    default:
        return 0;
    }
}

template <typename Visit> void ChangeHistory::ForEachLocked(Visit visit) const
{
    // After a wrap with position 3, slots 3 to 511 hold the older records and 0 to 2 the newer
    // ones; before a wrap, only the slots below position are filled.
    if (wrapped)
    {
        for (uint64_t i = position; i < capacity; ++i)
            visit(records[i]);
    }
    for (uint64_t i = 0; i < position; ++i)
        visit(records[i]);
}

std::string ChangeHistory::ToHtmlRowsLocked(unsigned mask) const
{
    std::string html = "<thead><tr><th>";
    html += MessageTable::GetString(MsgTime);
    html += "</th><th>";
    html += MessageTable::GetString(MsgGroup);
    html += "</th><th>";
    html += MessageTable::GetString(MsgName);
    html += "</th><th>";
    html += MessageTable::GetString(MsgOldValue);
    html += "</th><th>";
    html += MessageTable::GetString(MsgNewValue);
    html += "</th></tr></thead>\n";
    ForEachLocked(
        [&](const ChangeRecord& record)
        {
            if ((GetGroupBit(record.group) & mask) == 0)
                return;
            html += "<tr><td>";
            html += Helpers::GetDateTimeWithMs(record.time);
            html += "</td><td>";
            html += GetGroupName(record.group);
            html += "</td><td>";
            html += Log::EscapeHtml(record.name);
            html += "</td><td class='report'>";
            html += Log::EscapeHtml(record.oldValue);
            html += "</td><td class='report'>";
            html += Log::EscapeHtml(record.newValue);
            html += "</td></tr>\n";
        });
    return html;
}

std::string ChangeHistory::ToHtmlRows(unsigned mask) const
{
    MutexLock lock(mutex);
    return ToHtmlRowsLocked(mask);
}

std::string ChangeHistory::ToHtmlReport(const std::string& title) const
{
    std::string html = "<!DOCTYPE html>\n<html lang='en'>\n<head>\n<meta charset='utf-8'>\n<title>Quorix Report - ";
    html += Log::EscapeHtml(title);
    html += "</title>\n<style>\n"
            ".tab { border-collapse:collapse; font-family:monospace; }\n"
            ".tab td, th { padding:1px 8px; white-space:pre; border:1px solid #ccc; }\n"
            ".tab tr:nth-child(even) { background-color:#fafafa; }\n"
            ".tab tr:hover { background-color:#ddd; }\n"
            ".report { white-space:initial; !important; max-width:560px; overflow-wrap:break-word; }\n"
            "</style>\n</head>\n<body>\n<table class='tab'>\n";
    {
        // Only the rows need the lock. The mask 31 is 1 + 2 + 4 + 8 + 16, which leaves out opcUa
        // with its bit 32.
        MutexLock lock(mutex);
        html += ToHtmlRowsLocked(31);
    }
    html += "</table>\n</body>\n</html>";
    return html;
}

std::vector<ChangeRecord> ChangeHistory::GetRecords() const
{
    MutexLock lock(mutex);
    std::vector<ChangeRecord> copy;
    copy.reserve(wrapped ? capacity : position);
    ForEachLocked([&](const ChangeRecord& record) { copy.push_back(record); });
    return copy;
}

namespace
{
void CopyField(char (&field)[TstructCFR::FieldSize], const std::string& text)
{
    // The array comes by reference, so sizeof gives its full size. Clearing it and copying at most
    // one byte less keeps the text terminated; longer text is cut.
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, text.data(), std::min(text.size(), sizeof(field) - 1));
}
} // namespace

size_t ChangeHistory::GetChangesSince(std::vector<TstructCFR>& list)
{
    MutexLock lock(mutex);
    const auto since = lastReportTime;
    size_t count = 0;
    // Counting first lets the list be sized once; both passes run under one lock, so they see the
    // same records.
    ForEachLocked(
        [&](const ChangeRecord& record)
        {
            if (record.time > since)
                ++count;
        });
    list.resize(count);
    size_t next = 0;
    ForEachLocked(
        [&](const ChangeRecord& record)
        {
            // Must stay the exact opposite of the test in the counting pass, or next would run
            // past the resized list.
            if (record.time <= since)
                return;
            TstructCFR& out = list[next++];
            CopyField(out.name, GetGroupName(record.group) + "." + record.name);
            CopyField(out.oldValue, record.oldValue);
            CopyField(out.newValue, record.newValue);
        });
    // Set before the lock is released, so no append can fall between the copy and the new mark.
    lastReportTime = std::chrono::system_clock::now();
    return count;
}
