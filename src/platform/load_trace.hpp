// Page-load milestones of one web view in the developer log (see phase_log.hpp):
// load started/committed/finished/failed of each document and start and end of
// each resource the page fetches, with the web view's label and the URI. The
// signals are connected only while a debug sink is installed.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace shellkit {

void trace_page_loads(WebKitWebView* view, const std::string& label);

// "asset-requested LABEL URI" when the shell starts answering a request for
// its own content: the page that asked cannot have loaded before this.
void trace_asset_request(WebKitURISchemeRequest* request);

}  // namespace shellkit
