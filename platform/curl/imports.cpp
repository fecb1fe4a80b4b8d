// Definitions libcurl's archive needs that no function written on first call can give (see
// curl.cpp). They live in the library linked after the archive, with the written functions, so
// that the link finds them whatever else of platform/curl it takes.

#include <dlfcn.h>

#include <cstdint>

// GSS-API's name type of a host-based service (1.2.840.113554.1.2.1.4), which libcurl's
// Negotiate and Kerberos code passes to gss_import_name. The library exports it as an object,
// which no function written on first call can stand for; the GSS-API compares name types by
// value, so a copy of the same value serves.
extern "C" {
struct OzvGssOidDesc {
  uint32_t length;
  void* elements;
};
static OzvGssOidDesc ozv_gss_nt_hostbased_service = {
    10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};
[[gnu::visibility("hidden")]] OzvGssOidDesc* GSS_C_NT_HOSTBASED_SERVICE = &ozv_gss_nt_hostbased_service;
}

// libcurl's global set-up and clean-up call libssh2's, which would open libssh2 (and zlib with
// it) for every process. libssh2 sets itself up when its first session is made, so its set-up
// is left to then; its clean-up runs only when it was opened.
extern "C" [[gnu::visibility("hidden")]] int libssh2_init(int) { return 0; }
extern "C" [[gnu::visibility("hidden")]] void libssh2_exit() {
  void* lib = dlopen("libssh2.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!lib) return;
  if (auto exit = reinterpret_cast<void (*)()>(dlsym(lib, "libssh2_exit"))) exit();
  dlclose(lib);
}

