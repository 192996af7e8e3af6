// Text for operating-system errors, in the one form the shell shows them:
// "<description> (os error <n>)", for example "Permission denied (os error 13)".
#pragma once

#include <string>

namespace shellkit {

std::string os_error_text(int err);

}  // namespace shellkit
