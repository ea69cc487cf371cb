// The date/time text format: building it from texts, formatting, parsing.
#include <stdio.h>
#include <string.h>

#include "datetime/datetime.h"

namespace {

constexpr int kCenturyYears = 100;
constexpr int kTwentiethCentury = 1900;
constexpr int kHalfDayHours = 12;
constexpr int kDecimalBase = 10;
// Large enough for any unsigned in decimal plus its terminator; put then keeps only the keyword's
// width of it.
constexpr size_t kNumberBufferSize = 16;

// The word is searched literally in the lower-cased template; width is both how many characters
// formatting writes and how many parsing reads at the word's position.
struct KeywordRule {
  const char* word;
  int width;  // characters the keyword's value occupies
};

// Indexed by DateTimeKeyword.
constexpr KeywordRule kKeywords[DTK_COUNT] = {
    {"year", 4}, {"yr", 2}, {"mon", 3}, {"mo", 2}, {"dy", 2}, {"dow", 3},
    {"hr", 2},   {"ah", 2}, {"mi", 2},  {"sc", 2}, {"ap", 2},
};

// Order in which formatting overwrites the template (later ones win where
// keywords overlap).
constexpr DateTimeKeyword kFormatOrder[] = {DTK_YEAR, DTK_YR, DTK_MON, DTK_MO,  DTK_DY, DTK_HR,
                                            DTK_AH,   DTK_MI, DTK_SC,  DTK_DOW, DTK_AP};

// Only A..Z change, whatever the locale, so keyword search does not depend on the C library's
// locale.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Copies at most width characters of text into out (width + 1 bytes),
// padding with blanks so that every name has exactly width characters.
void copy_padded(const char* text, size_t width, char* out) {
  // For example "January" with width 3 gives "Jan", "Mo" gives "Mo " and a null text gives three
  // blanks.
  size_t n = 0;
  if (text != nullptr) {
    while (n < width && text[n] != '\0') {
      out[n] = text[n];
      ++n;
    }
  }
  while (n < width) out[n++] = ' ';
  out[width] = '\0';
}

// The result is an offset from the start of text, not from from; a from past the terminator gives
// -1 instead of reading beyond it.
int32_t find_from(const char* text, const char* word, size_t from) {
  if (from > strlen(text)) return -1;
  const char* hit = strstr(text + from, word);
  return hit == nullptr ? -1 : static_cast<int32_t>(hit - text);
}

// Uses the keys themselves as texts, as the catalogue returns them for missing entries: "datetime"
// holds no keyword, so it formats unchanged, and names come out as "MO0", "DOW", "DA".
DateTimeFormat make_default_format() {
  DateTimeTexts texts{};
  texts.template_text = "DATETIME";
  for (int i = 0; i < DATETIME_MONTHS; ++i) texts.month_names[i] = DATETIME_MONTH_KEYS[i];
  for (int i = 0; i < DATETIME_DAYS; ++i) texts.day_names[i] = DATETIME_DAY_KEYS[i];
  texts.am_text = "DAM";
  texts.pm_text = "DPM";
  DateTimeFormat format;
  build_datetime_format(texts, &format);
  return format;
}

// Built during static initialization; set_datetime_format replaces it by a whole copy.
DateTimeFormat g_format = make_default_format();

// Writes the first width characters of value at the keyword's position.
void put(const DateTimeFormat& format, char* text, DateTimeKeyword keyword, const char* value) {
  // Callers ensure position is non-negative and lies inside text; no terminator is written, so a
  // value shorter than width leaves the template's remaining characters.
  const int32_t position = format.position[keyword];
  const size_t width = static_cast<size_t>(kKeywords[keyword].width);
  for (size_t i = 0; i < width && value[i] != '\0'; ++i) text[position + i] = value[i];
}

void put_number(const DateTimeFormat& format, char* text, DateTimeKeyword keyword, unsigned v) {
  char digits[kNumberBufferSize];
  // A value with more digits than the width is cut to its leading digits by put.
  snprintf(digits, sizeof digits, keyword == DTK_YEAR ? "%04u" : "%02u", v);
  put(format, text, keyword, digits);
}

// The characters of the parsed text at a keyword's position, bounded by
// the text's length; a missing part reads as empty.
struct Field {
  const char* chars;
  size_t length;
};

// For example position 8, width 4 and length 10 give the last 2 characters; a position at or past
// length gives an empty field.
Field field_at(const DateTimeFormat& format, DateTimeKeyword keyword, const char* text,
               size_t length) {
  const int32_t position = format.position[keyword];
  if (position < 0 || static_cast<size_t>(position) >= length) return Field{"", 0};
  const size_t available = length - static_cast<size_t>(position);
  const size_t width = static_cast<size_t>(kKeywords[keyword].width);
  return Field{text + position, available < width ? available : width};
}

// Decimal digits from the start of the field; a non-digit ends the number.
unsigned number_at(const DateTimeFormat& format, DateTimeKeyword keyword, const char* text,
                   size_t length) {
  // A leading blank ends the number at once, so " 7" reads as 0 while "7:" reads as 7.
  const Field field = field_at(format, keyword, text, length);
  unsigned v = 0;
  for (size_t i = 0; i < field.length; ++i) {
    const char c = field.chars[i];
    if (c < '0' || c > '9') break;
    v = v * kDecimalBase + static_cast<unsigned>(c - '0');
  }
  return v;
}

// Whether the field equals name (width characters, blank-padded) as it
// stands: case counts, as in the catalogue's names and markers.
bool field_matches(const DateTimeFormat& format, DateTimeKeyword keyword, const char* text,
                   size_t length, const char* name) {
  // Only called for "mon" and "ap", whose widths of 3 and 2 fit padded; a field cut short by the
  // text's end or a NUL is blank-padded, so "Ja" matches the name "Ja ".
  const Field field = field_at(format, keyword, text, length);
  char padded[DATETIME_NAME_LEN + 1];
  const size_t width = static_cast<size_t>(kKeywords[keyword].width);
  size_t i = 0;
  for (; i < field.length && field.chars[i] != '\0'; ++i) padded[i] = field.chars[i];
  for (; i < width; ++i) padded[i] = ' ';
  return memcmp(padded, name, width) == 0;
}

bool present(const DateTimeFormat& format, DateTimeKeyword keyword) {
  return format.position[keyword] >= 0;
}

}  // namespace

