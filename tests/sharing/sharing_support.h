// The queue that the sharing tests run: two small assignments of one stage
// each with one known prime factor, and their settings.
#ifndef TORQIX_TESTS_SHARING_SUPPORT_H
#define TORQIX_TESTS_SHARING_SUPPORT_H

#include <string>
#include <vector>

#include "e2e_support.h"
#include "run_torqix.h"

namespace sharing {

// R[23]3300019 has f = 2*6*p + 1 (class 6) between 2^25 and 2^26,
// R[10]2866499 has f = 2p + 1 between 2^22 and 2^23.
const e2e::assignment kFirst = {23, 3300019, 25, 27, "Factor=base=23,3300019,25,27\n"};
const e2e::assignment kSecond = {10, 2866499, 20, 24, "Factor=2866499,20,24\n"};
const std::string kQueue = std::string(kFirst.line) + kSecond.line;

// StopAfterFactor=1 and Checkpoints=1, with `more` ("Key=value") on top.
inline std::string settings(const std::vector<std::string> &more = {})
{
  std::vector<std::string> s = {"StopAfterFactor=1", "Checkpoints=1"};
  s.insert(s.end(), more.begin(), more.end());
  return ini_text(s);
}

}  // namespace sharing

#endif  // TORQIX_TESTS_SHARING_SUPPORT_H
