// What the executor refuses: each fault is a ptx::Error whose message
// starts with the file and the line of the PTX that caused it (the line
// marked "// HERE" in each case), and says what went wrong.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "ptx_test_kernel.h"

namespace {

struct Fault {
  const char *name;
  const char *module_decls;
  const char *body;  // of the per-thread kernel, run by 4 threads with 4 words each
  const char *says;
};

const Fault kRunFaults[] = {
    {"unwritten register", "", "\tadd.u32 %r2, %r1, 1; // HERE\n", "read of register %r1, which no instruction has written"},
    {"unwritten predicate guard", "", "\t@%p3 mov.u32 %r2, 1; // HERE\n", "read of register %p3"},
    {"carry read before any write", "", "\taddc.u32 %r2, 1, 1; // HERE\n", "carry flag"},
    {"carry of an earlier asm statement", "",
     "\t// begin inline asm\n\tadd.cc.u32 %r2, 1, 1;\n\t// end inline asm\n\t// begin inline asm\n"
     "\taddc.u32 %r3, 0, 0; // HERE\n\t// end inline asm\n",
     "carry flag"},
    {"global load past the buffer", "", "\tld.global.u32 %r2, [%rd1+16]; // HERE\n",
     "access of 4 bytes at 0x"},
    {"global store before the buffer", "", "\tst.global.u32 [%rd30+-4], %r60; // HERE\n", "not inside one buffer"},
    {"misaligned global load", "", "\tld.global.u32 %r2, [%rd1+2]; // HERE\n", "misaligned"},
    {"misaligned vector load", "", "\tld.global.v2.u32 {%r2, %r3}, [%rd1+4]; // HERE\n", "misaligned"},
    {"shared variable overrun", ".shared .align 4 .b8 s[16];\n", "\tst.shared.u32 [s+16], %r60; // HERE\n",
     ".shared access of 4 bytes at 0x10 is outside"},
    {"shared address register far out", ".shared .align 4 .b8 s[16];\n",
     "\tmov.u32 %r2, s;\n\tadd.u32 %r2, %r2, 1048576;\n\tld.shared.u32 %r3, [%r2]; // HERE\n", "outside the space"},
    {"const overrun", ".const .align 4 .b8 c[8] = {1};\n", "\tld.const.u32 %r2, [c+8]; // HERE\n", ".const access"},
    {"division by zero", "", "\tdiv.u32 %r2, %r60, 0; // HERE\n", "division by zero"},
    {"barriers with different numbers", "",
     "\tsetp.eq.u32 %p1, %r60, 0;\n\t@%p1 bra $L1;\n\tbar.sync 0;\n\tbra.uni $L2;\n$L1:\n\tbarrier.sync 1; // HERE\n$L2:\n",
     "deadlock"},
    {"aligned barrier at two instructions", "",
     "\tsetp.eq.u32 %p1, %r60, 0;\n\t@%p1 bra $L1;\n\tbar.sync 0;\n\tbra.uni $L2;\n$L1:\n\tbar.sync 0; // HERE\n$L2:\n",
     "different instructions"},
    {"warp barrier with an exited lane", "",
     "\tsetp.eq.u32 %p1, %r60, 1;\n\t@%p1 ret;\n\tbar.warp.sync -1; // HERE\n", "lane 1, which can never arrive"},
    {"warp barrier while the others wait at the block's", "",
     "\tsetp.eq.u32 %p1, %r60, 0;\n\t@%p1 bra $L1;\n\tbar.sync 0;\n\tbra.uni $L2;\n$L1:\n\tbar.warp.sync -1; // HERE\n$L2:\n",
     "deadlock"},
    {"warp barrier leaving out the lane", "", "\tbar.warp.sync 0x0000fffe; // HERE\n", "leaves out the executing lane 0"},
};

// the test's name: the case's, letters and digits kept
std::string case_name(const testing::TestParamInfo<Fault> &i) {
  std::string n;
  for (const char *c = i.param.name; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return n;
}

class RunFault : public testing::TestWithParam<Fault> {};

TEST_P(RunFault, IsAnErrorAtItsLine) {
  const Fault &f = GetParam();
  const std::string text = per_thread_kernel(f.body, 4, 4, f.module_decls);
  const std::vector<uint32_t> in(16, 0);
  const std::string msg = error_of([&] { run_per_thread(f.body, in, 4, 4, f.module_decls); });
  ASSERT_FALSE(msg.empty()) << "no error";
  EXPECT_EQ(msg.rfind(at_line(text, "// HERE"), 0), 0u) << msg;
  EXPECT_NE(msg.find(f.says), std::string::npos) << msg;
  EXPECT_NE(msg.find("block (0,0,0), thread ("), std::string::npos) << msg;
}

INSTANTIATE_TEST_SUITE_P(Executor, RunFault, testing::ValuesIn(kRunFaults),
                         case_name);

// faults in the text itself, found when the module is parsed
const Fault kParseFaults[] = {
    {"unknown opcode", "", "\tfrobnicate.u32 %r1, %r2; // HERE\n", "unknown instruction"},
    {"unknown modifier", "", "\tld.global.nx.u32 %r1, [%rd1]; // HERE\n", "unsupported modifier .nx"},
    {"generic addressing", "", "\tld.u32 %r1, [%rd1]; // HERE\n", "generic addressing"},
    {"local memory", "", "\tld.local.u32 %r1, [%rd1]; // HERE\n", ".local"},
    {"float add without rounding", "", "\tadd.f32 %f1, %f2, %f3; // HERE\n", "without .rn"},
    {"flushing of denormals", "", "\tmul.rn.ftz.f32 %f1, %f2, %f3; // HERE\n", ".ftz"},
    {"register of the wrong width", "", "\tadd.u32 %r1, %rd2, 1; // HERE\n", "%rd2 has 64 bits"},
    {"predicate where a value is", "", "\tadd.u32 %r1, %p2, 1; // HERE\n", "is a predicate"},
    {"unknown register", "", "\tmov.u32 %r1, %q7; // HERE\n", "unknown register %q7"},
    {"unknown label", "", "\tbra $L_nowhere; // HERE\n", "unknown label $L_nowhere"},
    {"too few operands", "", "\tadd.u32 %r1, %r2; // HERE\n", "3 operands expected, 2 given"},
    {"write to a special register", "", "\tmov.u32 %tid.x, 1; // HERE\n", "read-only"},
    {"global variable", ".global .u32 g; // HERE\n", "", ".global variables are not supported"},
    {"device function", ".func f() // HERE\n{\n\tret;\n}\n", "", ".func"},
    {"local declaration", "", "\t.local .u32 x; // HERE\n", ".local memory"},
    {"store to const", ".const .u32 c;\n", "\tst.const.u32 [c], %r60; // HERE\n", "read-only space"},
    {"barrier with a thread count", "", "\tbar.sync 0, 64; // HERE\n", "thread count"},
    {"malformed number", "", "\tmov.u32 %r1, 0x12G; // HERE\n", "malformed number"},
    {"conversion to s8", "", "\tcvt.s8.s32 %rs1, %r60; // HERE\n", ".s8 is not supported"},
    {"sink as a source", "", "\tadd.u32 %r1, _, 1; // HERE\n", "_ is not a source"},
    {"vector move of three", "", "\tmov.b64 %rd2, {%r1, %r2, %r3}; // HERE\n", "two halves"},
    {"unsized non-extern array", ".shared .align 4 .b8 s[]; // HERE\n", "", "without a size"},
};

class ParseFault : public testing::TestWithParam<Fault> {};

TEST_P(ParseFault, IsAnErrorAtItsLine) {
  const Fault &f = GetParam();
  const std::string text = per_thread_kernel(f.body, 1, 1, f.module_decls);
  const std::string msg = error_of([&] { ptx::Module::parse(text, kTestFile); });
  ASSERT_FALSE(msg.empty()) << "no error";
  EXPECT_EQ(msg.rfind(at_line(text, "// HERE"), 0), 0u) << msg;
  EXPECT_NE(msg.find(f.says), std::string::npos) << msg;
}

INSTANTIATE_TEST_SUITE_P(Executor, ParseFault, testing::ValuesIn(kParseFaults),
                         case_name);

// the launch against the kernel's declaration
TEST(LaunchFault, ParametersMustMatchTheDeclaration) {
  const std::string text = per_thread_kernel("", 1, 1);
  auto m = ptx::Module::parse(text, kTestFile);
  std::vector<uint32_t> out(1);
  const ptx::LaunchConfig one{{1, 1, 1}, {1, 1, 1}, 0};

  ptx::Params too_few;
  too_few.add(out.data());
  std::string msg = error_of([&] { m->launch("k", one, too_few, {{out.data(), 4}}); });
  EXPECT_EQ(msg.rfind(at_line(text, ".entry k"), 0), 0u) << msg;
  EXPECT_NE(msg.find("takes 2 parameters, 1 given"), std::string::npos) << msg;

  ptx::Params narrow;
  narrow.add(out.data()).add(uint32_t(0));
  msg = error_of([&] { m->launch("k", one, narrow, {{out.data(), 4}}); });
  EXPECT_EQ(msg.rfind(at_line(text, ".param .u64 k_in"), 0), 0u) << msg;
  EXPECT_NE(msg.find("parameter 1 (k_in) has 8 bytes, 4 given"), std::string::npos) << msg;

  EXPECT_NE(error_of([&] { m->launch("nope", one, narrow, {}); }).find("no .entry nope"), std::string::npos);
}

TEST(LaunchFault, BlockShapeAgainstTheKernelsBounds) {
  const std::string text =
      ".version 9.0\n.target sm_75\n.address_size 64\n"
      ".visible .entry b()\n.maxntid 256, 1, 1\n{\n\tret;\n}\n";
  auto m = ptx::Module::parse(text, kTestFile);
  EXPECT_NE(error_of([&] { m->launch("b", ptx::LaunchConfig{{1, 1, 1}, {512, 1, 1}, 0}, {}, {}); }).find("exceeds .maxntid"),
            std::string::npos);
  EXPECT_NE(error_of([&] { m->launch("b", ptx::LaunchConfig{{1, 1, 1}, {0, 1, 1}, 0}, {}, {}); }).find("no threads"),
            std::string::npos);
  EXPECT_NE(error_of([&] { m->launch("b", ptx::LaunchConfig{{1, 1, 1}, {256, 1, 1}, 100000}, {}, {}); })
                .find("bytes of shared memory"),
            std::string::npos);
  EXPECT_EQ(error_of([&] { m->launch("b", ptx::LaunchConfig{{2, 1, 1}, {256, 1, 1}, 0}, {}, {}); }), "");
}

TEST(LoadFault, MissingFileNamesThePath) {
  EXPECT_NE(error_of([] { ptx::Module::load("/nonexistent/x.ptx"); }).find("/nonexistent/x.ptx: cannot be read"),
            std::string::npos);
}

}  // namespace
