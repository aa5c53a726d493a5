/* Reference for the lookup benchmark: the same find the service runs, issued
 * straight through libmongoc from a fixed number of threads for a fixed time.
 *
 * usage: direct_find URI THREADS SECONDS CHAR_CODE DATE
 * prints: lookups=<n> errors=<n> seconds=<s>
 */
#include <mongoc/mongoc.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static mongoc_client_pool_t *pool;
static const char *char_code;
static const char *database;
static int64_t date;
static double deadline;
static atomic_long lookups, failures;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void *worker(void *arg) {
  (void)arg;
  bson_t filter, and_array, code_doc, date_doc;
  bson_init(&filter);
  bson_append_array_begin(&filter, "$and", -1, &and_array);
  bson_append_document_begin(&and_array, "0", -1, &code_doc);
  bson_append_utf8(&code_doc, "char_code", -1, char_code, -1);
  bson_append_document_end(&and_array, &code_doc);
  bson_append_document_begin(&and_array, "1", -1, &date_doc);
  bson_append_int64(&date_doc, "date", -1, date);
  bson_append_document_end(&and_array, &date_doc);
  bson_append_array_end(&filter, &and_array);
  bson_t *opts = BCON_NEW("skip", BCON_INT32(0));

  while (now() < deadline) {
    mongoc_client_t *client = mongoc_client_pool_pop(pool);
    mongoc_collection_t *coll = mongoc_client_get_collection(client, database, "valute");
    mongoc_cursor_t *cursor = mongoc_collection_find_with_opts(coll, &filter, opts, NULL);
    const bson_t *doc;
    while (mongoc_cursor_next(cursor, &doc)) {
    }
    bson_error_t error;
    if (mongoc_cursor_error(cursor, &error)) {
      atomic_fetch_add(&failures, 1);
    } else {
      atomic_fetch_add(&lookups, 1);
    }
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
    mongoc_client_pool_push(pool, client);
  }
  bson_destroy(opts);
  bson_destroy(&filter);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s URI THREADS SECONDS CHAR_CODE DATE\n", argv[0]);
    return 2;
  }
  int threads = atoi(argv[2]);
  double seconds = atof(argv[3]);
  char_code = argv[4];
  date = atoll(argv[5]);
  mongoc_init();
  bson_error_t error;
  mongoc_uri_t *uri = mongoc_uri_new_with_error(argv[1], &error);
  if (uri == NULL) {
    fprintf(stderr, "bad uri: %s\n", error.message);
    return 2;
  }
  /* Like the service: the connection string's database, else "test". */
  database = mongoc_uri_get_database(uri) ? mongoc_uri_get_database(uri) : "test";
  pool = mongoc_client_pool_new(uri);
  pthread_t *ids = calloc((size_t)threads, sizeof *ids);
  double start = now();
  deadline = start + seconds;
  for (int i = 0; i < threads; i++) pthread_create(&ids[i], NULL, worker, NULL);
  for (int i = 0; i < threads; i++) pthread_join(ids[i], NULL);
  printf("lookups=%ld errors=%ld seconds=%.3f\n", atomic_load(&lookups), atomic_load(&failures),
         now() - start);
  free(ids);
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(uri);
  mongoc_cleanup();
  return 0;
}
