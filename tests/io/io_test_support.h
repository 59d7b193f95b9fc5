// Shared helpers of the io tests, beside those of every file test
// (tests/support/file_test.h): the fixture, the add-file notice and a
// blank state record.
#ifndef TORQIX_TESTS_IO_SUPPORT_H
#define TORQIX_TESTS_IO_SUPPORT_H

#include <memory>

#include "include/torqix.h"
#include "tests/support/file_test.h"

namespace iotest {

// Each test runs in a directory of its own, with standard output captured.
using IoTest = tqtest::FileTest;

// The notice of the add-file merge after each of its warnings.
const char ADD_FILE_NOTICE[] = "         Disabled worktodo.add feature until restart of torqix!\n";

// A state record with every field zero.
inline std::unique_ptr<mystuff_t> new_mystuff()
{
  return std::unique_ptr<mystuff_t>(new mystuff_t());
}

}  // namespace iotest

#endif  // TORQIX_TESTS_IO_SUPPORT_H
