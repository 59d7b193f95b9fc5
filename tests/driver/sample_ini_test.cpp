// The sample settings file torqix.ini at the root of the repository: it
// names every key once, in the reader's order, at its default value, and a
// run with it reports the settings of a run without a settings file, minus
// the warnings about the missing keys.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_torqix.h"

#ifndef TORQIX_SAMPLE_INI
#error "TORQIX_SAMPLE_INI must name the sample torqix.ini"
#endif

namespace {

// Device 1 does not exist: the run ends right after the "CUDA version
// info", before any device work, with the whole settings report printed.
const char kEnd[] = "cudaSetDevice(1) failed\n  cudaGetLastError() returned 101: invalid device ordinal\n";

std::string sample_text()
{
  std::ifstream in(TORQIX_SAMPLE_INI, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text without the lines that start with "WARNING".
std::string without_warnings(const std::string &text, int *count)
{
  std::string out;
  *count = 0;
  for (const std::string &line : lines_of(text)) {
    if (line.compare(0, 7, "WARNING") == 0) {
      (*count)++;
      continue;
    }
    out += line + "\n";
  }
  return out;
}

std::string key_of(const std::string &line) { return line.substr(0, line.find('=')); }

// Every line is a comment, a blank line or "Key=value" for one of the keys
// of the reader (those of the complete test file ini_text(), in its order);
// every key stands there once, without blanks after its value.  No line
// reaches the 99 characters at which the reader cuts a line into pieces.
TEST(SampleSettings, EveryKeyOnceAndOnlyComments)
{
  const std::string text = sample_text();
  ASSERT_FALSE(text.empty()) << "cannot read " << TORQIX_SAMPLE_INI;
  std::vector<std::string> keys, expected;
  for (const std::string &line : lines_of(ini_text())) expected.push_back(key_of(line));
  int n = 0;
  for (const std::string &line : lines_of(text)) {
    n++;
    SCOPED_TRACE("line " + std::to_string(n) + ": " + line);
    EXPECT_LT(line.size(), 99u);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    if (line.empty() || line[0] == '#') continue;
    ASSERT_NE(line.find('='), std::string::npos);
    keys.push_back(key_of(line));
    EXPECT_NE(line.back(), ' ');  // the reader would keep it in a text value
  }
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(text.back(), '\n');
}

// A run with the sample prints no warning, and its output is that of a run
// without a settings file less the 21 warnings of the missing keys: every
// value of the sample is the default.  Verbosity 1 shows the GPU sieve line,
// verbosity 2 the progress texts.
TEST(SampleSettings, ReadsAsTheDefaultsWithoutWarnings)
{
  for (const char *v : {"1", "2"}) {
    SCOPED_TRACE(std::string("-v ") + v);
    scratch_dir with_sample, without_file;
    with_sample.write("torqix.ini", sample_text());
    run_result a = run_torqix(with_sample, {"-d", "1", "-v", v});
    run_result b = run_torqix(without_file, {"-d", "1", "-v", v});
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(b.status, 1);
    ASSERT_NE(a.out.find("\nRuntime options\n"), std::string::npos) << a.out;
    EXPECT_EQ(a.out.find("WARNING"), std::string::npos) << a.out;
    ASSERT_GE(a.out.size(), sizeof(kEnd) - 1);
    EXPECT_EQ(a.out.substr(a.out.size() - (sizeof(kEnd) - 1)), kEnd) << a.out;
    int warnings = 0;
    EXPECT_EQ(a.out, without_warnings(b.out, &warnings));
    EXPECT_EQ(warnings, 21) << b.out;
    EXPECT_EQ(a.err, "");
  }
}

}  // namespace
