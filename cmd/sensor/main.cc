// The sensor agent: see internal/sensor/startup.h.
#include "sensor/startup.h"

int main(int argc, char** argv) { return bc::sensorapp::Run(argc, argv); }
