// Test data buffer: the one block source and sink of every benchmark routine.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "thruvex.h"

namespace thruvex {

unsigned char* InitBuffer(size_t size) {
  auto* data = static_cast<unsigned char*>(std::malloc(size));
  if (data == nullptr) return nullptr;
  GenerateRandomData(data, size);
  return data;
}

void GenerateRandomData(unsigned char* data, size_t length) {
  if (data == nullptr) return;
  // Byte 0 is the end flag of a TCP block: a fresh buffer marks "more to come".
  data[0] = 0;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  for (size_t i = 1; i < length; ++i) data[i] = static_cast<unsigned char>(std::rand() & 0xFF);
}

Buffer NewBuffer() {
  Buffer buffer(InitBuffer(BUFFER_SIZE));
  if (!buffer) std::perror(printed::kMallocCall);
  return buffer;
}

}  // namespace thruvex
