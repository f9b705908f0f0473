#pragma once

#include <string>

namespace duskel {

// Wall-clock seconds since the epoch, with the fraction of the second.
double wallClockNow();

// t (seconds since the epoch) in local time through strftime; the fraction of the
// second is dropped, never rounded up.
std::string localTimeText(double t, const char *format);

// The local hour (0 to 23) of t.
int localHour(double t);

// The instant a local hour of a calendar day begins, by mktime: a day past the end of
// its month rolls over into the next.
double localHourInstant(int year, int month, int day, int hour);

// The form of the window's time field and the plain log's time stamp.
inline constexpr const char *kReadingTimeFormat = "%Y-%m-%d %H:%M:%S";

} // namespace duskel
