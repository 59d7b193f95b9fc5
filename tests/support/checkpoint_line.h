// Checkpoint lines as the tests expect them, built here on purpose: nothing
// of it comes from the program.
#ifndef TORQIX_TESTS_SUPPORT_CHECKPOINT_LINE_H
#define TORQIX_TESTS_SUPPORT_CHECKPOINT_LINE_H

#include <string>

// The checksum of a checkpoint line: CRC-32 with generator 0x04C11DB7, the
// register starting at 0, most significant bit first, no final inversion;
// bit by bit.
unsigned checkpoint_crc(const std::string &text);

// The text followed by a blank and its checksum as "%08X".
std::string with_checkpoint_crc(const std::string &text);

// The whole line of a stage's checkpoint after `last_class` with `factors`
// factors found so far.
std::string checkpoint_line(int base, unsigned exp, int bit_min, int bit_max, int last_class, int factors);

#endif  // TORQIX_TESTS_SUPPORT_CHECKPOINT_LINE_H
