// Checked formatting of catalogue texts: conversions, mismatches, bounds.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "diag/format.h"

namespace {

// Formats into a 512-byte stack buffer and returns it as a std::string, so any expected text in
// these tests must stay under 512 characters or it would be cut.
template <class... A>
std::string fmt(const char* format, const A&... args) {
  char out[512];
  // The returned length is dropped; fmt relies on format_text terminating out, which
  // OutputIsBoundedAndTerminatedForEverySize checks for every buffer size.
  format_text(out, sizeof out, format, args...);
  return out;
}

// Counts, through format_mismatches, the placeholders that do not fit their argument plus the
// arguments left unused.
template <class... A>
int mismatches(const char* format, const A&... args) {
  // The trailing empty FormatArg keeps the array non-empty, since C++ forbids a zero-length array
  // when the pack is empty, as in mismatches("%d %d").
  const FormatArg list[] = {format_arg(args)..., FormatArg{}};
  // The count passed is the pack size, so the trailing empty entry is not counted as an argument.
  return format_mismatches(format, list, static_cast<int>(sizeof...(A)));
}

TEST(FormatChecked, IntegerConversionsFormatAnyNumber) {
  EXPECT_EQ(fmt("%d %i %u", 42, -7, 9u), "42 -7 9");
  EXPECT_EQ(fmt("%x %X %o", 255, 255, 8), "ff FF 10");
  EXPECT_EQ(fmt("%d", static_cast<uint16_t>(65535)), "65535");
  EXPECT_EQ(fmt("%d", static_cast<int64_t>(-5000000000LL)), "-5000000000");
  EXPECT_EQ(fmt("%u", static_cast<uint64_t>(18446744073709551615ULL)), "18446744073709551615");
  // A uint64 maximum under %d prints as unsigned rather than as -1: the argument's own type
  // decides the sign.
  EXPECT_EQ(fmt("%d", static_cast<uint64_t>(18446744073709551615ULL)), "18446744073709551615");
  EXPECT_EQ(fmt("%d", true), "1");
}

TEST(FormatChecked, NegativeIntUnderUnsignedShowsTheIntBitPattern) {
  // -1 as a 32-bit int is 0xFFFFFFFF, and %x prints that pattern, not a 64-bit one.
  EXPECT_EQ(fmt("%x", -1), "ffffffff");
  // 2^32 - 2 = 4294967294.
  EXPECT_EQ(fmt("%u", -2), "4294967294");
  // A 64-bit negative keeps its 64-bit pattern: 2^64 - 5000000000 is 0xfffffffed5fa0e00.
  EXPECT_EQ(fmt("%x", static_cast<int64_t>(-5000000000LL)), "fffffffed5fa0e00");
}

TEST(FormatChecked, LengthModifiersAreIgnored) {
  // h and hh do not narrow the value: 70000 stays 70000, and 511 prints as 1ff instead of ff.
  EXPECT_EQ(fmt("%ld %lld %hd %hhx %lu %zu", 1, 2, 70000, 511, 4, 5), "1 2 70000 1ff 4 5");
  EXPECT_EQ(fmt("%lf %Lg", 1.5, 2.0), "1.500000 2");
}

TEST(FormatChecked, FlagsWidthAndPrecision) {
  EXPECT_EQ(fmt("[%5d][%-5d][%05d][%+d][% d]", 42, 42, 42, 42, 42),
            "[   42][42   ][00042][+42][ 42]");
  EXPECT_EQ(fmt("[%#x][%#o][%.3d]", 255, 8, 7), "[0xff][010][007]");
  EXPECT_EQ(fmt("[%8.3f][%.2e][%g]", 3.14159, 12345.678, 0.5), "[   3.142][1.23e+04][0.5]");
  EXPECT_EQ(fmt("[%.3s][%6s][%-6s]", "abcdef", "ab", "ab"), "[abc][    ab][ab    ]");
  EXPECT_EQ(fmt("[%3c][%-3c]", 'A', 66), "[  A][B  ]");
  EXPECT_EQ(fmt("100%% of %s", "x"), "100% of x");
}

TEST(FormatChecked, StarWidthAndPrecisionTakeIntegerArguments) {
  EXPECT_EQ(fmt("[%*d]", 5, 42), "[   42]");
  // A negative star width left-justifies, as the '-' flag does.
  EXPECT_EQ(fmt("[%*d]", -5, 42), "[42   ]");
  EXPECT_EQ(fmt("[%.*s]", 2, "abcdef"), "[ab]");
  // A text argument for the star leaves the whole placeholder as written.
  EXPECT_EQ(fmt("[%*d]", "x", 42), "[%*d]");
}

TEST(FormatChecked, NumbersCrossBetweenIntegerAndFloatingConversions) {
  // 3.9 is cut toward zero to 3, and below the int 2 is widened to 2.0.
  EXPECT_EQ(fmt("%d", 3.9), "3");
  EXPECT_EQ(fmt("%.1f", 2), "2.0");
  EXPECT_EQ(fmt("%d", 1e300), "%d");  // out of range: not converted
  // NaN has no integer value, so the placeholder is kept, like the out-of-range 1e300 above.
  EXPECT_EQ(fmt("%d", 0.0 / 0.0), "%d");
}

TEST(FormatChecked, TextPlaceholderGivenANumberIsShownAsItself) {
  EXPECT_EQ(fmt("source %s failed", 412), "source %s failed");
  EXPECT_EQ(fmt("code %d", "abc"), "code %d");
  EXPECT_EQ(fmt("%c", "abc"), "%c");
  // Flags, width and precision do not change this: the full placeholder text is kept.
  EXPECT_EQ(fmt("%-10.4s|", 3), "%-10.4s|");
}

TEST(FormatChecked, MismatchStillConsumesItsArgumentSoLaterOnesLineUp) {
  // The first "DS1" fails %d but is still used up, so the second "DS1" meets %s and 405 meets the
  // last %d.
  EXPECT_EQ(fmt("%d in %s, code %d", "DS1", "DS1", 405), "%d in DS1, code 405");
}

TEST(FormatChecked, PlaceholdersBeyondTheArgumentsAreShownAsThemselves) {
  // Only the first %s has an argument; the other two placeholders are copied as text.
  EXPECT_EQ(fmt("%s and %s, %d", "a"), "a and %s, %d");
  EXPECT_EQ(fmt("START %s"), "START %s");
}

TEST(FormatChecked, UnknownOrUnsafeConversionsAreNeverExecuted) {
  // %n would write through a pointer and %p prints one; neither is carried out, and both stay as
  // text.
  EXPECT_EQ(fmt("%n%p", 4, 5), "%n%p");
  // Positional arguments, the ' flag and unknown letters are copied as written.
  EXPECT_EQ(fmt("%1$s %'d %k", "a", 1), "%1$s %'d %k");
  EXPECT_EQ(fmt("tail %"), "tail %");
  // A placeholder cut off at the end of the format is copied with its flags, width, precision and
  // length letter.
  EXPECT_EQ(fmt("tail %-08.3l"), "tail %-08.3l");
}

TEST(FormatChecked, NullTextAndNulCharacter) {
  const char* none = nullptr;
  // A null text pointer prints as (null).
  EXPECT_EQ(fmt("[%s]", none), "[(null)]");
  // The zero character is left out; writing it would end the returned string at "[".
  EXPECT_EQ(fmt("[%c]", 0), "[]");
}

TEST(FormatChecked, OutputIsBoundedAndTerminatedForEverySize) {
  // Mixes text, zero-padded and left-justified fields, a float, a literal percent and hex, so the
  // cut falls inside each kind of field at some size.
  const char* format = "%s|%08d|%-12s|%.4f|%%|%x";
  char full[256];
  size_t full_len = format_text(full, sizeof full, format, "alpha", -42, "beta", 3.25, 0xBEEF);
  ASSERT_GT(full_len, 30u);
  // Sizes run two past full_len so the last ones have spare room and must give the whole text.
  for (size_t size = 1; size <= full_len + 2; ++size) {
    char buf[300];
    memset(buf, 'Z', sizeof buf);
    size_t n = format_text(buf, size, format, "alpha", -42, "beta", 3.25, 0xBEEF);
    // Expected length is size - 1 capped at full_len: size 1 gives 0 characters and only the
    // terminator, full_len + 2 gives the full text.
    size_t expect = size - 1 < full_len ? size - 1 : full_len;
    ASSERT_EQ(n, expect) << "size " << size;
    ASSERT_EQ(buf[n], '\0');
    ASSERT_EQ(std::string(buf, n), std::string(full, n));
    // Bytes from size onward keep their 'Z' fill, so nothing is written past the size given.
    for (size_t i = size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 'Z') << "size " << size;
  }
}

TEST(FormatChecked, HugeWidthsAndPrecisionsStayInsideTheBuffer) {
  char buf[40];
  memset(buf, 'Z', sizeof buf);
  // Only 16 of the 40 bytes are offered; the widths would need far more, yet the result is 15
  // characters, a terminator at 15 and the 'Z' at 16 untouched.
  size_t n = format_text(buf, 16, "%99999999999999d|%.99999999f|%4000s", 1, 2.0, "x");
  EXPECT_EQ(n, 15u);
  EXPECT_EQ(buf[15], '\0');
  EXPECT_EQ(buf[16], 'Z');
  char big[8192];
  // 4098 is the digit 1, the point and 4096 digits.
  n = format_text(big, sizeof big, "%.5000f", 1.0);
  EXPECT_EQ(n, 4098u);  // precision cut at 4096 digits
}

TEST(FormatChecked, ZeroSizeAndNullFormatWriteNothingHarmful) {
  char buf[4] = {'Z', 'Z', 'Z', 'Z'};
  // With size 0 not even a terminator is written.
  EXPECT_EQ(format_text(buf, 0, "abc"), 0u);
  EXPECT_EQ(buf[0], 'Z');
  // A null format with no arguments gives an empty, terminated string.
  EXPECT_EQ(format_checked(buf, sizeof buf, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(buf[0], '\0');
}

TEST(FormatMismatches, CountsPlaceholdersThatDoNotFitAndUnusedArguments) {
  EXPECT_EQ(mismatches("%s %d", "a", 1), 0);
  EXPECT_EQ(mismatches("%s %u %x %5.2f", "a", 1, 2, 3), 0);
  // "a" under %d counts once.
  EXPECT_EQ(mismatches("%d", "a"), 1);
  EXPECT_EQ(mismatches("%d %d"), 2);
  // One unused argument counts one, even without any placeholder.
  EXPECT_EQ(mismatches("no placeholder", 1), 1);
  // The unknown %q counts once and its argument, left unused, once more.
  EXPECT_EQ(mismatches("%q", 1), 2);
  // %% is text, not a placeholder.
  EXPECT_EQ(mismatches("100%%"), 0);
}

}  // namespace
