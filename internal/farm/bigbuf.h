// Room for the large texts of a fan-out read (the servers' answers, the
// merged reply), asked of the system in huge pages where it grants them.
//
// A merged reply runs to tens of megabytes and is written once into fresh
// memory; in 4 KiB pages that costs a page fault per page, which on a
// virtual machine dwarfs the copying itself. Such buffers are mapped on
// their own (see the allocation threshold set at start-up) and go back to
// the system whole when freed.
//
// Thread-safety: plain functions over their arguments.
#pragma once

#include <cstddef>
#include <string>

namespace bc::farm {

// Reserves room for `n` bytes in `s` and, when that is large, asks that
// the room be backed by huge pages.
void ReserveLarge(std::string& s, size_t n);

}  // namespace bc::farm
