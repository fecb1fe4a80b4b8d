// A library the test's written functions name but the test never finds at run time.
extern "C" long ozv_dynlib_absent_answer(long a, double b) { return a + static_cast<long>(b); }
