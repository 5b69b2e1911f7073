/* mongo/driver_env.c: settings the bundled drivers read while they load.

   This library is loaded just before the MongoDB driver (the extension names it after the
   driver, and the loader runs the later-named library's constructor first), and the driver
   initialises itself, OpenSSL included, when it is loaded. Its constructor:

   - turns the driver's shared-memory counters off, unless the user set the variable: the driver
     creates a segment for them in /dev/shm, one per process, left behind by every process that
     does not exit cleanly, and prints "Falling back to malloc for counters." on stderr when a
     stale one has the same process id. Nothing here reads those counters.
   - initialises OpenSSL without its exit cleanup (OPENSSL_INIT_NO_ATEXIT) where nothing in the
     process has initialised it yet. OpenSSL registers that cleanup, an atexit handler that
     frees its locks and tables, at its first initialisation and decides once per process, so
     the driver's, libpq's and libcurl's later initialisations register none either, and no
     exit frees what an io thread is using (core/README.md, "Interpreter exit"). Where it was
     initialised before (Python's hashlib and ssl modules do so at import), its cleanup was
     registered before the io threads' exit handler, which runs first and parks them. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>

#define OPENSSL_INIT_NO_ATEXIT_FLAG UINT64_C(0x00080000) /* OPENSSL_INIT_NO_ATEXIT in OpenSSL 3 */

__attribute__((constructor)) static void set_driver_environment(void) {
  setenv("MONGOC_DISABLE_SHM", "1", 0);
  typedef int (*openssl_init)(uint64_t, const void*);
  openssl_init init = (openssl_init)dlsym(RTLD_DEFAULT, "OPENSSL_init_crypto");
  if (init) init(OPENSSL_INIT_NO_ATEXIT_FLAG, NULL);
}
