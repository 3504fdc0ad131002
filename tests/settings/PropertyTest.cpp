/*
 * Checks how Property guards a value of signed, unsigned, floating or enumeration type with a pair
 * of limits. Set takes a value only inside the limits and otherwise keeps the old one, while the
 * constructor and SetUnchecked store what they are given, and SetLimits moves the current value
 * into the new range. The tests share no state: each builds its own Property, so their order does
 * not matter. The typed suites repeat the same checks for each number type, and a table of limit
 * pairs drives SetLimits.
 */
#include "settings/Property.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace
{
// ---- Set: both bounds inclusive, for every kind of comparison -------------------------

template <typename T> class PropertyBounds : public ::testing::Test
{
};

using NumberTypes = ::testing::Types<int, unsigned int, float, double>;
TYPED_TEST_SUITE(PropertyBounds, NumberTypes);

TYPED_TEST(PropertyBounds, BoundsAreInclusiveAndOneBeyondIsRefused)
{
    using T = TypeParam;
    // The start value 5 differs from both limits, so refusing can be told from clamping: a Set
    // that clamped would leave 2 after Set(1) and 10 after Set(11).
    Property<T> p(T(5), T(2), T(10), SettingGroup::Data, "p");
    p.Set(T(1));
    EXPECT_EQ(p.Value(), T(5));
    p.Set(T(11));
    EXPECT_EQ(p.Value(), T(5));
    p.Set(T(2));
    EXPECT_EQ(p.Value(), T(2));
    p.Set(T(10));
    EXPECT_EQ(p.Value(), T(10));
    if constexpr (std::is_floating_point_v<T>)
    {
        // The smallest step beyond a bound is refused as well.
        p.Set(std::nextafter(T(10), T(11)));
        EXPECT_EQ(p.Value(), T(10));
        // The value is still 10 at this point, so a refused step below 2 has to leave 10.
        p.Set(std::nextafter(T(2), T(1)));
        EXPECT_EQ(p.Value(), T(10));
    }
}

TYPED_TEST(PropertyBounds, ConstructionKeepsAValueOutsideTheLimits)
{
    using T = TypeParam;
    Property<T> p(T(50), T(2), T(10), SettingGroup::Data, "p");
    EXPECT_EQ(p.Value(), T(50));
    EXPECT_EQ(p.Min(), T(2));
    EXPECT_EQ(p.Max(), T(10));
}

TEST(Property, UnsignedComparesUnsigned)
{
    Property<unsigned int> p(3, 0, 10, SettingGroup::Io, "count");
    p.Set(static_cast<unsigned int>(-1)); // 4294967295
    EXPECT_EQ(p.Value(), 3u);
    Property<unsigned int> wide(3, 0, 4294967295u, SettingGroup::Io, "wide");
    // This half tells the two comparisons apart: read as signed, 4294967295 would be -1, fall
    // below the minimum 0 and be refused.
    wide.Set(4294967295u);
    EXPECT_EQ(wide.Value(), 4294967295u);
}

TEST(Property, SignedRefusesNegativeBelowMinimum)
{
    Property<int> p(0, -5, 5, SettingGroup::Camera, "offset");
    p.Set(-5);
    EXPECT_EQ(p.Value(), -5);
    p.Set(std::numeric_limits<int>::min());
    EXPECT_EQ(p.Value(), -5);
}

template <typename T> class FloatProperty : public ::testing::Test
{
};
using FloatTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FloatProperty, FloatTypes);

TYPED_TEST(FloatProperty, NanAndInfinitiesNeverPassSet)
{
    using T = TypeParam;
    Property<T> p(T(1.5), T(-100), T(100), SettingGroup::Camera, "gain");
    // Every ordered comparison with NaN is false, so a check for "below minimum or above maximum"
    // would let it through; the value must instead pass a comparison to be taken.
    p.Set(std::numeric_limits<T>::quiet_NaN());
    EXPECT_EQ(p.Value(), T(1.5));
    p.Set(std::numeric_limits<T>::infinity());
    p.Set(-std::numeric_limits<T>::infinity());
    EXPECT_EQ(p.Value(), T(1.5));

    // Even with limits that span every number.
    Property<T> open(T(1.5), -std::numeric_limits<T>::infinity(), std::numeric_limits<T>::infinity(),
                     SettingGroup::Camera, "open");
    open.Set(std::numeric_limits<T>::quiet_NaN());
    EXPECT_EQ(open.Value(), T(1.5));
}

// ---- ValueAsInt -----------------------------------------------------------------------

TYPED_TEST(FloatProperty, ValueAsIntTruncatesTowardZero)
{
    using T = TypeParam;
    struct Case
    {
        T value;
        int expected;
    };
    // 2.9 gives 2 and -2.9 gives -2, where rounding down would give -3.
    const Case cases[] = {
        {T(2.9), 2},
        {T(-2.9), -2},
        {T(0.99), 0},
        {T(-0.99), 0},
        {T(7), 7},
        // Beyond the 32-bit range the nearest limit, NaN 0: converting those is undefined.
        {T(1e10), std::numeric_limits<int>::max()},
        {T(-1e10), std::numeric_limits<int>::min()},
        {std::numeric_limits<T>::infinity(), std::numeric_limits<int>::max()},
        {std::numeric_limits<T>::quiet_NaN(), 0},
    };
    // The limits -1..1 would refuse 2.9 or 7 in Set, so the cases go in through SetUnchecked; the
    // limits play no part in the conversion.
    Property<T> p(T(0), T(-1), T(1), SettingGroup::Data, "p");
    for (const Case& c : cases)
    {
        p.SetUnchecked(c.value);
        EXPECT_EQ(p.ValueAsInt(), c.expected) << "value " << c.value;
    }
}

TEST(Property, ValueAsIntAtTheEdgesOfTheIntRange)
{
    // Needs double: a float cannot hold 2147483647.9 and would round it to 2147483648. Both values
    // pass the int limits by less than one, so truncation still lands on the limit itself.
    Property<double> p(0, 0, 0, SettingGroup::Data, "p");
    p.SetUnchecked(2147483647.9);
    EXPECT_EQ(p.ValueAsInt(), 2147483647);
    p.SetUnchecked(-2147483648.9);
    EXPECT_EQ(p.ValueAsInt(), -2147483647 - 1);
}

TEST(Property, UnsignedValueAsIntGivesTheBitsAsSigned)
{
    // No clamping here, unlike the floating types: all 32 bits set read as -1, and 2147483648,
    // with only the top bit set, reads as the smallest int.
    Property<unsigned int> p(4294967295u, 0, 4294967295u, SettingGroup::Data, "p");
    EXPECT_EQ(p.ValueAsInt(), -1);
    p.SetUnchecked(2147483648u);
    EXPECT_EQ(p.ValueAsInt(), std::numeric_limits<int>::min());
}

// The fixed underlying type makes every int a valid value of the type, so the casts of 4, 0 and -1
// below are well defined.
enum class Shade : int
{
    Dark = 1,
    Medium = 2,
    Light = 3,
};

TEST(Property, EnumerationsCompareAndConvertAsSignedIntegers)
{
    Property<Shade> p(Shade::Medium, Shade::Dark, Shade::Light, SettingGroup::Data, "shade");
    EXPECT_EQ(p.ValueAsInt(), 2);
    p.Set(static_cast<Shade>(4));
    p.Set(static_cast<Shade>(0));
    p.Set(static_cast<Shade>(-1));
    EXPECT_EQ(p.Value(), Shade::Medium);
    p.Set(Shade::Light);
    EXPECT_EQ(p.ValueAsInt(), 3);
}

// ---- SetLimits ------------------------------------------------------------------------

struct LimitsCase
{
    int value;
    int lo;
    int hi;
    int expected;
};

void PrintTo(const LimitsCase& c, std::ostream* out)
{
    *out << c.value << " with limits " << c.lo << ".." << c.hi;
}

