// Owners of libcurl's easy handles and header lists.
#pragma once

#include <curl/curl.h>

#include "platform/unique_handle.hpp"

namespace ormi::updates {

using EasyHandle = shellkit::UniqueHandle<CURL, curl_easy_cleanup>;
using HeaderSlist = shellkit::UniqueHandle<curl_slist, curl_slist_free_all>;

}  // namespace ormi::updates
