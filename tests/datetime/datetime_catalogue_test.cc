/*
 * Tests date and time support that is configured through catalogue entries: ten binary time-block
 * layouts read from keys TIM0 to TIM9, and a text template with month, weekday and AM/PM names.
 * The ShippedCatalogue tests use the catalogue file from the source tree, and the EmptyCatalogue
 * tests insert entries by hand. In both, entries must be in the catalogue before load_time_layouts
 * or load_datetime_format reads them. Encoding, decoding, formatting and parsing all use the
 * loaded tables.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "datetime/datetime.h"
#include "diag/catalogue.h"
#include "reference.h"

namespace {

// Converts calendar fields to the module's seconds count using the independent reference code, so
// the tests never compute expected values with the code under test.
uint32_t at(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
            unsigned second = 0) {
  return static_cast<uint32_t>(reference::seconds_of(year, month, day, hour, minute, second));
}

class ShippedCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    // ZQPATH is removed and ZQROOT is pointed at the source tree, so the "master" file is looked
    // up there and not in the caller's environment.
    unsetenv("ZQPATH");
    setenv("ZQROOT", ZQ_SOURCE_DIR "/root", 1);
    catalogue_clear();
    ASSERT_GT(catalogue_load_file("master"), 0);
  }
  void TearDown() override { catalogue_clear(); }
};

TEST_F(ShippedCatalogue, AllTenLayoutsLoad) {
  ASSERT_EQ(load_time_layouts(), 0);
  for (int i = 0; i < TIME_LAYOUT_COUNT; ++i) {
    const TimeLayout* l = time_layout(i);
    ASSERT_NE(l, nullptr);
    EXPECT_GT(l->size, 0) << "TIM" << i;
    // Every shipped layout holds a whole date and time.
    for (TimeField f : {TIME_HR, TIME_MI, TIME_SC, TIME_MO, TIME_DY}) {
      EXPECT_GE(l->offset[f], 0) << "TIM" << i << " field " << f;
    }
    // A year can be two-digit (YR) or 16-bit (YEAR); a layout needs at least one of them.
    const bool has_year = l->offset[TIME_YR] >= 0 || l->offset[TIME_YEAR] >= 0;
    EXPECT_TRUE(has_year) << "TIM" << i;
  }
  // BCD and binary orders, a 16-bit year and a weekday are among them.
  EXPECT_EQ(time_layout(0)->bcd, 1);
  EXPECT_EQ(time_layout(1)->bcd, 0);
  EXPECT_EQ(time_layout(2)->offset[TIME_YEAR], 0);
  EXPECT_EQ(time_layout(2)->bcd, 0);
  EXPECT_GE(time_layout(6)->offset[TIME_DOW], 0);
  EXPECT_EQ(time_layout(4)->offset[TIME_YP], 0);
}

TEST_F(ShippedCatalogue, ShippedLayoutsRoundTripAgainstTheReference) {
  ASSERT_EQ(load_time_layouts(), 0);
  for (int i = 0; i < TIME_LAYOUT_COUNT; ++i) {
    const TimeLayout& l = *time_layout(i);
    const bool full_year = l.offset[TIME_YEAR] >= 0 || l.offset[TIME_YP] >= 0;
    // Two-digit years cover 1980..2079; the others the whole range.
    const uint32_t end = full_year ? UINT32_MAX : at(2080, 1, 1) - 1;
    // The loop counter is 64-bit so it can step past UINT32_MAX and stop, instead of wrapping
    // around and looping forever. The step of 102947 seconds is about 1.19 days, so the sampled
    // times drift through every time of day.
    for (uint64_t s = 0; s <= end; s += 7919 * 13) {
      uint8_t block[TIME_LAYOUT_MAX_SIZE] = {};
      encode_time_block(block, static_cast<uint32_t>(s), l);
      ASSERT_EQ(decode_time_block(block, static_cast<size_t>(l.size), l), s) << "TIM" << i;
    }
  }
}

TEST_F(ShippedCatalogue, ShippedLayoutBytesMatchTheDeviceOrder) {
  ASSERT_EQ(load_time_layouts(), 0);
  const uint32_t s = at(2024, 2, 29, 13, 5, 59);  // a Thursday
  uint8_t block[TIME_LAYOUT_MAX_SIZE] = {};
  encode_time_block(block, s, *time_layout(0));
  // TIM0 stores one BCD byte per field in the order year, month, day, hour, minute, second.
  const uint8_t tim0[] = {0x24, 0x02, 0x29, 0x13, 0x05, 0x59};
  EXPECT_EQ(memcmp(block, tim0, sizeof tim0), 0);

  memset(block, 0, sizeof block);
  encode_time_block(block, s, *time_layout(6));
  // TIM6 stores the fields in reverse order, with a weekday byte between hour and day. That byte
  // is 5 for this Thursday.
  const uint8_t tim6[] = {0x59, 0x05, 0x13, 0x05, 0x29, 0x02, 0x24};
  EXPECT_EQ(memcmp(block, tim6, sizeof tim6), 0);

  memset(block, 0, sizeof block);
  encode_time_block(block, s, *time_layout(9));
  uint16_t year;
  // The year is read in host byte order. Each later field takes two bytes with the low byte first,
  // which gives the size of 12.
  memcpy(&year, block, sizeof year);
  EXPECT_EQ(year, 2024);
  const uint8_t tim9_rest[] = {2, 0, 29, 0, 13, 0, 5, 0, 59, 0};
  EXPECT_EQ(memcmp(block + 2, tim9_rest, sizeof tim9_rest), 0);
  EXPECT_EQ(time_layout(9)->size, 12);
}

TEST_F(ShippedCatalogue, TextFormatUsesTheShippedTemplateAndNames) {
  load_datetime_format(catalogue_lookup("DATETIME"));
  char text[DATETIME_TEXT_SIZE];
  // Time 0 formats as midnight on 01/01/1980.
  EXPECT_STREQ(format_datetime(text, 0), "01/01/1980 00:00:00");
  EXPECT_STREQ(format_datetime(text, at(2024, 2, 29, 13, 5, 59)), "02/29/2024 13:05:59");
  EXPECT_EQ(parse_datetime("02/29/2024 13:05:59"), at(2024, 2, 29, 13, 5, 59));
  const DateTimeFormat& f = datetime_format();
  EXPECT_STREQ(f.month_names[0], "Jan");
  EXPECT_STREQ(f.month_names[9], "Oct");
  EXPECT_STREQ(f.month_names[11], "Dec");
  EXPECT_STREQ(f.day_names[0], "Sun");
  EXPECT_STREQ(f.day_names[6], "Sat");
  EXPECT_STREQ(f.am_text, "AM");
  EXPECT_STREQ(f.pm_text, "PM");
}

class EmptyCatalogue : public ::testing::Test {
 protected:
  void SetUp() override { catalogue_clear(); }
  void TearDown() override { catalogue_clear(); }
  static void insert_all_layouts() {
    for (int i = 0; i < TIME_LAYOUT_COUNT; ++i) {
      const std::string key = "TIM" + std::to_string(i);
      // Each layout is the same valid 4-byte binary one: 2 bytes of YEAR, then MO and DY.
      ASSERT_EQ(catalogue_insert(key.c_str(), "BIN YEAR MO DY"), 0);
    }
  }
};

TEST_F(EmptyCatalogue, MissingLayoutKeyFailsTheLoad) {
  EXPECT_EQ(load_time_layouts(), -1);
  insert_all_layouts();
  ASSERT_EQ(load_time_layouts(), 0);
  catalogue_clear();
  for (int i = 0; i < TIME_LAYOUT_COUNT - 1; ++i) {
    const std::string key = "tim" + std::to_string(i);  // keys are found in any case
    ASSERT_EQ(catalogue_insert(key.c_str(), "BCD SC"), 0);
  }
  EXPECT_EQ(load_time_layouts(), -1);
  // The earlier size 4 comes from the "BIN YEAR MO DY" layouts. A single "BCD SC" layout would
  // have size 1.
  EXPECT_EQ(time_layout(0)->size, 4);  // the earlier table stays
}

TEST_F(EmptyCatalogue, InvalidLayoutTextFailsTheLoad) {
  insert_all_layouts();
  // "DAY" is not a field name, so the whole load fails.
  ASSERT_EQ(catalogue_insert("TIM7", "BCD YR MO DAY"), 0);
  EXPECT_EQ(load_time_layouts(), -1);
  // Lowercase words and comma separators are accepted: YR, MO and DY each take one byte.
  ASSERT_EQ(catalogue_insert("TIM7", "bcd yr,mo,dy"), 0);
  EXPECT_EQ(load_time_layouts(), 0);
  EXPECT_EQ(time_layout(7)->size, 3);
}

TEST_F(EmptyCatalogue, MissingTemplateAndNamesShowTheirKeys) {
  load_datetime_format(catalogue_lookup("DATETIME"));
  char text[DATETIME_TEXT_SIZE];
  // With no DATETIME entry, the template shows its own key, and parsing that text returns 0.
  EXPECT_STREQ(format_datetime(text, at(2024, 6, 1, 15)), "datetime");
  EXPECT_EQ(parse_datetime("datetime"), 0u);

  load_datetime_format("mon dow ap");
  // Missing names show placeholder text cut to the name widths: three characters for months and
  // weekdays, two for AM/PM.
  EXPECT_STREQ(format_datetime(text, at(2024, 1, 2, 15)), "MO0 DOW DP");
  EXPECT_STREQ(format_datetime(text, at(2024, 12, 7, 9)), "M11 DOW DA");
  EXPECT_STREQ(datetime_format().am_text, "DA");
}

TEST_F(EmptyCatalogue, InsertedNamesAreCutToTheirWidths) {
  ASSERT_EQ(catalogue_insert("MO2", "Maerz"), 0);
  ASSERT_EQ(catalogue_insert("DOW1", "Montag"), 0);
  ASSERT_EQ(catalogue_insert("DPM", "nachm."), 0);
  // "ah" gives a 12-hour hour, so 14:00 shows as 02 with the cut PM name "na". Parsing accepts the
  // shortened names.
  load_datetime_format("dow dy mon year ah ap");
  char text[DATETIME_TEXT_SIZE];
  // 2025-03-03 was a Monday.
  EXPECT_STREQ(format_datetime(text, at(2025, 3, 3, 14)), "Mon 03 Mae 2025 02 na");
  EXPECT_EQ(parse_datetime("Mon 03 Mae 2025 02 na"), at(2025, 3, 3, 14));
}

}  // namespace
