// Clocks: GetTickCount, GetLocalTime/GetSystemTime and the 24-character
// local time text.
#include <ctime>

#include "win32/sync.h"

namespace {

// Month and day names are fixed English, as in the platform's date text,
// whatever the host's locale says.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void Fill(SYSTEMTIME* out, const struct tm& tm, long nanoseconds) {
  out->wYear = WORD(tm.tm_year + 1900);
  out->wMonth = WORD(tm.tm_mon + 1);
  out->wDayOfWeek = WORD(tm.tm_wday);
  out->wDay = WORD(tm.tm_mday);
  out->wHour = WORD(tm.tm_hour);
  out->wMinute = WORD(tm.tm_min);
  out->wSecond = WORD(tm.tm_sec);
  out->wMilliseconds = WORD(nanoseconds / 1000000);
}

}  // namespace

namespace nvplat {

std::string LocalTimeText() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // The platform's form: the day of the month with a leading zero
  // ("Wed Jan 02 02:03:55 1980"), where the C library pads with a space.
  char buf[64];
  snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %04d", kDays[tm.tm_wday % 7],
           kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           tm.tm_year + 1900);
  return buf;
}

}  // namespace nvplat

extern "C" {

DWORD GetTickCount() {
  // Milliseconds since boot, including time spent suspended; the unsigned
  // 32-bit value wraps as the platform's does.
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
  return DWORD(ms);
}

void GetLocalTime(SYSTEMTIME* time) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  Fill(time, tm, ts.tv_nsec);
}

void GetSystemTime(SYSTEMTIME* time) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  Fill(time, tm, ts.tv_nsec);
}

}  // extern "C"
