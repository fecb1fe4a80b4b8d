// libcurl's multi interface and transfer pausing, loaded on first use like the functions in
// curl.cpp: the same library is opened again (the loader hands back the handle it already has)
// and each function goes to the library's own.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

// One pointer per libcurl function, filled by MultiLib. The signatures must match libcurl's own,
// since dlsym checks no types. loaded is true only when all of them were found, so the wrappers
// below test it alone and never a single pointer.
struct MultiApi {
  CURLM* (*init)();
  CURLMcode (*add_handle)(CURLM*, CURL*);
  CURLMcode (*remove_handle)(CURLM*, CURL*);
  CURLMcode (*perform)(CURLM*, int*);
  CURLMcode (*poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*wakeup)(CURLM*);
  CURLMsg* (*info_read)(CURLM*, int*);
  CURLMcode (*cleanup)(CURLM*);
  CURLMcode (*setopt)(CURLM*, CURLMoption, ...);
  const char* (*strerror)(CURLMcode);
  CURLcode (*pause)(CURL*, int);
  CURLSHcode (*share_cleanup)(CURLSH*);
  bool loaded = false;
};

// The lookup goes through lib's handle, so it finds the library's function and not the wrapper of
// the same name below, which would call itself. F is deduced from the field, which gives the cast
// its type.
template <typename F>
bool BindMulti(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

const MultiApi& MultiLib() {
  static MultiApi api{};
  static std::once_flag once;
  // Runs once, with concurrent first callers waiting for it, so later reads of api need no lock. A
  // failed load is kept too: it is not tried again in this process.
  std::call_once(once, [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    // The single & evaluates every operand, where && would stop at the first missing name; one
    // missing name still leaves loaded false and turns off the whole set. The library is not
    // closed here, as the pointers lead into it.
    api.loaded = BindMulti(lib, "curl_multi_init", api.init) &
                 BindMulti(lib, "curl_multi_add_handle", api.add_handle) &
                 BindMulti(lib, "curl_multi_remove_handle", api.remove_handle) &
                 BindMulti(lib, "curl_multi_perform", api.perform) & BindMulti(lib, "curl_multi_poll", api.poll) &
                 BindMulti(lib, "curl_multi_wakeup", api.wakeup) &
                 BindMulti(lib, "curl_multi_info_read", api.info_read) &
                 BindMulti(lib, "curl_multi_cleanup", api.cleanup) &
                 BindMulti(lib, "curl_multi_setopt", api.setopt) &
                 BindMulti(lib, "curl_multi_strerror", api.strerror) & BindMulti(lib, "curl_easy_pause", api.pause) &
                 BindMulti(lib, "curl_share_cleanup", api.share_cleanup);
  });
  return api;
}

}  // namespace

extern "C" {

CURLM* curl_multi_init() {
  const MultiApi& a = MultiLib();
  return a.loaded ? a.init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* e) {
  const MultiApi& a = MultiLib();
  return a.loaded ? a.add_handle(m, e) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* e) {
  const MultiApi& a = MultiLib();
  return a.loaded ? a.remove_handle(m, e) : CURLM_BAD_HANDLE;
}

// Without the library running is left unwritten, so the result must be checked before it is read;
// the same holds for ret in curl_multi_poll.
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  const MultiApi& a = MultiLib();
  return a.loaded ? a.perform(m, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd* extra, unsigned int n, int timeout_ms, int* ret) {
  const MultiApi& a = MultiLib();
  return a.loaded ? a.poll(m, extra, n, timeout_ms, ret) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  const MultiApi& a = MultiLib();
  return a.loaded ? a.wakeup(m) : CURLM_BAD_HANDLE;
}

// Null is also libcurl's answer for an empty queue, so a loop that drains messages simply ends;
// left is not written then.
CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  const MultiApi& a = MultiLib();
  return a.loaded ? a.info_read(m, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  const MultiApi& a = MultiLib();
  return a.loaded ? a.cleanup(m) : CURLM_BAD_HANDLE;
}

// Function-pointer options, object-pointer options and off_t options are passed as what they are;
// the rest are longs.
CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  const MultiApi& a = MultiLib();
  if (!a.loaded) return CURLM_BAD_HANDLE;
  va_list ap;
  va_start(ap, option);
  CURLMcode rc;
  // The type of an option is coded in its number's range, so the ranges are tested from the
  // highest down: CURLMOPT_SOCKETFUNCTION, 20001, is below the off_t range and goes as a function
  // pointer. va_arg must name the type the caller passed, so a plain option needs a real long, not
  // an int.
  if (option >= CURLOPTTYPE_OFF_T)
    rc = a.setopt(m, option, va_arg(ap, curl_off_t));
  else if (option >= CURLOPTTYPE_FUNCTIONPOINT)
    rc = a.setopt(m, option, va_arg(ap, void (*)()));
  else if (option >= CURLOPTTYPE_OBJECTPOINT)
    rc = a.setopt(m, option, va_arg(ap, void*));
  else
    rc = a.setopt(m, option, va_arg(ap, long));
  va_end(ap);
  return rc;
}

const char* curl_multi_strerror(CURLMcode code) {
  const MultiApi& a = MultiLib();
  return a.loaded ? a.strerror(code) : "libcurl is not available";
}

CURLcode curl_easy_pause(CURL* e, int bitmask) {
  const MultiApi& a = MultiLib();
  return a.loaded ? a.pause(e, bitmask) : CURLE_FAILED_INIT;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const MultiApi& a = MultiLib();
  return a.loaded ? a.share_cleanup(share) : CURLSHE_NOT_BUILT_IN;
}

}  // extern "C"
