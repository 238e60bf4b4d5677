// The thread sanitizer's settings for the engine's tests, built into them only in its build, so
// that they hold however the tests are started (ctest or the binary by hand). Its deadlock
// detector keeps at most 64 locks a thread and stops the process past them, and a cache's flush
// holds the mutex of every write shard at once (64 or more): the cache tests stopped at their
// first flush. Data races are still reported.
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }
