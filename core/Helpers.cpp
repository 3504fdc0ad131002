#include "core/Helpers.h"

#include <cstdio>
#include <ctime>

std::string Helpers::GetDateTimeWithMs(std::chrono::system_clock::time_point time)
{
    auto since = time.time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    if (millis < 0)
    {
        millis += 1000;
        seconds -= std::chrono::seconds(1);
    }
    std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    size_t n = std::strftime(text, sizeof text, "%F %X", &local);
    std::snprintf(text + n, sizeof text - n, ",%03d", static_cast<int>(millis));
    return text;
}
