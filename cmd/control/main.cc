// The control server: see internal/control/startup.h.
#include "control/startup.h"

int main(int argc, char** argv) { return bc::control::Run(argc, argv); }
