/*
 * Produces the words and the HTML that stand in for a page that failed to load. error_page copies
 * the embedded template and fills its two marks with the address and the sentence from
 * error_reason, which in turn names the site through name_of. page_care passes error_page to the
 * platform as a callback, together with the wording of the not-responding question.
 */
#include "shell/error_page.hpp"

#include "config/origin.hpp"
#include "ormi/build_settings.hpp"
#include "platform/url/url.hpp"
#include "shell/pages.hpp"

namespace ormi::shell {

namespace {

// Works through the text once, so the ampersand of an inserted entity is not escaped again: "a<b"
// becomes "a&lt;b".
std::string html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// "ORMI" for the service, else the address's host (or the address itself).
std::string name_of(std::string_view uri) {
  auto origin = config::origin_of(uri);
  // The first test matters: two empty optionals compare equal, so an address without an origin
  // could otherwise be named as the service.
  if (origin && origin == config::origin_of(build::service_origin)) return "ORMI";
  auto url = shellkit::url::parse(std::string(uri));
  if (url && !url->hostname().empty()) return url->hostname();
  // Reached when there is no host to show; the cut at 200 bytes keeps a long address from swamping
  // the sentence.
  return std::string(uri.substr(0, 200));
}

}  // namespace

std::string error_reason(std::string_view uri, shellkit::LoadFailure why) {
  const std::string name = name_of(uri);
  switch (why) {
    case shellkit::LoadFailure::certificate:
      return "The connection to " + name + " is not secure: its certificate was not accepted.";
    case shellkit::LoadFailure::network:
      return "Can't reach " + name + ".";
    case shellkit::LoadFailure::cancelled:
    case shellkit::LoadFailure::other:
      break;
  }
  return name + " could not be loaded.";
}

std::string error_page(std::string_view uri, shellkit::LoadFailure why) {
  std::string page(pages::error_html);
  auto fill = [&page](std::string_view mark, const std::string& text) {
    // Replaces the first occurrence only, and a template without the mark stays as it is.
    if (auto at = page.find(mark); at != std::string::npos) page.replace(at, mark.size(), html_text(text));
  };
  fill("@ADDRESS@", std::string(uri));
  fill("@REASON@", error_reason(uri, why));
  return page;
}

shellkit::PageCare page_care() {
  shellkit::PageCare care;
  care.not_responding = "ORMI is not responding";
  care.not_responding_detail = "You can wait for it to respond, or reload the page. Reloading may lose what you "
                               "have not saved.";
  care.wait = "Wait";
  care.reload = "Reload";
  care.error_page = error_page;
  return care;
}

}  // namespace ormi::shell
