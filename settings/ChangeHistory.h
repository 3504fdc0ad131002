#pragma once

#include "core/Mutex.h"
#include "plugin-api/ProcessParameter.h"
#include "settings/Property.h"
#include "settings/TstructCFR.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

// One recorded change of a setting.
struct ChangeRecord
{
    std::chrono::system_clock::time_point time;
    std::string name;     // change-history name of the value, or the caller's name
    std::string oldValue; // as text
    std::string newValue; // as text
    int group = SettingGroup::None;
};

// The last 512 changes of settings values. Every change made on behalf of a user or a
// machine goes through a recording setter, which changes the value and appends a record
// in one step.
//
// Locks, in this order (never the other way round):
//   1. the settings object's mutex (Settings::Mutex(), handed to the constructor), taken
//      by the recording setters so that a value is never changed while a whole-object
//      operation (load, save, module change, SCADA import) runs;
//   2. `mutex` below, which guards the ring and the last report time.
// Nothing is called out of the history while `mutex` is held, except the message table
// (which takes no lock).
class ChangeHistory
{
  public:
    static constexpr uint64_t Capacity = 512;
    static constexpr const char* SecretText = "***";

    // objectMutex: the owner's whole-object lock taken by the recording setters (may be
    // null for a history of its own).
    explicit ChangeHistory(RecursiveMutex* objectMutex = nullptr);
    ChangeHistory(const ChangeHistory&) = delete;
    ChangeHistory& operator=(const ChangeHistory&) = delete;

    // Recording setters: nothing happens when the new value equals the current one;
    // otherwise the value changes (numbers only inside their limits) and one record with
    // the texts before and after the attempt is appended.
    template <typename T> void Set(Property<T>& property, const std::type_identity_t<T>& value)
    {
        ObjectLock objectLock(objectMutex);
        MutexLock lock(mutex);
        if (property.Value() == value)
            return;
        std::string oldText = ValueText(property.Value());
        property.Set(value);
        AppendLocked(property.Group(), property.Name(), std::move(oldText), ValueText(property.Value()));
    }
    void SetBool(BoolSetting& setting, bool value);
    void SetString(StringSetting& setting, const std::string& value);
    // Records "***" for both texts: the secret itself never reaches the history. Passwords
    // of the settings object are changed through Settings::SetPassword, which stores only
    // their hashed form.
    void SetSecret(StringSetting& setting, const std::string& value);
    // Parameter setters act only on a parameter of their own type; group and name are the
    // caller's.
    void SetParameterInt(int group, const std::string& name, ProcessParameter& parameter, int64_t value);
    void SetParameterReal(int group, const std::string& name, ProcessParameter& parameter, double value);
    void SetParameterString(int group, const std::string& name, ProcessParameter& parameter, const std::string& value);

    // Appends a record prepared by the caller.
    void Add(const ChangeRecord& record);
    // Forgets every record (the slots stay allocated).
    void Clear();

    // "camera", "data", "kvr", "io", "opcUa", "processing"; "???" for any other group.
    static std::string GetGroupName(int group);
    // Report-mask bit of a group (0 for groups never shown in the HTML rows).
    static unsigned GetGroupBit(int group);

    // Table head and one row per valid record, oldest first, of the groups in the mask.
    std::string ToHtmlRows(unsigned mask) const;
    // The complete report page (data, camera, processing, io and kvr rows).
    std::string ToHtmlReport(const std::string& title) const;
    // Copies of the valid records, oldest first.
    std::vector<ChangeRecord> GetRecords() const;
    // Fills the list with the records made after the previous call (the construction time
    // before the first) and moves that mark to now. Returns the count.
    size_t GetChangesSince(std::vector<TstructCFR>& list);

  private:
    // Holds the owner's whole-object lock for the scope, when there is an owner. Left to
    // the comments: the analysis cannot follow a lock that may be absent.
    class ObjectLock
    {
      public:
        explicit ObjectLock(RecursiveMutex* lockable) NO_THREAD_SAFETY_ANALYSIS : lockable(lockable)
        {
            if (lockable != nullptr)
                lockable->Lock();
        }
        ~ObjectLock() NO_THREAD_SAFETY_ANALYSIS
        {
            if (lockable != nullptr)
                lockable->Unlock();
        }
        ObjectLock(const ObjectLock&) = delete;
        ObjectLock& operator=(const ObjectLock&) = delete;

      private:
        RecursiveMutex* lockable;
    };

    void AppendLocked(int group, const std::string& name, std::string oldValue, std::string newValue) REQUIRES(mutex);
    template <typename Visit> void ForEachLocked(Visit visit) const REQUIRES(mutex);
    std::string ToHtmlRowsLocked(unsigned mask) const REQUIRES(mutex);

    template <typename T> static std::string ValueText(const T& value)
    {
        if constexpr (std::is_floating_point_v<T>)
        {
            char text[512];
            std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
            return text;
        }
        else if constexpr (std::is_same_v<T, bool>)
            return value ? "true" : "false";
        else if constexpr (std::is_enum_v<T>)
            return std::to_string(static_cast<int>(value));
        else
            return std::to_string(value);
    }

    RecursiveMutex* objectMutex;

    // Guards every member below.
    mutable Mutex mutex;
    std::vector<ChangeRecord> records GUARDED_BY(mutex);
    uint64_t capacity GUARDED_BY(mutex) = Capacity;
    uint64_t position GUARDED_BY(mutex) = 0;
    bool wrapped GUARDED_BY(mutex) = false;
    std::chrono::system_clock::time_point lastReportTime GUARDED_BY(mutex);
};
