/*
 * Moves values between JSON objects and the settings members that table entries point at. An
 * entry's kind tells which of its member pointers is set, and every access switches on it.
 * WriteAll and ReadAll walk a whole table and leave out the entries a section handles by itself,
 * while Find gives the information rows one entry by key. The entries own nothing, so a table must
 * not outlive the section whose members it names.
 */
#include "settings/SettingBinding.h"

#include "settings/SectionJson.h"

#include <cstring>

// The empty static string gives a kind without a case something to refer to, since the result is a
// reference.
const std::string& SettingBinding::Name() const
{
    switch (kind)
    {
    case Kind::Int:
        return intMember->Name();
    case Kind::UInt:
        return uintMember->Name();
    case Kind::Real:
        return realMember->Name();
    case Kind::Bool:
        return boolMember->name;
    case Kind::Text:
        return textMember->name;
    case Kind::Enum:
        return enumOps->name(enumMember);
    }
    static const std::string none;
    return none;
}

double SettingBinding::Min() const
{
    switch (kind)
    {
    case Kind::Int:
        return intMember->Min();
    case Kind::UInt:
        return uintMember->Min();
    case Kind::Real:
        return realMember->Min();
    case Kind::Enum:
        return enumOps->minimum(enumMember);
    default:
        return 0;
    }
}

double SettingBinding::Max() const
{
    switch (kind)
    {
    case Kind::Int:
        return intMember->Max();
    case Kind::UInt:
        return uintMember->Max();
    case Kind::Real:
        return realMember->Max();
    case Kind::Enum:
        return enumOps->maximum(enumMember);
    default:
        return 0;
    }
}

// Enumerations are stored as int and a float is widened to double, so 0.1f is stored as about
// 0.10000000149.
Json::Value SettingBinding::Value() const
{
    switch (kind)
    {
    case Kind::Int:
        return Json::Value(intMember->Value());
    case Kind::UInt:
        return Json::Value(static_cast<Json::UInt>(uintMember->Value()));
    case Kind::Real:
        return Json::Value(static_cast<double>(realMember->Value()));
    case Kind::Bool:
        return Json::Value(boolMember->value);
    case Kind::Text:
        return Json::Value(textMember->value);
    case Kind::Enum:
        return Json::Value(enumOps->value(enumMember));
    }
    return Json::Value();
}

void SettingBinding::Read(const Json::Value& holder, const std::string& source) const
{
    switch (kind)
    {
    case Kind::Int:
        SectionJson::ReadInt(holder, key, source, *intMember, missingNumber);
        break;
    case Kind::UInt:
        SectionJson::ReadUInt(holder, key, source, *uintMember);
        break;
    case Kind::Real:
        // Value() hands out the member itself here, so the number is stored without passing the
        // limits.
        SectionJson::ReadReal(holder, key, source, realMember->Value(), realRule);
        break;
    case Kind::Bool:
        SectionJson::ReadBool(holder, key, source, boolMember->value);
        break;
    case Kind::Text:
        // With a text of its own, an absent key overwrites the member; without one the member
        // keeps its value.
        if (missingText)
            SectionJson::ReadText(holder, key, source, textMember->value, textRule, missingText);
        else
            SectionJson::ReadText(holder, key, source, textMember->value, textRule);
        break;
    case Kind::Enum:
    {
        // Compared as an integer first: only a value inside the limits becomes the type.
        const std::optional<int> value = SectionJson::IntInLimits(holder, key, source, enumOps->minimum(enumMember),
                                                                  enumOps->maximum(enumMember), missingNumber);
        if (value)
            enumOps->set(enumMember, *value);
        break;
    }
    }
}

namespace
{
// Two null names match, which stands for the section's own object; strcmp must not be given a
// null.
bool SameObject(const char* a, const char* b)
{
    if (!a || !b)
        return a == b;
    return std::strcmp(a, b) == 0;
}
} // namespace

void SettingBinding::WriteAll(const SettingBindings& table, Json::Value& root)
{
    for (const SettingBinding& binding : table)
    {
        if (binding.IsWrittenByHand())
            continue;
        // Has to be a reference: "Fill" in "Overlay" goes to root["Overlay"]["Fill"], and the
        // lookup makes "Overlay" on first use.
        Json::Value& holder = binding.Object() ? root[binding.Object()] : root;
        holder[binding.Key()] = binding.Value();
    }
}

void SettingBinding::ReadAll(const SettingBindings& table, const Json::Value& object, const char* parent, int step,
                             const std::string& source)
{
    // The parent only filters entries, so object must already be the nested one. With nullptr and
    // step 0, "Language" is read and "Fill" of "Overlay" is left out.
    for (const SettingBinding& binding : table)
        if (!binding.IsReadByHand() && binding.GetStep() == step && SameObject(binding.Object(), parent))
            binding.Read(object, source);
}

// The result points into the table and is lost with it, so do not search a temporary table.
const SettingBinding* SettingBinding::Find(const SettingBindings& table, const char* parent, const char* key)
{
    for (const SettingBinding& binding : table)
        if (SameObject(binding.Object(), parent) && std::strcmp(binding.Key(), key) == 0)
            return &binding;
    return nullptr;
}
