/*
 * Formats the checkpoint fields into a fixed layout, then appends a checksum taken over that text
 * alone, without the blank before it.
 */
#include "tests/support/checkpoint_line.h"

#include <cstdio>

unsigned checkpoint_crc(const std::string &text)
{
  unsigned crc = 0;
  for (unsigned char c : text)
    for (int bit = 7; bit >= 0; bit--) {
      const unsigned data = (c >> bit) & 1u;
      // The register's top bit against the next message bit decides the step: from 0, a first 1
      // bit gives 0x04C11DB7.
      crc = ((crc >> 31) != data) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
  return crc;
}

std::string with_checkpoint_crc(const std::string &text)
{
  char crc[16];
  snprintf(crc, sizeof crc, " %08X", checkpoint_crc(text));
  return text + crc;
}

std::string checkpoint_line(int base, unsigned exp, int bit_min, int bit_max, int last_class, int factors)
{
  char text[128];
  snprintf(text, sizeof text, "R base=%d %u %d %d 4620 0.21: %d %d", base, exp, bit_min, bit_max, last_class,
           factors);
  return with_checkpoint_crc(text);
}
