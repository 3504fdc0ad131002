#pragma once

#include "settings/Property.h"
#include "settings/SectionJson.h"

#include <json/json.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// One key of a settings file bound to the member that holds it: the section's ToJson
// writes it, its FromJson reads it with the reader of its kind (SectionJson), and the
// information rows and the typed settings dictionary find it by key. Keys whose reading
// needs more than the reader (confined names, folders, passwords, values that apply to
// other objects) are still listed, marked as read or written by the section's own code.
class SettingBinding
{
  public:
    enum class Kind
    {
        Int,
        UInt,
        Enum, // an enumeration stored as int
        Bool,
        Text,
        Real, // a float stored as double, taken without a range test
    };
    // Which part of the work the section's own code does instead of the table walk.
    enum Handling : unsigned
    {
        Walked = 0,
        ReadByHand = 1,
        WrittenByHand = 2,
    };

    SettingBinding(const char* key, Property<int>& member) : key(key), kind(Kind::Int), intMember(&member) {}
    SettingBinding(const char* key, Property<unsigned int>& member) : key(key), kind(Kind::UInt), uintMember(&member) {}
    // A real names the values it takes (numbers only, or the library's conversion).
    SettingBinding(const char* key, Property<float>& member, SectionJson::RealRule rule)
        : key(key), kind(Kind::Real), realRule(rule), realMember(&member)
    {
    }
    SettingBinding(const char* key, BoolSetting& member) : key(key), kind(Kind::Bool), boolMember(&member) {}
    // A text names the values it takes (strings only, or numbers and flags too).
    SettingBinding(const char* key, StringSetting& member, SectionJson::TextRule rule)
        : key(key), kind(Kind::Text), textRule(rule), textMember(&member)
    {
    }
    template <typename E, std::enable_if_t<std::is_enum_v<E>, int> = 0>
    SettingBinding(const char* key, Property<E>& member)
        : key(key), kind(Kind::Enum), enumMember(&member), enumOps(&EnumOpsOf<E>::ops)
    {
    }

    // Modifiers for the table entries.
    // The key lives in this object inside the section's object ("Overlay", "Hdr").
    SettingBinding& In(const char* parent)
    {
        object = parent;
        return *this;
    }
    // Read in this step of FromJson (0 first); steps are separated by what applying does.
    SettingBinding& Step(int number)
    {
        step = number;
        return *this;
    }
    // The value taken when the key is missing (integers and enumerations).
    SettingBinding& Missing(int value)
    {
        missingNumber = value;
        return *this;
    }
    // The text taken when the key is missing or null.
    SettingBinding& MissingText(const char* text)
    {
        missingText = text;
        return *this;
    }
    SettingBinding& By(unsigned hand)
    {
        handling = hand;
        return *this;
    }

    const char* Key() const { return key; }
    const char* Object() const { return object; }
    Kind GetKind() const { return kind; }
    int GetStep() const { return step; }
    bool IsReadByHand() const { return (handling & ReadByHand) != 0; }
    bool IsWrittenByHand() const { return (handling & WrittenByHand) != 0; }

    // The member's change-history name (empty for members that are not recorded).
    const std::string& Name() const;
    // Limits of an integer, enumeration or real member (0 for flags and texts).
    double Min() const;
    double Max() const;

    // The member's value in its stored form.
    Json::Value Value() const;
    // Applies the key of object (the object that holds the key) with the reader of the kind.
    void Read(const Json::Value& object, const std::string& source) const;

    // --- Walks of a section's table ----------------------------------------------------

    // Writes every key not written by hand into root (the section's object), nested keys
    // into their object (made when missing).
    static void WriteAll(const std::vector<SettingBinding>& table, Json::Value& root);
    // Reads, in table order, the keys of step `step` that live in `parent` (nullptr: the
    // section's object itself) and are not read by hand; object is the JSON object that
    // holds them.
    static void ReadAll(const std::vector<SettingBinding>& table, const Json::Value& object, const char* parent,
                        int step, const std::string& source);
    // The entry of a key; nullptr when there is none.
    static const SettingBinding* Find(const std::vector<SettingBinding>& table, const char* parent, const char* key);

  private:
    struct EnumOps
    {
        int (*value)(void*);
        int (*minimum)(void*);
        int (*maximum)(void*);
        void (*set)(void*, int);
        std::string& (*name)(void*);
    };
    template <typename E> struct EnumOpsOf
    {
        static Property<E>& Of(void* member) { return *static_cast<Property<E>*>(member); }
        static constexpr EnumOps ops{
            [](void* m) { return static_cast<int>(Of(m).Value()); },
            [](void* m) { return static_cast<int>(Of(m).Min()); },
            [](void* m) { return static_cast<int>(Of(m).Max()); },
            // Called only with a value inside the limits, so it is one of the type's values.
            [](void* m, int v) { Of(m).Set(static_cast<E>(v)); },
            [](void* m) -> std::string& { return Of(m).Name(); },
        };
    };

    const char* key;
    const char* object = nullptr;
    Kind kind;
    SectionJson::TextRule textRule = SectionJson::TextRule::Strict;
    SectionJson::RealRule realRule = SectionJson::RealRule::Strict;
    int step = 0;
    unsigned handling = Walked;
    std::optional<int> missingNumber;
    const char* missingText = nullptr;

    Property<int>* intMember = nullptr;
    Property<unsigned int>* uintMember = nullptr;
    Property<float>* realMember = nullptr;
    BoolSetting* boolMember = nullptr;
    StringSetting* textMember = nullptr;
    void* enumMember = nullptr;
    const EnumOps* enumOps = nullptr;
};

using SettingBindings = std::vector<SettingBinding>;
