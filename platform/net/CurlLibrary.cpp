// libcurl, loaded on its first call instead of before main. With its TLS, SSH, LDAP, Kerberos and
// IDN dependencies it is some 26 shared libraries whose loading and relocation would otherwise
// come before the first frame, which needs no network. Each function here has libcurl's name and
// signature and forwards to the library's own; a program that links libcurl itself ahead of the
// project's libraries calls libcurl directly and never pulls this file in.
// When the library cannot be loaded, every call fails as libcurl fails without memory.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/foundation/Log.h"

namespace {

// Each name here must be a function declared in curl.h, because the table member and the dlsym
// cast both take their type from decltype(&::name).
#define TOLLIVANCE_CURL_FUNCTIONS(X) \
  X(curl_global_init)                \
  X(curl_easy_init)                  \
  X(curl_easy_cleanup)               \
  X(curl_easy_reset)                 \
  X(curl_easy_duphandle)             \
  X(curl_easy_setopt)                \
  X(curl_easy_getinfo)               \
  X(curl_easy_perform)               \
  X(curl_easy_pause)                 \
  X(curl_easy_strerror)              \
  X(curl_slist_append)               \
  X(curl_slist_free_all)             \
  X(curl_multi_init)                 \
  X(curl_multi_cleanup)              \
  X(curl_multi_add_handle)           \
  X(curl_multi_remove_handle)        \
  X(curl_multi_setopt)               \
  X(curl_multi_perform)              \
  X(curl_multi_poll)                 \
  X(curl_multi_wait)                 \
  X(curl_multi_wakeup)               \
  X(curl_multi_socket_action)        \
  X(curl_multi_info_read)            \
  X(curl_multi_assign)               \
  X(curl_multi_timeout)              \
  X(curl_multi_strerror)             \
  X(curl_share_init)                 \
  X(curl_share_setopt)               \
  X(curl_share_cleanup)              \
  X(curl_version)

// Holds one pointer per listed function, typed exactly as libcurl declares it. A pointer stays
// nullptr when the library or that symbol could not be found.
struct CurlLibrary {
#define TOLLIVANCE_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  TOLLIVANCE_CURL_FUNCTIONS(TOLLIVANCE_CURL_MEMBER)
#undef TOLLIVANCE_CURL_MEMBER
};

// Version 4 of the ABI has been libcurl's since 7.16.
const CurlLibrary& curl() {
  // The table is a function-local static, so it is built on the first call to any wrapper, under
  // C++'s thread-safe static initialization. The table is never freed and the handle never closed,
  // so wrappers still work during program exit.
  static const CurlLibrary* library = [] {
    auto* functions = new CurlLibrary;
    // RTLD_NOW binds all of libcurl's symbols here, so an unresolvable one makes dlopen fail now
    // rather than mid-call. RTLD_LOCAL keeps libcurl's symbols out of the global lookup scope.
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      platform::systemLog(std::string("cannot load libcurl: ") + (why ? why : "unknown"));
      // The table stays all null, so every wrapper takes its failure branch, and the log message
      // is written only once.
      return functions;
    }
#define TOLLIVANCE_CURL_RESOLVE(name) functions->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));
    // dlsym on this handle searches libcurl and its dependencies, not the program, so it returns
    // libcurl's own functions rather than the same-named wrappers below. A symbol the installed
    // libcurl lacks stays null, and only that wrapper fails.
    TOLLIVANCE_CURL_FUNCTIONS(TOLLIVANCE_CURL_RESOLVE)
#undef TOLLIVANCE_CURL_RESOLVE
    return functions;
  }();
  return *library;
}

// The one argument after an option, read as the type the option's number range gives it (the
// same ranges for easy, multi and share options).
template <typename Function, typename Handle, typename Option, typename Failure>
auto forwardOption(Function function, Handle handle, Option option, va_list args, Failure failure) {
  // When the function is missing, the failure value is returned and the variadic argument is never
  // read.
  if (!function) return failure;
  // The option's number is rounded down to its type base. For example, CURLOPT_URL (10002) gives
  // 10000 and is read as a pointer; CURLOPT_TIMEOUT (13) gives 0 and is read as a long; a callback
  // option at 20011 gives 20000 and is read as a function pointer. Bases not tested here, such as
  // blobs, fall through to void*.
  const long kind = static_cast<long>(option) / 10000 * 10000;
  if (kind == CURLOPTTYPE_LONG) return function(handle, option, va_arg(args, long));
  if (kind == CURLOPTTYPE_OFF_T) return function(handle, option, va_arg(args, curl_off_t));
  // A function pointer is read as a function pointer type, since it need not have the size or
  // passing convention of void*.
  if (kind == CURLOPTTYPE_FUNCTIONPOINT) return function(handle, option, va_arg(args, void (*)()));
  return function(handle, option, va_arg(args, void*));
}

}  // namespace

