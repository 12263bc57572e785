// The farm: a front over several control servers. See internal/farm/startup.h.
#include "farm/startup.h"

int main(int argc, char** argv) { return bc::farm::Run(argc, argv); }
