/* cmake/tsan-repro/mongoc_pool_inserts.c: libmongoc alone under ThreadSanitizer, showing the
 * report that cmake/tsan.supp lets through as bson_destroy's (no code of this project).
 *
 *   gcc -fsanitize=thread -g cmake/tsan-repro/mongoc_pool_inserts.c -o /tmp/mongoc_pool_inserts \
 *       $(pkg-config --cflags --libs libmongoc-1.0) -lpthread
 *   /tmp/mongoc_pool_inserts mongodb://127.0.0.1:57017/ scratch   # inserts into scratch.c: drop scratch after
 *
 * Threads of one client pool insert while the pool learns its server. ThreadSanitizer reports
 * bson_destroy's free on one of them racing with strcmp, strlen (bson_append_int32, ...) and
 * memcpy in libbson on another that holds the topology's modification mutex, as in
 * `make tsan-test` on tests/mongo, although these threads free no document of their own (each
 * is built in inline storage): the thread copying the topology description under that mutex
 * reads the old description's documents, and the thread that drops the last reference to the
 * old description frees them. The reference count that orders the two is libmongoc's atomic
 * counter (mongoc_shared_ptr), compiled without instrumentation, so the sanitizer sees no order.
 * The process exits with 66 when a report was made (4 to 5 a run here).
 */
#include <mongoc/mongoc.h>
#include <pthread.h>
#include <stdio.h>

enum { threads = 8, inserts = 20, pools = 20 };

static mongoc_client_pool_t* pool;
static const char* database;

static void* insert(void* unused) {
  (void)unused;
  for (int i = 0; i < inserts; ++i) {
    mongoc_client_t* client = mongoc_client_pool_pop(pool);
    mongoc_collection_t* collection = mongoc_client_get_collection(client, database, "c");
    bson_t doc[1];
    bson_init(doc); /* inline storage: destroying it frees nothing */
    BSON_APPEND_INT32(doc, "n", i);
    bson_error_t error;
    if (!mongoc_collection_insert_one(collection, doc, NULL, NULL, &error)) fprintf(stderr, "insert: %s\n", error.message);
    bson_destroy(doc);
    mongoc_collection_destroy(collection);
    mongoc_client_pool_push(pool, client);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s MONGODB_URI DATABASE\n", argv[0]);
    return 2;
  }
  database = argv[2];
  mongoc_init();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(argv[1], &error);
  if (!uri) {
    fprintf(stderr, "%s\n", error.message);
    return 2;
  }
  /* The race needs a description being replaced while threads work: a new pool each round. */
  for (int p = 0; p < pools; ++p) {
    pool = mongoc_client_pool_new(uri);
    pthread_t t[threads];
    for (int i = 0; i < threads; ++i) pthread_create(&t[i], NULL, insert, NULL);
    for (int i = 0; i < threads; ++i) pthread_join(t[i], NULL);
    mongoc_client_pool_destroy(pool);
  }
  mongoc_uri_destroy(uri);
  mongoc_cleanup();
  return 0;
}
