// libgit2's regular-expression backend (the system PCRE2 POSIX layer) loses its match data on
// every config-pattern lookup (a remote's lookup is one); the leak is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpcre2-8.so\n"; }
