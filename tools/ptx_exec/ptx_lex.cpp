// Tokens of a PTX text.  Identifiers take the dots of opcodes and special
// registers (add.cc.u32, %tid.x) so that an instruction's name is one token;
// numbers take letters and dots (0f4F800000, 0x1F, 9.0).  Comments vanish,
// except "// begin inline asm": nvcc does not carry the condition code from
// one asm statement to the next, so that point is kept for the executor.
#include <cctype>
#include <string>
#include <vector>

#include "ptx_internal.h"

namespace ptx {
namespace detail {

void fail_at(const std::string &file, uint32_t line, const std::string &message) {
  throw Error(file + ":" + std::to_string(line) + ": " + message);
}

static bool ident_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '%' || c == '.';
}

static bool ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.';
}

static std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::vector<Token> lex(const std::string &text, const std::string &file) {
  std::vector<Token> out;
  uint32_t line = 1;
  size_t i = 0, n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      size_t e = text.find('\n', i);
      if (e == std::string::npos) e = n;
      if (trim(text.substr(i + 2, e - i - 2)) == "begin inline asm") out.push_back({Tok::AsmBegin, "", line});
      i = e;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      size_t e = text.find("*/", i + 2);
      if (e == std::string::npos) fail_at(file, line, "unterminated /* comment");
      for (size_t k = i; k < e; ++k) line += text[k] == '\n';
      i = e + 2;
    } else if (c == '"') {
      size_t e = text.find('"', i + 1);
      if (e == std::string::npos || text.find('\n', i) < e) fail_at(file, line, "unterminated string");
      out.push_back({Tok::String, text.substr(i + 1, e - i - 1), line});
      i = e + 1;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t e = i;
      while (e < n && (std::isalnum(static_cast<unsigned char>(text[e])) || text[e] == '.')) ++e;
      out.push_back({Tok::Number, text.substr(i, e - i), line});
      i = e;
    } else if (ident_start(c)) {
      size_t e = i + 1;
      while (e < n && ident_char(text[e])) ++e;
      out.push_back({Tok::Ident, text.substr(i, e - i), line});
      i = e;
    } else if (std::string("{}()[];:,+-@!|<>=").find(c) != std::string::npos) {
      out.push_back({Tok::Punct, std::string(1, c), line});
      ++i;
    } else {
      fail_at(file, line, std::string("unexpected character '") + c + "'");
    }
  }
  out.push_back({Tok::End, "", line});
  return out;
}

}  // namespace detail
}  // namespace ptx
