#include "base/timefmt.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace base {

namespace {

struct Split {
  std::time_t secs;
  long nanos;
};

Split splitTime(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long s = ns / 1000000000LL;
  long long r = ns % 1000000000LL;
  // Division truncates towards zero, so times before 1970 are moved down a second: -1 ns gives s =
  // 0 and r = -1, corrected to -1 and 999999999.
  if (r < 0) {
    r += 1000000000LL;
    --s;
  }
  return {static_cast<std::time_t>(s), static_cast<long>(r)};
}

std::string fraction(long nanos) {
  // Without this, trimming zeros would leave a bare dot; 500000000 becomes ".500000000" and then
  // ".5".
  if (nanos == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09ld", nanos);
  std::string f(buf);
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string offsetText(long off, bool colon) {
  char buf[48];
  // The sign is kept apart because the hours may be 0: -1800 gives a = 1800 and "-00:30".
  char sign = off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign, a / 3600, (a % 3600) / 60);
  return buf;
}

std::string rfc3339(TimePoint t, bool nano, bool utc) {
  auto [secs, nanos] = splitTime(t);
  std::tm tm{};
  if (utc) gmtime_r(&secs, &tm);
  else localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (nano) out += fraction(nanos);
  long off = utc ? 0 : tm.tm_gmtoff;
  out += off == 0 ? std::string("Z") : offsetText(off, true);
  return out;
}

// Days from civil date (proleptic Gregorian), after H. Hinnant.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01, y = 1969, era = 4,
  // yoe = 369, doy = 306 and doe = 135080, so 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Whether the fields name an instant a TimePoint holds: nanoseconds in 64
// bits reach from 1677 to 2262, and a year outside is refused rather than
// overflowed (a listing's "-999-01-01T..." did, found by fuzzing).
bool representable(int year, int mon, int day, int h, int mi, int s) {
  // Whole years leave months of room at both ends, so the offset that parseRFC3339 subtracts later
  // cannot overflow. Second 60 is let in and counts as the next minute's first.
  return year >= 1678 && year <= 2261 && mon >= 1 && mon <= 12 && day >= 1 && day <= 31 && h >= 0 && h <= 23 &&
         mi >= 0 && mi <= 59 && s >= 0 && s <= 60;
}

TimePoint fromUTCFields(int year, int mon, int day, int h, int mi, int s, long nanos) {
  long long days = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  long long secs = days * 86400 + h * 3600 + mi * 60 + s;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                   std::chrono::nanoseconds(nanos)));
}

const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Matches case exactly; 0 for an unknown name is a month that representable refuses.
int monthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i + 1;
  return 0;
}

}  // namespace

std::string formatRFC3339Nano(TimePoint t) { return rfc3339(t, true, false); }
std::string formatRFC3339(TimePoint t) { return rfc3339(t, false, false); }
std::string formatRFC3339NanoUTC(TimePoint t) { return rfc3339(t, true, true); }

