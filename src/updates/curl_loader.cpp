// libcurl's entry points as the update client calls them, forwarded to the
// system's libcurl, which is loaded on the first call (see curl_loader.hpp).
//
// Only the entries this program calls are defined; the program is linked
// against this file instead of libcurl. The definitions are hidden: they stand
// in for libcurl inside this program and interpose on nothing else.
#include "updates/curl_loader.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/log.hpp"

#define CURL_DISABLE_TYPECHECK 1
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop
#undef curl_easy_setopt
#undef curl_easy_getinfo

namespace ormi::updates::curl_loader {
namespace {

using GlobalInit = CURLcode (*)(long);
using EasyInit = CURL* (*)();
using EasySetopt = CURLcode (*)(CURL*, CURLoption, ...);
using EasyPerform = CURLcode (*)(CURL*);
using EasyCleanup = void (*)(CURL*);
using EasyGetinfo = CURLcode (*)(CURL*, CURLINFO, ...);
using EasyStrerror = const char* (*)(CURLcode);

// The entries of one loaded libcurl; all set, or `error` says why not.
struct Library {
  void* handle = nullptr;
  GlobalInit global_init = nullptr;
  EasyInit easy_init = nullptr;
  EasySetopt easy_setopt = nullptr;
  EasyPerform easy_perform = nullptr;
  EasyCleanup easy_cleanup = nullptr;
  EasyGetinfo easy_getinfo = nullptr;
  EasyStrerror easy_strerror = nullptr;
  std::string error;

  explicit operator bool() const { return error.empty(); }
};

template <typename F>
bool find(void* handle, const char* name, F& out, std::string& error) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  if (!out && error.empty()) error = std::string(name) + " is missing from libcurl";
  return out != nullptr;
}

// Loads `name` with its own references (the library stays loaded for the
// process's life once the forwarding entries have it).
Library open_library(const char* name) {
  Library lib;
  lib.handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!lib.handle) {
    const char* why = dlerror();
    lib.error = std::string("cannot load ") + name + ": " + (why ? why : "unknown error");
    return lib;
  }
  find(lib.handle, "curl_global_init", lib.global_init, lib.error);
  find(lib.handle, "curl_easy_init", lib.easy_init, lib.error);
  find(lib.handle, "curl_easy_setopt", lib.easy_setopt, lib.error);
  find(lib.handle, "curl_easy_perform", lib.easy_perform, lib.error);
  find(lib.handle, "curl_easy_cleanup", lib.easy_cleanup, lib.error);
  find(lib.handle, "curl_easy_getinfo", lib.easy_getinfo, lib.error);
  find(lib.handle, "curl_easy_strerror", lib.easy_strerror, lib.error);
  return lib;
}

bool loaded_flag(bool set) {
  static std::atomic_bool flag{false};
  if (set) flag.store(true);
  return flag.load();
}

// The process's libcurl: loaded by the first call of any entry (any thread;
// the initialisation of a local static is synchronised), then unchanged.
const Library& library() {
  static const Library lib = [] {
    Library l = open_library(library_name);
    if (!l) shellkit::log::warning("the HTTP client is unavailable: " + l.error);
    loaded_flag(true);
    return l;
  }();
  return lib;
}

}  // namespace

shellkit::Status check_library(const char* name) {
  Library lib = open_library(name);
  if (lib.handle) dlclose(lib.handle);
  if (!lib) return shellkit::fail(lib.error);
  return {};
}

bool loaded() { return loaded_flag(false); }

}  // namespace ormi::updates::curl_loader

using ormi::updates::curl_loader::library;

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto& lib = library();
  return lib ? lib.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const auto& lib = library();
  return lib ? lib.easy_init() : nullptr;
}

// The value's type follows from the option's number, as libcurl's header
// defines the ranges: a long, an object, string or list pointer, a function
// pointer, a curl_off_t, or a blob pointer.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const auto& lib = library();
  if (!lib || !curl) return CURLE_BAD_FUNCTION_ARGUMENT;
  std::va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = lib.easy_setopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = lib.easy_setopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = lib.easy_setopt(curl, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = lib.easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    code = lib.easy_setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

CURLcode curl_easy_perform(CURL* curl) {
  const auto& lib = library();
  return lib && curl ? lib.easy_perform(curl) : CURLE_BAD_FUNCTION_ARGUMENT;
}

void curl_easy_cleanup(CURL* curl) {
  // A handle exists only if the library was loaded.
  const auto& lib = library();
  if (curl && lib) lib.easy_cleanup(curl);
}

// Every kind of information is returned through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const auto& lib = library();
  if (!lib || !curl) return CURLE_BAD_FUNCTION_ARGUMENT;
  std::va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return lib.easy_getinfo(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto& lib = library();
  return lib ? lib.easy_strerror(code) : "the HTTP library (libcurl) could not be loaded";
}

// Header lists are plain public structures that libcurl only reads: kept here,
// so that building a request's headers neither loads the library nor fails
// for want of it.
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  if (!text) return nullptr;
  auto* item = static_cast<curl_slist*>(std::malloc(sizeof(curl_slist)));
  char* copy = item ? strdup(text) : nullptr;
  if (!copy) {
    std::free(item);
    return nullptr;
  }
  item->data = copy;
  item->next = nullptr;
  if (!list) return item;
  curl_slist* last = list;
  while (last->next) last = last->next;
  last->next = item;
  return list;
}

void curl_slist_free_all(curl_slist* list) {
  while (list) {
    curl_slist* next = list->next;
    std::free(list->data);
    std::free(list);
    list = next;
  }
}

}  // extern "C"
