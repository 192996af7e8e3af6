// The page a window shows in place of a service page that could not be
// loaded: the start page's look, one line that says why in plain words, and
// "Retry". The window retries by itself as well.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/context.hpp"
#include "platform/core/page_state.hpp"

namespace ormi::shell {

// The line for a failed load of `uri`: the service is named "ORMI", any other
// address by its host; a certificate failure says that it is one.
std::string error_reason(std::string_view uri, shellkit::LoadFailure why);

// The whole page.
std::string error_page(std::string_view uri, shellkit::LoadFailure why);

// What the shell's windows show and say when a page fails or stops
// responding: the page above, and the question "ORMI is not responding".
shellkit::PageCare page_care();

}  // namespace ormi::shell
