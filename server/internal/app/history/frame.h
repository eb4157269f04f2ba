// What devices say to each other through the relay, and the checks that an answer must pass.
#pragma once

#include <string>
#include <vector>

#include "history/file_info.h"

namespace parlivox {

inline constexpr size_t kMaxPageItems = 100;

// One shape for every type: ping, pong, request, file_request, page, file_chunk and error.
struct HistoryFrame {
  std::string type;
  OmitEmpty<std::string> request_id;
  OmitEmpty<std::string> device_id;  // always the other end: the addressee on the way in, the sender on the way out
  OmitEmpty<std::string> conversation_id;
  OmitEmpty<int64_t> after_seq;
  OmitEmpty<std::vector<json::Raw>> items;
  OmitEmpty<bool> has_more;
  OmitEmpty<std::string> code;
  OmitEmpty<std::string> file_id;
  OmitEmpty<int64_t> version;
  OmitEmpty<std::string> variant;
  OmitEmpty<int64_t> offset;
  OmitEmpty<std::string> bytes;  // base64
  OmitEmpty<int64_t> size;

  bool isRequest() const { return type == "request" || type == "file_request"; }
  bool isAnswer() const { return type == "page" || type == "file_chunk" || type == "error"; }
};
BOOST_DESCRIBE_STRUCT(HistoryFrame, (),
    (type, request_id, device_id, conversation_id, after_seq, items, has_more, code, file_id, version, variant, offset,
        bytes, size))

// Fails unless the items are genuine messages of the conversation, bodies included, in rising order after `after_seq`.
Result<> validateHistoryPage(const Querier& db, std::string_view conversation_id, int64_t after_seq,
    const std::vector<json::Raw>& items, const Actor& caller);

// Whether the chunk is the part of that file which starts at `offset`. Its bytes are the requester's to check.
bool validHistoryChunk(const HistoryFrame& chunk, const HistoryFileInfo& file, int64_t offset);

}  // namespace parlivox
