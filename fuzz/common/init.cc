// libFuzzer's start-up hook, shared by every target: the tree's log goes
// nowhere (what a parser logs about a bad input is not a fault, and writing
// it slows the run down). Targets set up anything else on their first input.
#include "common/fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bc::fuzz::QuietLog();
  return 0;
}
