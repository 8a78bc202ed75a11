// Test support shared by the test files: reading a file whole and asking
// whether a program is installed.
#pragma once

#include <string>

namespace tvtest {

// The whole of a file, bytes as they are; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Whether `name` is a program on PATH.
bool HaveProgram(const std::string& name);

}  // namespace tvtest
