// thruvex-report: the entry point alone.
#include "report.h"

int main(int argc, char** argv) { return thruvex::report::Main(argc, argv); }
