// The executor's inner data: the tokens of the PTX text, the decoded form of
// a kernel (one fixed-size record per instruction, every operand a slot of
// the thread's register file) and the state of a running thread.
//
// Every operand is a slot: registers, special registers (%tid.x...), and the
// immediates and variable addresses of the instructions, which are slots
// written once when a thread starts.  An instruction then reads its sources
// one way, and an unwritten register is caught by one flag per slot.
#ifndef TORQIX_TOOLS_PTX_INTERNAL_H
#define TORQIX_TOOLS_PTX_INTERNAL_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ptx_exec.h"

namespace ptx {
namespace detail {

constexpr uint32_t kNone = 0xffffffffu;  // no slot / no register
constexpr uint32_t kStop = 0xffffffffu;  // next pc of an instruction that ends the run of a thread

// ---- tokens ---------------------------------------------------------------

enum class Tok : uint8_t { Ident, Number, Punct, String, AsmBegin, End };

struct Token {
  Tok kind;
  std::string text;
  uint32_t line;
};

// The tokens of a PTX text; comments are dropped except the one that opens
// an inline asm statement (AsmBegin), where the carry flag ends.
std::vector<Token> lex(const std::string &text, const std::string &file);

[[noreturn]] void fail_at(const std::string &file, uint32_t line, const std::string &message);

// ---- decoded kernels -------------------------------------------------------

enum class Space : uint8_t { Global, Shared, Const, Param };

struct Exec;
struct Insn;
using Handler = uint32_t (*)(Exec &, const Insn &, uint32_t pc);

struct Insn {
  Handler fn = nullptr;
  uint32_t d[4] = {kNone, kNone, kNone, kNone};  // destinations; the values of a store
  uint32_t s[4] = {kNone, kNone, kNone, kNone};  // sources
  uint32_t guard = kNone;                         // predicate slot of @p / @!p
  uint32_t base = kNone;                          // address register of a memory access
  int64_t off = 0;                                // address offset (variable address included)
  uint64_t amask = ~0ull;                         // 32-bit address registers wrap at 2^32
  uint64_t emask = ~0ull;                         // width of a load's destination register
  uint32_t target = 0;                            // branch target; barrier id; scope list
  uint32_t line = 0;
  uint8_t aux = 0;                                // setp combining operation
  bool guard_neg = false;
  bool neg_c = false;                             // setp's !c
};

enum Special : uint32_t {
  kTidX, kTidY, kTidZ, kNtidX, kNtidY, kNtidZ, kCtaidX, kCtaidY, kCtaidZ,
  kNctaidX, kNctaidY, kNctaidZ, kLaneId, kWarpId, kNWarpId, kSpecialCount
};

struct ParamDecl {
  std::string name;
  size_t size = 0, align = 1, offset = 0;
  uint32_t line = 0;
};

struct Kernel {
  std::string name;
  uint32_t line = 0;
  std::vector<ParamDecl> params;
  size_t param_bytes = 0;
  std::vector<Insn> code;
  // one entry per slot
  std::vector<std::string> slot_names;
  std::vector<uint8_t> slot_bytes;   // register width; 0 for the constant slots
  std::vector<uint64_t> init;        // start value of the constant slots
  std::vector<uint8_t> init_written;
  std::vector<std::vector<uint32_t>> scopes;  // registers of each { } block
  uint32_t shared_static = 0;        // bytes of the static .shared variables
  uint32_t shared_dynamic_at = 0;    // address of the extern .shared array
  Dim3 maxntid{0, 0, 0}, reqntid{0, 0, 0};
};

struct Var {
  std::string name;
  Space space = Space::Shared;
  uint64_t addr = 0;
  size_t size = 0, align = 1;
  bool is_extern = false;
  uint32_t line = 0;
};

// ---- running threads -------------------------------------------------------

enum class Stop : uint8_t { Exit, Barrier, WarpBarrier };

// The state the instruction handlers work on: the current thread's register
// file and carry flag, and the memories of the launch.
struct Exec {
  uint64_t *r = nullptr;
  uint8_t *w = nullptr;
  uint8_t cf = 0, cc_written = 0;
  uint64_t count = 0;
  uint8_t *shared = nullptr;
  uint64_t shared_bytes = 0;
  const uint8_t *cnst = nullptr;
  uint64_t const_bytes = 0;
  const uint8_t *param = nullptr;
  uint64_t param_bytes = 0;
  const Buffer *buffers = nullptr;
  size_t nbuffers = 0;
  size_t last_buffer = 0;
  // why the thread stopped
  Stop stop = Stop::Exit;
  uint32_t stop_arg = 0;
  uint32_t resume = 0;
  // for messages
  const Kernel *kernel = nullptr;
  const std::string *file = nullptr;
  Dim3 block, thread;
};

[[noreturn]] void fail(const Exec &e, const Insn &in, const std::string &message);
[[noreturn]] void fail_unwritten(const Exec &e, const Insn &in, uint32_t slot);
[[noreturn]] void fail_cc(const Exec &e, const Insn &in);

}  // namespace detail

struct Module::Impl {
  std::string file;
  std::vector<detail::Kernel> kernels;
  std::vector<uint8_t> const_data;
  std::vector<detail::Var> vars;  // module-level .const and .shared
};

namespace detail {
std::unique_ptr<Module::Impl> parse_module(const std::string &text, const std::string &file);
}  // namespace detail

}  // namespace ptx

#endif  // TORQIX_TOOLS_PTX_INTERNAL_H
