/* mongo/driver_env.c: settings the bundled drivers read while they load.

   The MongoDB driver initialises itself when it is loaded and then creates a shared-memory
   segment for its counters in /dev/shm, one per process, left behind by every process that
   does not exit cleanly, and it prints "Falling back to malloc for counters." on stderr when a
   stale one has the same process id. Nothing here reads those counters: this library is
   loaded just before the driver (the extension names it after the driver, and the loader runs
   the later-named library's constructor first) and turns them off, unless the user set the
   variable. */
#include <stdlib.h>

__attribute__((constructor)) static void set_driver_environment(void) { setenv("MONGOC_DISABLE_SHM", "1", 0); }
