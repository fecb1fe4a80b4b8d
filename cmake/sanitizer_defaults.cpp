// Linked into every executable of a sanitized build (OZV_SANITIZE): the sanitizers' settings for
// this tree, which hold also in the processes tests start with an environment of their own. The
// environment's ASAN_OPTIONS and UBSAN_OPTIONS still change them.
//
// Leaks are not reported: this build looks for memory errors and undefined behaviour, and the
// processes here end without freeing all they built (a bake's contexts among it).
// Undefined behaviour ends the process at the first report, so that a test cannot pass over it.

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
