// The memory of removed entries, given back to the system.
#include "memory_return.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

void MemoryReturn::after_trim(bool removed)
{
    pending = pending || removed;
    if (!last_return.isValid() || last_return.elapsed() >= interval_ms)
        give_back();
}

void MemoryReturn::give_back()
{
    if (!pending)
        return;
    pending = false;
    last_return.start();
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}
