/*
 * Publishes the embedded release history as JSON, optionally for one platform, and as a page with
 * one card per release. Both decode the same file on every request and keep its order. The page is
 * built from the inside out: badges and lists, then cards, then the template whose marker the
 * cards replace. Text from the history is escaped where it enters the markup, because later steps
 * insert the finished pieces unchanged.
 */
#include <fmt/core.h>

#include "foundation/encoding.h"
#include "site/documents.h"
#include "site/routes.h"

namespace parlivox {
namespace {

constexpr std::string_view kCardsMarker = "<!-- releases -->";
// Scripts are not mentioned, so they fall under `default-src 'none'` and none can run on this
// page.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct ReleaseNote {
  std::string id;
  std::string version;
  std::vector<std::string> platforms;
  std::string published_at;
  std::string title;
  std::vector<std::string> changes;
  std::vector<std::string> limitations;
};
BOOST_DESCRIBE_STRUCT(ReleaseNote, (), (id, version, platforms, published_at, title, changes, limitations))

struct ReleaseHistory {
  int schema_version = 0;
  std::vector<ReleaseNote> releases;  // newest first
};
BOOST_DESCRIBE_STRUCT(ReleaseHistory, (), (schema_version, releases))

// An empty platform stands for all.
Result<ReleaseHistory> publishedReleases(std::string_view platform) {
  auto history = TRY(json::decode<ReleaseHistory>(siteFile("releases.json")));
  if (!platform.empty()) {
    // A release for `android` and `agent` stays when `agent` is asked for and goes when `windows`
    // is. The remaining ones keep their order.
    std::erase_if(history.releases, [&](const ReleaseNote& release) { return !contains(release.platforms, platform); });
  }
  return history;
}

Result<Response> releaseNotes(App&, Request& request) {
  const std::string& platform = request.query("platform");
  // A missing parameter counts as the empty platform. An unknown name is refused here, as the
  // filter would otherwise answer it with an empty list.
  if (!oneOf(platform, {"", "android", "windows", "agent"})) {
    return fail(400, "invalid_platform", "请选择 Android、Windows 或 Agent 更新日志");
  }
  return writeDocument("application/json; charset=utf-8", json::encode(TRY(publishedReleases(platform))));
}

std::string badges(const std::vector<std::string>& platforms) {
  std::string html;
  for (const std::string& platform : platforms) {
    // The labels are fixed text chosen here, so they need no escaping.
    const std::string_view label = platform == "android"   ? "Android"
                                   : platform == "windows" ? "Windows"
                                                           : "Agent 客户端";
    html += fmt::format(R"(<span class="badge">{}</span>)", label);
  }
  return html;
}

std::string elements(std::string_view tag, const std::vector<std::string>& texts) {
  std::string html;
  // With the tag `li` the text `a<b` becomes `<li>a&lt;b</li>`. The tag itself is not escaped and
  // must be a literal of the caller.
  for (const std::string& text : texts) html += fmt::format("<{0}>{1}</{0}>", tag, escapeHTML(text));
  return html;
}

std::string usageNotes(const std::vector<std::string>& limitations) {
  // Without limitations the whole section is left out, or the card would show a heading with
  // nothing below it.
  if (limitations.empty()) return "";
  return fmt::format(R"(<section class="notes"><h3>使用说明</h3>{}</section>)", elements("p", limitations));
}

std::string releaseCard(const ReleaseNote& release) {
  constexpr std::string_view kCard = R"html(
<article class="release">
<p class="release-meta"><time datetime="{0}">{0}</time> <strong>{1}</strong></p>
<h2>{2}</h2>
<p class="badges">{3}</p>
<ul>{4}</ul>
{5}</article>)html";
  // The last three arguments are finished markup; escaping them again would show their tags as
  // text.
  return fmt::format(kCard, escapeHTML(release.published_at), escapeHTML(release.version), escapeHTML(release.title),
      badges(release.platforms), elements("li", release.changes), usageNotes(release.limitations));
}

Result<Response> releaseNotesPage(App&, Request&) {
  const ReleaseHistory history = TRY(publishedReleases(""));
  std::string cards;
  for (const ReleaseNote& release : history.releases) cards += releaseCard(release);

  std::string html(siteFile("releases.html"));
  const size_t marker = html.find(kCardsMarker);
  // The template must contain the marker exactly as written above. Only its first occurrence is
  // replaced.
  if (marker == std::string::npos) return fault("TemplateError", "the release page has no place for its cards");
  Response page = writeDocument(kHTMLType, html.replace(marker, kCardsMarker.size(), cards));
  page.headers.set("Content-Security-Policy", kPagePolicy);
  return page;
}

}  // namespace

void registerReleases(Router& open) {
  open.add("GET /v1/releases", releaseNotes, internal);
  open.add("GET /agent/releases/{$}", releaseNotesPage, internal);
}

}  // namespace parlivox
