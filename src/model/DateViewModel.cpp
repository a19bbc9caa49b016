#include "model/DateViewModel.h"

#include <chrono>

#include "platform/Locale.h"

namespace pulsegram {
namespace {

// Writes `value` as exactly `width` decimal digits ending just before `end`; returns the start.
char* putDigits(char* end, unsigned value, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return end;
}

// Every event passes here, so this is plain arithmetic on the UTC calendar: no formatter object,
// no lock, nothing that reads the process's time zone or locale.
std::string renderIso8601(DateViewModel::Moment date) {
  using namespace std::chrono;
  const auto milliseconds = floor<std::chrono::milliseconds>(date);
  const auto day = floor<days>(milliseconds);
  const year_month_day civil{day};
  const hh_mm_ss time{milliseconds - day};

  // Everything after the year, "-MM-dd'T'HH:mm:ss.SSS'Z'", written backwards.
  char tail[20];
  char* end = tail + sizeof tail;
  *--end = 'Z';
  end = putDigits(end, static_cast<unsigned>(time.subseconds().count()), 3);
  *--end = '.';
  end = putDigits(end, static_cast<unsigned>(time.seconds().count()), 2);
  *--end = ':';
  end = putDigits(end, static_cast<unsigned>(time.minutes().count()), 2);
  *--end = ':';
  end = putDigits(end, static_cast<unsigned>(time.hours().count()), 2);
  *--end = 'T';
  end = putDigits(end, static_cast<unsigned>(civil.day()), 2);
  *--end = '-';
  end = putDigits(end, static_cast<unsigned>(civil.month()), 2);
  *--end = '-';

  const int year = static_cast<int>(civil.year());
  std::string text;
  text.reserve(24);
  if (year >= 0 && year <= 9999) {
    char digits[4];
    putDigits(digits + 4, static_cast<unsigned>(year), 4);
    text.append(digits, 4);
  } else {
    text = std::to_string(year);  // beyond four digits
  }
  text.append(tail, sizeof tail);
  return text;
}

}  // namespace

DateViewModel::DateViewModel(Moment date) : date_(date), isoString_(renderIso8601(date)) {}

DateViewModel::DateViewModel(Date date)
    : DateViewModel(std::chrono::floor<std::chrono::microseconds>(date)) {}

std::string DateViewModel::description() const {
  // Display only, never on the sending path.
  const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(date_).time_since_epoch();
  return platform::mediumDateText(milliseconds.count()).value_or(isoString_);
}

}  // namespace pulsegram
