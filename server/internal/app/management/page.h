// The pages that management listings answer with: {"items": [...], "next_after": "..."}.
#pragma once

#include <string>
#include <vector>

#include "core/handler.h"

namespace parlivox {

inline constexpr size_t kManagementPageSize = 200;

// Where the next page starts: after the last item of a full page, and otherwise nowhere.
template <class Item>
std::string nextCursor(const std::vector<Item>& items) {
  return items.size() == kManagementPageSize ? items.back().id : "";
}

template <class Item>
Response managementPage(const std::vector<Item>& items) {
  return writeJSON(200, json::object("items", items, "next_after", nextCursor(items)));
}

// A row that the database has rendered: SELECT t.id, row_to_json(t) AS document. Rows without an id are not paged.
struct RenderedRow {
  std::string id;
  json::Raw document;
};
BOOST_DESCRIBE_STRUCT(RenderedRow, (), (id, document))

Response managementJSONRows(std::vector<RenderedRow> rows);

}  // namespace parlivox
