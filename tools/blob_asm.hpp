#pragma once

// The generated source that pulls a file into the program's read-only data
// with the assembler's .incbin, between two symbols of C linkage. It
// assembles for ELF and for PE/COFF (MinGW-w64): COFF has no section stack
// (.previous), and its read-only data section is .rdata.

#include <string>

namespace zd_tools {

// The path as an assembler string inside a C++ string literal.
inline std::string incbin_path(const std::string& path) {
  std::string out = "\\\"";
  for (char c : path) {
    if (c == '"' || c == '\\') {
      out += "\\\\\\";
    }
    out += c;
  }
  return out + "\\\"";
}

inline std::string blob_asm_source(const std::string& data_path, const std::string& name) {
  const std::string start = name + "_start";
  const std::string end = name + "_end";
  auto body = [&](const std::string& section, const std::string& back) {
    return "asm(\".section " + section + "\\n\"\n" +
           "    \".balign 16\\n\"\n"
           "    \".globl " +
           start + "\\n\"\n" + "    \".globl " + end + "\\n\"\n" + "    \"" + start + ":\\n\"\n" +
           "    \".incbin " + incbin_path(data_path) + "\\n\"\n" + "    \"" + end + ":\\n\"\n" +
           "    \"" + back + "\\n\");\n";
  };
  // The file holds nothing else, so on COFF the section before the asm is
  // the default .text, to which it returns.
  return "// Generated: a file's bytes as read-only data.\n"
         "#if defined(_WIN32)\n" +
         body(".rdata$" + name + ",\\\"dr\\\"", ".text") + "#else\n" +
         body(".rodata." + name + ",\\\"a\\\"", ".previous") + "#endif\n";
}

}  // namespace zd_tools
