/*
 * Answers the paths for browsers and agent manuals with embedded files. Handlers build the
 * response first and then set the headers that differ. The feedback forum and the console share
 * one function, which picks the file by the end of the path and applies the stricter policy; the
 * manuals go out as plain text without a policy.
 */
#include "site/documents.h"
#include "site/routes.h"

namespace parlivox {
namespace {

// Unlike the application policy, this one lets inline styles work but forbids every form
// submission. Inline scripts stay blocked in both.
constexpr std::string_view kLandingPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// These pages hold a session token, so nothing inline or foreign may run in them.
constexpr std::string_view kApplicationPolicy =
    "default-src 'none'; style-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

Result<Response> onboardingPage(App&, Request&) {
  Response page = writeDocument(kHTMLType, siteFile("index.html"));
  page.headers.set("Content-Security-Policy", kLandingPolicy);
  return page;
}

Result<Response> onboardingSkill(App&, Request&) {
  return writeDocument(kTextType, siteFile("SKILL.md"));
}

Result<Response> onboardingVoice(App&, Request&) {
  return writeDocument(kTextType, siteFile("VOICE.md"));
}

// The script, the style sheet or the page of a browser application, as the path says.
Response applicationFile(const Request& request, std::string_view application) {
  // Shared text goes first, so that in the style sheet an application's own rules come later and
  // win over equally specific shared ones.
  const auto file = [&](std::string_view extension, std::string_view content_type, std::string_view shared = {}) {
    Response response = writeDocument(content_type, concat(shared, siteFile(concat(application, extension))));
    response.headers.set("Content-Security-Policy", kApplicationPolicy);
    return response;
  };
  if (request.path().ends_with("/app.js")) return file(".js", "text/javascript; charset=utf-8");
  if (request.path().ends_with("/style.css"))
    return file(".css", "text/css; charset=utf-8", siteFile("application.css"));
  // Whatever is neither script nor style sheet gets the page, so a further asset needs its own
  // case above as well as a route.
  return file(".html", kHTMLType);
}

Result<Response> feedbackPage(App&, Request& request) {
  Response response = applicationFile(request, "feedback");
  response.headers.set("Referrer-Policy", "same-origin");
  return response;
}

Result<Response> consoleAsset(App&, Request& request) {
  Response response = applicationFile(request, "console");
  // Replaces the `no-cache` that writeDocument has put in, so the console is not kept in caches at
  // all.
  response.headers.set("Cache-Control", "no-store");
  return response;
}

}  // namespace

void registerPages(Router& open) {
  open.add("GET /{$}", onboardingPage, internal);
  open.add("GET /agent/{$}", onboardingPage, internal);
  open.add("GET /agent/SKILL.md", onboardingSkill, internal);
  open.add("GET /llms.txt", onboardingSkill, internal);
  open.add("GET /agent/VOICE.md", onboardingVoice, internal);
  for (const std::string_view file : {"{$}", "app.js", "style.css"}) {
    open.add(concat("GET /feedback/", file), feedbackPage, internal);
    open.add(concat("GET /admin/", file), consoleAsset, internal);
  }
}

}  // namespace parlivox
