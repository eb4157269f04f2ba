/*
 * Wraps rows rendered by the database as one page; moving out each document leaves the ids for
 * nextCursor.
 */
#include "management/page.h"

namespace parlivox {

Response managementJSONRows(std::vector<RenderedRow> rows) {
  std::vector<json::Raw> items;
  items.reserve(rows.size());
  for (RenderedRow& row : rows) items.push_back(std::move(row.document));
  return writeJSON(200, json::object("items", items, "next_after", nextCursor(rows)));
}

}  // namespace parlivox
