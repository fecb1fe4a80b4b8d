// Binding of the functions that trampolines.py writes, on their first call.
//
// A written function whose slot is still empty jumps to ozv_dynlib_bind_stub with the address
// of its slot in r11 and of its names in r10 (the function's name, then its library's soname).
// The stub keeps the caller's argument registers (the integer ones, the vector ones and rax,
// the count of vector arguments of a variadic call), asks ozv_dynlib_bind for the function, and
// jumps to it as if it had been called directly: the caller's return address is still on top of
// the stack. r10 and r11 carry no arguments in the calling convention.

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

asm(R"(
.text
.globl ozv_dynlib_bind_stub
.hidden ozv_dynlib_bind_stub
.type ozv_dynlib_bind_stub,@function
ozv_dynlib_bind_stub:
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  pushq %rax
  subq $128, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  movq %r11, %rdi
  movq %r10, %rsi
  call ozv_dynlib_bind
  movq %rax, %r11
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $128, %rsp
  popq %rax
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  jmpq *%r11
.size ozv_dynlib_bind_stub, .-ozv_dynlib_bind_stub
)");

namespace {

// The libraries opened so far, by soname (written functions name a handful at most).
struct Opened {
  const char* soname;
  void* handle;
};
constexpr int kMaxLibraries = 32;
Opened opened[kMaxLibraries];
int opened_count = 0;
std::mutex opened_mu;

[[noreturn]] void Fail(const char* soname, const char* what, const char* name = "") {
  std::fprintf(stderr, "fatal: %s is not available: %s%s\n", soname, what, name);
  std::abort();
}

// OpenSSL sets up clean-up at exit on its first initialisation unless told otherwise. A process
// may end while another of its threads is inside the library (setting it up ahead of use, say),
// and tearing the library's tables down under that thread crashes the exit; so OpenSSL, when a
// library opened here carries it, is first initialised without that clean-up. Whoever
// initialises it later (libcurl does) finds that choice made.
void InitialiseOpenSsl(void* handle) {
  using Init = int (*)(uint64_t, const void*);
  constexpr uint64_t kNoAtExit = 0x00080000L;  // OPENSSL_INIT_NO_ATEXIT
  if (auto init = reinterpret_cast<Init>(dlsym(handle, "OPENSSL_init_crypto"))) init(kNoAtExit, nullptr);
}

// The library, or null when it cannot be opened and `may_fail`.
void* Open(const char* soname, bool may_fail) {
  std::lock_guard lock(opened_mu);
  for (int i = 0; i < opened_count; ++i)
    if (std::strcmp(opened[i].soname, soname) == 0) return opened[i].handle;
  if (opened_count == kMaxLibraries) Fail(soname, "too many libraries");
  // Local binding: the library's own calls never come back to the written functions.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (may_fail) return nullptr;
    const char* e = dlerror();
    Fail(soname, e ? e : "cannot be opened");
  }
  InitialiseOpenSsl(handle);
  opened[opened_count++] = {soname, handle};
  return handle;
}

}  // namespace

// The function behind `slot`, named by `names` ("function\0soname\0", then 0, or 1 and the
// 32-bit offset of the function's fallback from that offset's own place): opens the library
// when it is the first of its functions called, fills the slot and returns the function. When
// the library cannot be opened or has no such function, a function with a fallback gets that
// (its slot stays empty: a later call tries again). Else the process stops with a message
// saying so: the caller has no way to hear of the failure, and carrying on would compute wrong
// results.
extern "C" [[gnu::visibility("hidden"), gnu::used]] void* ozv_dynlib_bind(void** slot, const char* names) {
  const char* soname = names + std::strlen(names) + 1;
  const char* after = soname + std::strlen(soname) + 1;
  void* fallback = nullptr;
  if (*after == 1) {
    int32_t offset;
    std::memcpy(&offset, after + 1, sizeof offset);
    fallback = const_cast<char*>(after + 1 + offset);
  }
  void* handle = Open(soname, fallback != nullptr);
  void* fn = handle ? dlsym(handle, names) : nullptr;
  if (!fn && fallback) return fallback;
  if (!fn) Fail(soname, "it has no function ", names);
  __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
  return fn;
}
