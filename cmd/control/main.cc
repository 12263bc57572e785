// The control server: see internal/control/startup.h.
#include <malloc.h>

#include "control/startup.h"

int main(int argc, char** argv) {
  // Answers of lists build results and bodies of hundreds of kilobytes on
  // each worker thread. By default the allocator hands the top of a thread's
  // heap back to the system whenever such a request frees it and takes blocks
  // of that size from the system anew, so every request paid page faults for
  // memory it had a moment before (a fifth of the server's time on the
  // 10,000-device tree). Up to 8 MiB stay with each heap; blocks from 4 MiB
  // up still come from and go back to the system directly.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_TOP_PAD, 1 << 20);
  return bc::control::Run(argc, argv);
}
