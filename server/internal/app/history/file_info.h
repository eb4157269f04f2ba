// The server's word on a file version, against which a device checks the bytes that another device sends it.
#pragma once

#include <string>
#include <string_view>

#include "core/handler.h"

namespace parlivox {

struct HistoryFileInfo {
  OmitEmpty<std::string> storage_location;
  OmitEmpty<std::string> conversation_id;
  std::string file_id;
  int64_t version = 0;
  std::string variant;  // "original" or "preview"
  int64_t size = 0;
  std::string sha256;
  bool expired = false;  // gone from the server, though devices may still hold it
};
BOOST_DESCRIBE_STRUCT(HistoryFileInfo, (),
    (storage_location, conversation_id, file_id, version, variant, size, sha256, expired))

// A version below 1 means the current one. A digest that was never recorded is computed now, and kept.
Result<HistoryFileInfo> historyFileMetadata(const App& app, const Querier& db, std::string_view file_id,
    int64_t version, std::string_view variant, const Actor& caller);

Result<Response> historyFile(App& app, Request& request);

}  // namespace parlivox
