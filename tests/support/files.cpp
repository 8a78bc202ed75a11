// Test support: reading a file whole, and asking whether a program is installed.
#include "files.h"

#include <fstream>
#include <sstream>

#include "process.h"

namespace tvtest {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool HaveProgram(const std::string& name) {
  return RunCommand({"/bin/sh", "-c", "command -v " + name + " >/dev/null"}).status == 0;
}

}  // namespace tvtest
