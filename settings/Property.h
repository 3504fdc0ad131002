#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

// Change-history group of a setting.
struct SettingGroup
{
    enum : int
    {
        Camera = 0,
        Data = 1,
        Kvr = 2,
        Io = 3,
        OpcUa = 4,
        Processing = 5,
        None = 6, // kept out of the change report
    };
};

// A range-checked setting value with its change-history identity.
template <typename T> class Property
{
  public:
    Property(const T& value, const T& minimum, const T& maximum, int group, std::string name)
        : value(value), minimum(minimum), maximum(maximum), group(group), name(std::move(name))
    {
    }
    virtual ~Property() = default;

    virtual void SetUnchecked(const T& v) { value = v; }
    virtual T& Value() { return value; }
    virtual T Min() { return minimum; }
    virtual T Max() { return maximum; }

    // Stores v only when minimum <= v <= maximum; otherwise nothing changes.
    virtual void Set(const T& v)
    {
        if (!(v >= minimum))
            return;
        if (!(v <= maximum))
            return;
        value = v;
    }

    virtual std::string& Name() { return name; }
    virtual void SetName(const std::string& newName) { name = newName; }
    virtual int Group() { return group; }

    // Floating-point values are truncated toward zero; a value beyond the 32-bit range
    // gives the nearest limit and NaN gives 0 (converting those would be undefined).
    virtual int ValueAsInt()
    {
        if constexpr (std::is_floating_point_v<T>)
        {
            if (std::isnan(value))
                return 0;
            if (value >= static_cast<T>(2147483648.0))
                return std::numeric_limits<int>::max();
            if (value <= static_cast<T>(-2147483649.0))
                return std::numeric_limits<int>::min();
            return static_cast<int>(std::trunc(value));
        }
        else
            return static_cast<int>(value);
    }

    // Stores both limits, then clamps the value (the minimum is tested first).
    virtual void SetLimits(const T& lo, const T& hi)
    {
        minimum = lo;
        maximum = hi;
        if (minimum > value)
            value = minimum;
        else if (value > maximum)
            value = maximum;
    }

    const T& Value() const { return value; }

  protected:
    T value;
    T minimum;
    T maximum;
    int group;
    std::string name;
};

struct BoolSetting
{
    bool value = false;
    int group = SettingGroup::None;
    std::string name;
};

struct StringSetting
{
    StringSetting(std::string value = {}, std::string name = {}, int group = SettingGroup::None)
        : value(std::move(value)), group(group), name(std::move(name))
    {
    }

    std::string value;
    int group;
    std::string name;
};
