#include "ptx_test_kernel.h"

#include <cstring>
#include <stdexcept>

const char *const kTestFile = "test.ptx";

std::string per_thread_kernel(const std::string &body, unsigned in_words, unsigned out_words,
                              const std::string &module_decls) {
  return ".version 9.0\n"
         ".target sm_75\n"
         ".address_size 64\n" +
         module_decls +
         "\n.visible .entry k(\n"
         "\t.param .u64 k_out,\n"
         "\t.param .u64 k_in\n"
         ")\n"
         "{\n"
         "\t.reg .pred %p<16>;\n"
         "\t.reg .b16 %rs<16>;\n"
         "\t.reg .b32 %r<64>;\n"
         "\t.reg .f32 %f<16>;\n"
         "\t.reg .b64 %rd<32>;\n"
         "\t.reg .f64 %fd<8>;\n"
         "\tld.param.u64 %rd30, [k_out];\n"
         "\tld.param.u64 %rd31, [k_in];\n"
         "\tmov.u32 %r60, %tid.x;\n"
         "\tmov.u32 %r61, %ctaid.x;\n"
         "\tmov.u32 %r62, %ntid.x;\n"
         "\tmad.lo.s32 %r63, %r61, %r62, %r60;\n"
         "\tmul.wide.u32 %rd28, %r63, " +
         std::to_string(in_words * 4) +
         ";\n"
         "\tadd.s64 %rd1, %rd31, %rd28;\n"
         "\tmul.wide.u32 %rd29, %r63, " +
         std::to_string(out_words * 4) +
         ";\n"
         "\tadd.s64 %rd0, %rd30, %rd29;\n" +
         body +
         "\n\tret;\n"
         "}\n";
}

std::vector<uint32_t> run_per_thread(const std::string &body, const std::vector<uint32_t> &in, unsigned in_words,
                                     unsigned out_words, const std::string &module_decls, unsigned block) {
  size_t threads = in.size() / in_words;
  if (threads == 0 || threads * in_words != in.size()) throw std::invalid_argument("input is not whole threads");
  if (threads < block) block = static_cast<unsigned>(threads);
  unsigned grid = static_cast<unsigned>((threads + block - 1) / block);
  // the last block is filled up with copies of the first case
  std::vector<uint32_t> input(in);
  for (size_t t = threads; t < size_t(grid) * block; ++t) input.insert(input.end(), in.begin(), in.begin() + in_words);
  std::vector<uint32_t> out(size_t(grid) * block * out_words, 0);
  auto m = ptx::Module::parse(per_thread_kernel(body, in_words, out_words, module_decls), kTestFile);
  ptx::Params p;
  p.add(out.data()).add(input.data());
  m->launch("k", ptx::LaunchConfig{{grid, 1, 1}, {block, 1, 1}, 0}, p,
            {{out.data(), out.size() * 4}, {input.data(), input.size() * 4}});
  out.resize(threads * out_words);
  return out;
}

unsigned line_with(const std::string &text, const std::string &marker) {
  size_t at = text.find(marker);
  if (at == std::string::npos) throw std::invalid_argument("no marker " + marker);
  unsigned line = 1;
  for (size_t i = 0; i < at; ++i) line += text[i] == '\n';
  return line;
}

std::string at_line(const std::string &text, const std::string &marker) {
  return std::string(kTestFile) + ":" + std::to_string(line_with(text, marker)) + ":";
}

uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

float bits_float(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