std::optional<TimePoint> parseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  if (s.size() < 20) return std::nullopt;
  std::string str(s);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &Y, &M, &D, &h, &m, &sec) != 6) return std::nullopt;
  // sscanf's %d takes leading blanks, signs and short numbers, so the separators' positions are
  // checked to pin each field to its place.
  if (str[4] != '-' || str[7] != '-' || (str[10] != 'T' && str[10] != 't') || str[13] != ':' || str[16] != ':')
    return std::nullopt;
  size_t i = 19;
  long nanos = 0;
  if (i < str.size() && str[i] == '.') {
    ++i;
    int digits = 0;
    while (i < str.size() && str[i] >= '0' && str[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (str[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return std::nullopt;
    // Scales to nanoseconds: ".5" is 5 with one digit, times ten eight times, 500000000.
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  long off = 0;
  if (i < str.size() && (str[i] == 'Z' || str[i] == 'z')) {
    ++i;
  } else if (i + 6 == str.size() && (str[i] == '+' || str[i] == '-') && str[i + 3] == ':') {
    int oh = std::atoi(str.substr(i + 1, 2).c_str()), om = std::atoi(str.substr(i + 4, 2).c_str());
    off = (oh * 3600 + om * 60) * (str[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != str.size()) return std::nullopt;
  if (!representable(Y, M, D, h, m, sec)) return std::nullopt;
  // The fields are local to the offset, so it is subtracted: 10:00 at +02:00 has off = 7200 and is
  // 08:00 UTC.
  return fromUTCFields(Y, M, D, h, m, sec, nanos) - std::chrono::seconds(off);
}

namespace {
// The text of the second a thread formatted last: every answer carries a
// Date and every request a log line, mostly within the same second, and
// gmtime_r and localtime_r take glibc's time zone lock (one for the whole
// process) each time.
struct SecondText {
  std::time_t secs = std::numeric_limits<std::time_t>::min();
  std::string text;
};
}  // namespace

std::string formatHTTPDate(TimePoint t) {
  auto [secs, nanos] = splitTime(t);
  (void)nanos;
  thread_local SecondText last;
  if (last.secs == secs) return last.text;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  last = {secs, buf};
  return last.text;
}

std::optional<TimePoint> parseHTTPDate(std::string_view s) {
  std::string str(s);
  // The widths in the patterns below, at most 15, 3 and 7, leave room for the NUL in these
  // buffers.
  char wd[16] = {0}, mon[8] = {0}, zone[8] = {0};
  int day, year, h, m, sec;
  // RFC 1123: "Mon, 02 Jan 2006 15:04:05 GMT" (one-digit day and two-digit year accepted).
  if (std::sscanf(str.c_str(), "%15[A-Za-z], %d %3s %d %d:%d:%d %7s", wd, &day, mon, &year, &h, &m, &sec, zone) == 8) {
    // Years 0 to 69 become 2000 to 2069 and 70 to 99 become 1970 to 1999.
    if (year < 100) year += year < 70 ? 2000 : 1900;
  } else if (std::sscanf(str.c_str(), "%15[A-Za-z], %d-%3s-%d %d:%d:%d %7s", wd, &day, mon, &year, &h, &m, &sec,
                         zone) == 8) {  // RFC 850
    if (year < 100) year += year < 70 ? 2000 : 1900;
  } else if (std::sscanf(str.c_str(), "%15s %3s %d %d:%d:%d %d", wd, mon, &day, &h, &m, &sec, &year) == 7) {
    // asctime
  } else {
    return std::nullopt;
  }
  int mi = monthIndex(mon);
  if (!representable(year, mi, day, h, m, sec)) return std::nullopt;
  return fromUTCFields(year, mi, day, h, m, sec, 0);
}

std::string formatCLF(TimePoint t) {
  auto [secs, nanos] = splitTime(t);
  (void)nanos;
  thread_local SecondText last;
  if (last.secs == secs) return last.text;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02d/%s/%04d:%02d:%02d:%02d %s", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, offsetText(tm.tm_gmtoff, false).c_str());
  last = {secs, buf};
  return last.text;
}

// Written out by hand: gmtime_r takes glibc's time zone lock, which every
// request signature took several times, and strftime reads the locale.
std::string formatAmzDate(TimePoint t) {
  auto [secs, nanos] = splitTime(t);
  (void)nanos;
  using namespace std::chrono;
  const sys_seconds s{seconds(secs)};
  const sys_days day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss hms{s - day};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) {
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
  }
  char buf[16];
  auto put = [&](int at, int width, long v) {
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, 4, y);
  put(4, 2, static_cast<unsigned>(ymd.month()));
  put(6, 2, static_cast<unsigned>(ymd.day()));
  buf[8] = 'T';
  put(9, 2, hms.hours().count());
  put(11, 2, hms.minutes().count());
  put(13, 2, hms.seconds().count());
  buf[15] = 'Z';
  return std::string(buf, 16);
}

std::string formatAmzDay(TimePoint t) { return formatAmzDate(t).substr(0, 8); }

long localOffsetSeconds(TimePoint t) {
  auto [secs, nanos] = splitTime(t);
  (void)nanos;
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Depends on t, since daylight saving changes it; east of UTC is positive, 7200 for two hours
  // ahead.
  return tm.tm_gmtoff;
}

}  // namespace base
