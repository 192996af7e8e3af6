// Owners of libcurl's easy handles and header lists.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace ormi::updates {

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;
using HeaderSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

}  // namespace ormi::updates
