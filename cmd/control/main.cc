// The control server: see internal/control/startup.h.
#include "control/startup.h"

int main(int argc, char** argv) {
  bc::control::TuneAllocator();
  return bc::control::Run(argc, argv);
}
