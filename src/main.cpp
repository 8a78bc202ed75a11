// Entry point of thruvex; everything else lives in the thruvex_core library.
#include "thruvex.h"

int main(int argc, char** argv) { return thruvex::Main(argc, argv); }