void build_datetime_format(const DateTimeTexts& texts, DateTimeFormat* out) {
  if (out == nullptr) return;
  DateTimeFormat format{};
  // A null out is ignored; the template is cut at 39 characters and lower-cased, so "YEAR" and
  // "year" both count as keywords.
  const char* source = texts.template_text == nullptr ? "" : texts.template_text;
  size_t n = 0;
  for (; n < DATETIME_TEMPLATE_MAX && source[n] != '\0'; ++n) {
    format.template_text[n] = ascii_lower(source[n]);
  }
  format.template_text[n] = '\0';

  // Each keyword's first occurrence only; later repeats are plain template characters.
  for (int k = 0; k < DTK_COUNT; ++k) {
    format.position[k] = find_from(format.template_text, kKeywords[k].word, 0);
  }
  // "mo" first found inside "mon" is not the number: look for another one.
  if (present(format, DTK_MON) && format.position[DTK_MO] == format.position[DTK_MON]) {
    // The search restarts just past "mo" in "mon", so in "mon/mo" the number is found at 4;
    // without a second "mo" it becomes -1.
    format.position[DTK_MO] = find_from(format.template_text, kKeywords[DTK_MO].word,
                                        static_cast<size_t>(format.position[DTK_MON]) + 2);
  }

  // Padding to the full width lets parsing compare exactly width bytes and formatting always write
  // three characters.
  for (int i = 0; i < DATETIME_MONTHS; ++i) {
    copy_padded(texts.month_names[i], DATETIME_NAME_LEN, format.month_names[i]);
  }
  for (int i = 0; i < DATETIME_DAYS; ++i) {
    copy_padded(texts.day_names[i], DATETIME_NAME_LEN, format.day_names[i]);
  }
  copy_padded(texts.am_text, DATETIME_MARKER_LEN, format.am_text);
  copy_padded(texts.pm_text, DATETIME_MARKER_LEN, format.pm_text);
  *out = format;
}

const DateTimeFormat& datetime_format(void) {
  return g_format;
}

void set_datetime_format(const DateTimeFormat& format) {
  g_format = format;
}