// GoogleTest wants unique names of letters and digits, such as Value15Limits20To10. A negative
// number would bring in a minus sign, so the cases stay at zero or above.
std::string LimitsName(const ::testing::TestParamInfo<LimitsCase>& info)
{
    const LimitsCase& c = info.param;
    return "Value" + std::to_string(c.value) + "Limits" + std::to_string(c.lo) + "To" + std::to_string(c.hi);
}

class SetLimitsClamps : public ::testing::TestWithParam<LimitsCase>
{
};

TEST_P(SetLimitsClamps, TheValue)
{
    const LimitsCase& c = GetParam();
    Property<int> p(c.value, 0, 100, SettingGroup::Camera, "exposure");
    p.SetLimits(c.lo, c.hi);
    EXPECT_EQ(p.Value(), c.expected);
    EXPECT_EQ(p.Min(), c.lo);
    EXPECT_EQ(p.Max(), c.hi);
}

// With limits 20..10, 15 is below the minimum and becomes 20, which is not tested against the
// maximum again; 25 is not below 20 but above 10, so it becomes 10. The limits themselves are
// stored as given, not swapped.
INSTANTIATE_TEST_SUITE_P(Cases, SetLimitsClamps,
                         ::testing::Values(LimitsCase{5, 10, 20, 10}, LimitsCase{25, 10, 20, 20},
                                           LimitsCase{15, 10, 20, 15}, LimitsCase{10, 10, 20, 10},
                                           LimitsCase{20, 10, 20, 20},
                                           // Crossed limits: the minimum is tested first.
                                           LimitsCase{15, 20, 10, 20}, LimitsCase{25, 20, 10, 10},
                                           LimitsCase{5, 20, 10, 20}),
                         LimitsName);

TEST(Property, SetLimitsGovernsLaterSets)
{
    Property<double> p(0.5, 0, 1, SettingGroup::Camera, "gain");
    p.SetLimits(2.0, 4.0);
    EXPECT_EQ(p.Value(), 2.0);
    p.Set(1.0);
    EXPECT_EQ(p.Value(), 2.0);
    p.Set(4.0);
    EXPECT_EQ(p.Value(), 4.0);
}

// ---- SetUnchecked and identity --------------------------------------------------------

TEST(Property, SetUncheckedStoresAnythingAndSetStillWorksAfterwards)
{
    Property<int> p(3, 0, 10, SettingGroup::Io, "value");
    p.SetUnchecked(1000);
    EXPECT_EQ(p.Value(), 1000);
    // Set looks at the new value only, so a current value of 1000 outside the limits does not
    // block it.
    p.Set(5);
    EXPECT_EQ(p.Value(), 5);
    p.Value() = -7; // the owner may write the field directly
    EXPECT_EQ(p.Value(), -7);
}

TEST(Property, UnrecordedPropertyBehavesLikeAnyOther)
{
    Property<int> p(1, 0, 10, SettingGroup::None, "");
    p.Set(9);
    EXPECT_EQ(p.Value(), 9);
    p.Set(11);
    EXPECT_EQ(p.Value(), 9);
    EXPECT_EQ(p.Group(), 6);
    EXPECT_TRUE(p.Name().empty());
    p.SetName("renamed");
    EXPECT_EQ(p.Name(), "renamed");
}

TEST(Property, StringSettingTakesValueNameGroupInThisOrder)
{
    // Value and name are both texts, so exchanging them would still compile; two different texts
    // make the mix-up visible.
    StringSetting s("Quorix", "systemName", SettingGroup::Data);
    EXPECT_EQ(s.value, "Quorix");
    EXPECT_EQ(s.name, "systemName");
    EXPECT_EQ(s.group, SettingGroup::Data);
    // The order differs from StringSetting: here the group comes before the name.
    BoolSetting b{true, SettingGroup::Io, "useCommunication"};
    EXPECT_TRUE(b.value);
    EXPECT_EQ(b.group, SettingGroup::Io);
    EXPECT_EQ(b.name, "useCommunication");
}
} // namespace
