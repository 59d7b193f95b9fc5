// Helpers of the end-to-end tests: the exact arithmetic the tests check the
// program against, the parsing of its results file and progress lines, and
// the assignments the tests run.  Running the binary in a scratch directory
// is the driver tests' helper (run_torqix.h).
#ifndef TORQIX_TESTS_E2E_SUPPORT_H
#define TORQIX_TESTS_E2E_SUPPORT_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "run_torqix.h"
#include "tests/support/checkpoint_line.h"

namespace e2e {

// ---------------------------------------------------------------- arithmetic
// Plain exact arithmetic over unsigned __int128, written here on purpose:
// none of it comes from the program.
uint64_t power_mod(uint64_t base, uint64_t exponent, uint64_t modulus);
bool is_prime(uint64_t n);  // deterministic Miller-Rabin for every 64-bit n
// f divides (b^p - 1)/(b - 1), for f > |b| + 1 (so that f cannot divide b - 1)
bool divides_number(int base, unsigned exp, uint64_t f);
// The same for a decimal of any size, with GMP; false for a malformed text.
bool divides_number_decimal(int base, unsigned exp, const std::string &decimal);
// The k of a decimal f = 2kp + 1, or 0 when f has not that form.
uint64_t k_of_factor(unsigned exp, const std::string &decimal);

// Every prime factor f = 2kp + 1 of R[b]p with 2^bit_min <= f < 2^bit_max,
// found by trying every k of the range (bit_max at most 62).
std::vector<uint64_t> prime_factors_by_brute_force(int base, unsigned exp, int bit_min, int bit_max);

// ------------------------------------------------------------- assignments
struct assignment {
  int base;
  unsigned exp;
  int bit_min, bit_max;
  const char *line;  // its work-file line, with its newline
};

// Assignments with prime factors between 2^28 and 2^40 (k from 140 up to
// about 5.5e5, so that every k can be tried); bases with a residue table
// (|b| <= 1000) and without, positive and negative, lines with and without
// a Base column, an identifier and an "R".
extern const assignment kBase2, kBase10, kBaseMinus97, kBase1001, kBaseMinus1003, kBase7, kBaseMinus3,
    kBase10Cpu;

// "R[%d]%u" of the assignment
std::string number_name(int base, unsigned exp);

// ---------------------------------------------------------- results file
struct factor_line {
  int base = 0;
  unsigned exp = 0;
  std::string factor;  // decimal
  int bit_min = 0, bit_max = 0;
  std::string flag;    // "" or "*"
  std::string kernel;
};

struct result_line {
  int base = 0;
  unsigned exp = 0;
  int factors = 0;  // 0 for a "no factor" line
  int bit_min = 0, bit_max = 0;
  bool partial = false;
  std::string kernel;
  std::string text;  // the whole line
};

// The factor and result lines of a results file; any other line is
// returned in `other` (none is expected without time stamps and IDs).
void parse_results(const std::string &results, std::vector<factor_line> *factors,
                   std::vector<result_line> *results_out, std::vector<std::string> *other);

// The result line the program must write for a stage, as text.
std::string expected_result_line(int base, unsigned exp, int bit_min, int bit_max, int factors,
                                 const std::string &kernel, bool partial);

// ------------------------------------------------------------ settings
// torqix.ini for the end-to-end runs: every key present, quick settings for
// the CPU device, a progress format that names the class, with `overrides`
// ("Key=value") replacing or adding keys.
std::string ini(const std::vector<std::string> &overrides = {});
// The progress format of ini(): "#P %C %B %M %l %u %c" (class, base,
// exponent, bit levels, classes done).
struct progress_entry {
  int cls, base;
  unsigned exp;
  int bit_min, bit_max, done;
};
std::vector<progress_entry> parse_progress(const std::string &console);

// --------------------------------------------------------------- helpers
// Checkpoint files and temporary files left in the directory.
std::vector<std::string> leftover_files(const scratch_dir &dir);
bool contains(const std::string &text, const std::string &part);
int count_of(const std::string &text, const std::string &part);
std::vector<std::string> split_lines(const std::string &text);  // on '\n', line ends kept

// Checks one finished assignment of a run against the exact computation:
// every prime factor in range is a factor line of the results file, every
// factor line of the number divides it and has the form 2kp + 1, and the
// stage result lines agree with the factor lines.  Failures are reported
// through GoogleTest; the result is the number of prime factors in range.  `stages` lists the (bit_min, bit_max) the stages of
// the assignment must have; empty means one stage over the whole range.
int check_assignment(const assignment &a, const std::string &results, const std::string &console,
                      const std::string &kernel, const std::vector<std::pair<int, int>> &stages = {});

}  // namespace e2e

#endif  // TORQIX_TESTS_E2E_SUPPORT_H
