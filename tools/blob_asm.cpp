// Build step of the embedding test: writes the source that embeds a file.
//
//   blob_asm <data file> <symbol name> <out.cpp>
#include <fstream>
#include <iostream>

#include "tools/blob_asm.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: blob_asm <data file> <symbol name> <out.cpp>\n";
    return 2;
  }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << zd_tools::blob_asm_source(argv[1], argv[2]);
  return out ? 0 : 1;
}