char* format_datetime_with(const DateTimeFormat& format, char* text, uint32_t seconds) {
  if (text == nullptr) return text;
  const BrokenDownDate date = seconds_to_date(seconds);
  // The template holds at most DATETIME_TEMPLATE_MAX characters and every
  // keyword position lies inside it with its whole width.
  memcpy(text, format.template_text, DATETIME_TEMPLATE_MAX + 1);
  text[DATETIME_TEMPLATE_MAX] = '\0';
  const size_t length = strlen(text);

  // Positions come from the template, not from text already written, so a substituted value is
  // never read as a keyword.
  for (DateTimeKeyword keyword : kFormatOrder) {
    const int32_t position = format.position[keyword];
    // Skips keywords that would run past the template's end; built formats never do, since each
    // width equals its word's length.
    if (position < 0 || static_cast<size_t>(position + kKeywords[keyword].width) > length) {
      continue;
    }
    switch (keyword) {
      case DTK_YEAR:
        put_number(format, text, keyword, date.year);
        break;
      case DTK_YR:
        put_number(format, text, keyword, date.year % kCenturyYears);
        break;
      case DTK_MON:
        // Indexes rely on seconds_to_date giving month 1..12 and weekday 0..6.
        put(format, text, keyword, format.month_names[date.month - 1]);
        break;
      case DTK_MO:
        put_number(format, text, keyword, date.month);
        break;
      case DTK_DY:
        put_number(format, text, keyword, date.day);
        break;
      case DTK_HR:
        put_number(format, text, keyword, date.hour);
        break;
      case DTK_AH:
        // Both midnight and noon show "00"; 13:05 shows "01".
        put_number(format, text, keyword, date.hour % kHalfDayHours);
        break;
      case DTK_MI:
        put_number(format, text, keyword, date.minute);
        break;
      case DTK_SC:
        put_number(format, text, keyword, date.second);
        break;
      case DTK_DOW:
        put(format, text, keyword, format.day_names[date.weekday]);
        break;
      case DTK_AP:
        // 12:00 already shows the after-noon marker, 00:30 the before-noon one.
        put(format, text, keyword, date.hour >= kHalfDayHours ? format.pm_text : format.am_text);
        break;
      case DTK_COUNT:
        break;
    }
  }
  return text;
}

char* format_datetime(char* text, uint32_t seconds) {
  return format_datetime_with(g_format, text, seconds);
}

uint32_t parse_datetime_with(const DateTimeFormat& format, const char* text, size_t length) {
  // A length of 0 makes every field empty, so every number reads as 0.
  if (text == nullptr) {
    text = "";
    length = 0;
  }
  auto number = [&](DateTimeKeyword keyword) { return number_at(format, keyword, text, length); };

  BrokenDownDate date{};
  // When both "hr" and "ah" appear, "hr" wins and the marker is ignored.
  if (present(format, DTK_HR)) {
    date.hour = static_cast<uint16_t>(number(DTK_HR));
  } else if (present(format, DTK_AH)) {
    unsigned hour = number(DTK_AH);
    if (present(format, DTK_AP)) {
      // "12" becomes 0 first, so it gives midnight with the before-noon marker and 12 with the
      // after-noon one; any marker other than the after-noon text counts as before noon.
      hour %= kHalfDayHours;
      if (field_matches(format, DTK_AP, text, length, format.pm_text)) hour += kHalfDayHours;
    }
    date.hour = static_cast<uint16_t>(hour);
  }
  date.minute = static_cast<uint16_t>(number(DTK_MI));
  date.second = static_cast<uint16_t>(number(DTK_SC));

  if (present(format, DTK_YEAR)) {
    date.year = static_cast<uint16_t>(number(DTK_YEAR));
  } else {
    // Without "yr" either this gives the year 100, which counts as 1980.
    unsigned year = present(format, DTK_YR) ? number(DTK_YR) + kTwentiethCentury : 0;
    // For example "79" gives 1979, which moves on to 2079, while "80" stays 1980.
    if (year < DATETIME_EPOCH_YEAR) year += kCenturyYears;
    date.year = static_cast<uint16_t>(year);
  }

  // An absent or non-numeric day or month reads as 0, which date_to_seconds treats as day 1 or
  // January.
  date.day = static_cast<uint16_t>(number(DTK_DY));
  date.month = static_cast<uint16_t>(number(DTK_MO));
  if (present(format, DTK_MON) && !present(format, DTK_MO)) {
    // The first matching name wins; with no match the month stays 0 and so counts as January.
    for (int i = 0; i < DATETIME_MONTHS; ++i) {
      if (field_matches(format, DTK_MON, text, length, format.month_names[i])) {
        date.month = static_cast<uint16_t>(i + 1);
        break;
      }
    }
  }
  return date_to_seconds(date);
}

uint32_t parse_datetime(const char* text) {
  // The length comes from strlen, so parsing stops at the text's terminator.
  return parse_datetime_with(g_format, text, text == nullptr ? 0 : strlen(text));
}
