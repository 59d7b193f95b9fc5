// The GHz-days credit of a few ranges of bit levels, one for each cost of a
// bit, and its printed form.
#include <gtest/gtest.h>

#include <cstdio>

#include "io/ghz_days.h"

namespace {

struct ghz_case {
  unsigned int exp;
  int bit_min, bit_max;
  double value;
  const char *printed;
};

const ghz_case ghz_cases[] = {
    {422057, 74, 75, 9065.22760343442, "9065.23"},
    {422057, 62, 65, 15.830415153213904, "15.83"},
    {60000359, 26, 27, 1.4900118367156354e-13, "0.00"},
    {422057, 60, 60, 0.0, "0.00"},
    {422057, 61, 60, 0.0, "0.00"},
};

TEST(GhzDays, Values)
{
  for (const ghz_case &c : ghz_cases) {
    double v = vantorel_ghzdays(c.exp, c.bit_min, c.bit_max);
    EXPECT_NEAR(v, c.value, c.value * 1e-12) << c.exp << " " << c.bit_min << "-" << c.bit_max;
    char buf[32];
    snprintf(buf, sizeof(buf), "%.2f", v);
    EXPECT_STREQ(buf, c.printed);
  }
  // one bit level more doubles the credit (same cost class)
  EXPECT_DOUBLE_EQ(vantorel_ghzdays(422057, 70, 71) * 2, vantorel_ghzdays(422057, 71, 72));
}

}  // namespace