extern "C" {

// Returns CURLE_FAILED_INIT when unloaded, the code curl_global_init itself gives when it cannot
// start.
CURLcode curl_global_init(long flags) {
  auto f = curl().curl_global_init;
  return f ? f(flags) : CURLE_FAILED_INIT;
}

// Returns nullptr when unloaded, the same result libcurl gives when it cannot allocate a handle.
CURL* curl_easy_init(void) {
  auto f = curl().curl_easy_init;
  return f ? f() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  if (auto f = curl().curl_easy_cleanup) f(handle);
}

void curl_easy_reset(CURL* handle) {
  if (auto f = curl().curl_easy_reset) f(handle);
}

CURL* curl_easy_duphandle(CURL* handle) {
  auto f = curl().curl_easy_duphandle;
  return f ? f(handle) : nullptr;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list args;
  va_start(args, option);
  // forwardOption takes the va_list by value and reads it exactly once; va_end must still follow
  // here in this function.
  CURLcode result = forwardOption(curl().curl_easy_setopt, handle, option, args, CURLE_OUT_OF_MEMORY);
  va_end(args);
  return result;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  // Every info kind takes a single pointer to store its result into, so the argument is read as
  // void* and passed through unchanged.
  void* out = va_arg(args, void*);
  va_end(args);
  auto f = curl().curl_easy_getinfo;
  return f ? f(handle, info, out) : CURLE_OUT_OF_MEMORY;
}

CURLcode curl_easy_perform(CURL* handle) {
  auto f = curl().curl_easy_perform;
  return f ? f(handle) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  auto f = curl().curl_easy_pause;
  return f ? f(handle, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  auto f = curl().curl_easy_strerror;
  // Returns a fixed string rather than null, so callers that print the message always have text.
  return f ? f(code) : "libcurl is not loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  auto f = curl().curl_slist_append;
  // nullptr is libcurl's failure result for appending; in that case the list passed in is left
  // untouched here.
  return f ? f(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (auto f = curl().curl_slist_free_all) f(list);
}

CURLM* curl_multi_init(void) {
  auto f = curl().curl_multi_init;
  return f ? f() : nullptr;
}

// Multi calls report CURLM_BAD_HANDLE when unloaded; curl_multi_init has then returned null, so
// there is no valid handle in any case.
CURLMcode curl_multi_cleanup(CURLM* multi) {
  auto f = curl().curl_multi_cleanup;
  return f ? f(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  auto f = curl().curl_multi_add_handle;
  return f ? f(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  auto f = curl().curl_multi_remove_handle;
  return f ? f(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  va_list args;
  va_start(args, option);
  CURLMcode result = forwardOption(curl().curl_multi_setopt, multi, option, args, CURLM_OUT_OF_MEMORY);
  va_end(args);
  return result;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  auto f = curl().curl_multi_perform;
  return f ? f(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd* extra, unsigned int count, int timeoutMs, int* ready) {
  auto f = curl().curl_multi_poll;
  return f ? f(multi, extra, count, timeoutMs, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wait(CURLM* multi, struct curl_waitfd* extra, unsigned int count, int timeoutMs, int* ready) {
  auto f = curl().curl_multi_wait;
  return f ? f(multi, extra, count, timeoutMs, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  auto f = curl().curl_multi_wakeup;
  return f ? f(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int events, int* running) {
  auto f = curl().curl_multi_socket_action;
  return f ? f(multi, socket, events, running) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  auto f = curl().curl_multi_info_read;
  if (f) return f(multi, left);
  // Sets *left to 0 so that a caller looping until no messages remain stops at once.
  if (left) *left = 0;
  return nullptr;
}

CURLMcode curl_multi_assign(CURLM* multi, curl_socket_t socket, void* data) {
  auto f = curl().curl_multi_assign;
  return f ? f(multi, socket, data) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_timeout(CURLM* multi, long* milliseconds) {
  auto f = curl().curl_multi_timeout;
  return f ? f(multi, milliseconds) : CURLM_BAD_HANDLE;
}

const char* curl_multi_strerror(CURLMcode code) {
  auto f = curl().curl_multi_strerror;
  return f ? f(code) : "libcurl is not loaded";
}

CURLSH* curl_share_init(void) {
  auto f = curl().curl_share_init;
  return f ? f() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  va_list args;
  va_start(args, option);
  auto f = curl().curl_share_setopt;
  // CURLSHE_NOMEM is the result when the library is not loaded, and the argument is then not read.
  CURLSHcode result = CURLSHE_NOMEM;
  // Share options take a long (lock data kinds) or a pointer (lock functions, user data).
  if (f)
    result = option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE ? f(share, option, va_arg(args, long))
                                                                      : f(share, option, va_arg(args, void*));
  va_end(args);
  return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  auto f = curl().curl_share_cleanup;
  return f ? f(share) : CURLSHE_INVALID;
}

char* curl_version(void) {
  auto f = curl().curl_version;
  // A writable static array, because curl_version returns char*; it lives for the whole program.
  static char unloaded[] = "libcurl (not loaded)";
  return f ? f() : unloaded;
}

}  // extern "C"
