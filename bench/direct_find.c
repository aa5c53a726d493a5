/* Reference for the lookup benchmark: the same find the service runs, issued
 * straight through libmongoc from a fixed number of threads for a fixed time.
 *
 * usage: direct_find URI THREADS SECONDS CHAR_CODE DATE [RATE]
 * prints: lookups=<n> errors=<n> seconds=<s> p50_ms=<t> p75_ms=<t> p90_ms=<t> p99_ms=<t>
 *         p999_ms=<t>
 * (the percentiles of the lookups' own durations, pool checkout to push back).
 * With RATE, the threads together start RATE lookups a second, each thread at
 * fixed times (a thread that is late starts its next lookup at once), and a
 * lookup's duration counts from the time it was due: the open-loop load of
 * the constant-rate scenario.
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
static double interval; /* seconds between one thread's lookups; 0 for back to back */
static atomic_long lookups, failures;

/* Durations of one thread's lookups, in seconds. */
typedef struct {
  double *seconds;
  size_t count, capacity;
  double first_due; /* with a rate: when this thread's first lookup is due */
} samples_t;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void record(samples_t *samples, double seconds) {
  if (samples->count == samples->capacity) {
    samples->capacity = samples->capacity ? samples->capacity * 2 : 4096;
    samples->seconds = realloc(samples->seconds, samples->capacity * sizeof(double));
    if (samples->seconds == NULL) abort();
  }
  samples->seconds[samples->count++] = seconds;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static void *worker(void *arg) {
  samples_t *samples = arg;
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

  for (double due = samples->first_due;; due += interval) {
    double began = now();
    if (interval > 0) {
      if (due >= deadline) break;
      if (began < due) {
        struct timespec at = {(time_t)due, (long)((due - (double)(time_t)due) * 1e9)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL);
      }
      began = due;
    } else if (began >= deadline) {
      break;
    }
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
    record(samples, now() - began);
  }
  bson_destroy(opts);
  bson_destroy(&filter);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 6 && argc != 7) {
    fprintf(stderr, "usage: %s URI THREADS SECONDS CHAR_CODE DATE [RATE]\n", argv[0]);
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
  samples_t *samples = calloc((size_t)threads, sizeof *samples);
  double start = now();
  deadline = start + seconds;
  if (argc == 7) interval = threads / atof(argv[6]);
  for (int i = 0; i < threads; i++) {
    samples[i].first_due = start + interval * i / threads;
    pthread_create(&ids[i], NULL, worker, &samples[i]);
  }
  for (int i = 0; i < threads; i++) pthread_join(ids[i], NULL);
  double elapsed = now() - start;
  samples_t all = {0};
  for (int i = 0; i < threads; i++) {
    for (size_t j = 0; j < samples[i].count; j++) record(&all, samples[i].seconds[j]);
    free(samples[i].seconds);
  }
  static const double fractions[] = {0.50, 0.75, 0.90, 0.99, 0.999};
  double pct[5] = {0};
  if (all.count > 0) {
    qsort(all.seconds, all.count, sizeof(double), by_value);
    for (int i = 0; i < 5; i++)
      pct[i] = all.seconds[(size_t)((double)(all.count - 1) * fractions[i])];
  }
  printf(
      "lookups=%ld errors=%ld seconds=%.3f p50_ms=%.3f p75_ms=%.3f p90_ms=%.3f p99_ms=%.3f "
      "p999_ms=%.3f\n",
      atomic_load(&lookups), atomic_load(&failures), elapsed, pct[0] * 1000, pct[1] * 1000,
      pct[2] * 1000, pct[3] * 1000, pct[4] * 1000);
  free(all.seconds);
  free(samples);
  free(ids);
  mongoc_client_pool_destroy(pool);
  mongoc_uri_destroy(uri);
  mongoc_cleanup();
  return 0;
}
