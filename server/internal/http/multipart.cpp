#include "http/multipart.h"

#include "foundation/text.h"
#include "http/media_type.h"

namespace parlivox::http {
namespace {

constexpr size_t kReadBytes = 64 << 10;
constexpr size_t kMaxBoundaryBytes = 200;
constexpr size_t kMaxHeaderBytes = 16 << 10;  // of one part, and of any line outside the contents
constexpr std::string_view kWhiteSpace = " \t\r\n";
constexpr size_t npos = std::string_view::npos;

Failure malformed(std::string_view reason) {
  return fault("http::MalformedMultipart", reason);
}

std::string_view withoutTrailing(std::string_view text, std::string_view characters) {
  return text.substr(0, text.find_last_not_of(characters) + 1);
}

std::string_view lastPathElement(std::string_view path) {
  const std::string_view trimmed = withoutTrailing(path, "/");
  return trimmed.empty() ? path : trimmed.substr(trimmed.rfind('/') + 1);
}

FormPart describePart(std::string_view content_disposition) {
  const auto disposition = parseDisposition(content_disposition);
  if (!disposition || disposition->value != "form-data") return {};
  return {
      .name = std::string(disposition->parameter("name")),
      .file_name = std::string(lastPathElement(disposition->parameter("filename"))),
  };
}

}  // namespace

Result<MultipartReader> MultipartReader::open(std::string_view content_type, Body& body, int64_t max_body_bytes) {
  const auto type = parseMediaType(content_type);
  if (!type || type->value != "multipart/form-data") return malformed("not multipart/form-data");
  const std::string_view boundary = type->parameter("boundary");
  if (boundary.empty() || boundary.size() > kMaxBoundaryBytes) return malformed("no usable boundary");
  return MultipartReader(boundary, body, max_body_bytes);
}

MultipartReader::MultipartReader(std::string_view boundary, Body& body, int64_t max_body_bytes)
    : body_(&body), allowance_(max_body_bytes), delimiter_(concat("--", boundary)) {}

Result<std::optional<FormPart>> MultipartReader::next() {
  while (!TRY(read()).empty()) continue;
  if (place_ != Place::end && TRY(passDelimiter())) {
    place_ = Place::content_start;
    return std::optional(TRY(readPartHeaders()));
  }
  place_ = Place::end;
  // The epilogue means nothing, but a body that breaks off in it was never sent whole.
  while (!body_ended_) {
    take(window().size());
    TRY(fill());
  }
  return std::optional<FormPart>();
}

Result<std::string_view> MultipartReader::read() {
  while (place_ == Place::content_start || place_ == Place::content) {
    if (const size_t count = contentAhead(); count > 0) return take(count);
    if (place_ != Place::delimiter) TRY(fill());
  }
  return std::string_view();
}

Result<std::string> MultipartReader::readAll(size_t limit) {
  std::string content;
  for (auto piece = TRY(read()); !piece.empty(); piece = TRY(read())) {
    if (piece.size() > limit - content.size()) return bodyTooLarge();
    content += piece;
  }
  return content;
}

std::string_view MultipartReader::take(size_t count) {
  const std::string_view taken = window().substr(0, count);
  consumed_ += taken.size();
  return taken;
}

// Widens the window, or notes that the body has ended. Asking again after that fails.
Result<> MultipartReader::fill() {
  if (body_ended_) return malformed("the body ends inside the form");
  buffer_.erase(0, std::exchange(consumed_, 0));

  // With the allowance used up, one more byte tells whether the body goes on.
  const auto wanted = static_cast<size_t>(std::clamp<int64_t>(allowance_, 1, kReadBytes));
  const size_t held = buffer_.size();
  buffer_.resize(held + wanted);
  const size_t count = TRY(body_->read(std::span(buffer_).subspan(held)));
  buffer_.resize(held + count);

  body_ended_ = count == 0;
  allowance_ -= static_cast<int64_t>(count);
  if (allowance_ < 0) return bodyTooLarge();
  return {};
}

// With its line break, which the last line of the body may lack.
Result<std::string_view> MultipartReader::readLine() {
  for (size_t searched = 0;;) {
    const size_t end = window().find('\n', searched);
    searched = window().size();
    if (std::min(end, searched) > kMaxHeaderBytes) return malformed("a line is too long");
    if (end != npos) return take(end + 1);
    if (body_ended_ && searched > 0) return take(searched);
    TRY(fill());
  }
}

// Whether the text, which runs to the end of the window, starts with the delimiter and not just with a longer word.
MultipartReader::Match MultipartReader::matchDelimiter(std::string_view text) const {
  if (!text.starts_with(delimiter_)) return delimiter_.starts_with(text) ? Match::undecided : Match::no;
  const std::string_view after = text.substr(delimiter_.size());
  if (after.empty() || after == "-") return Match::undecided;
  return after.starts_with("--") || kWhiteSpace.contains(after.front()) ? Match::yes : Match::no;
}

// How much of the window is certainly content. With none, the reader has reached the delimiter or needs more input.
size_t MultipartReader::contentAhead() {
  const std::string_view text = window();
  if (place_ == Place::content_start) {
    // An empty part may do without a line break of its own.
    const Match match = matchDelimiter(text);
    if (match != Match::undecided) place_ = match == Match::yes ? Place::delimiter : Place::content;
    if (match != Match::no) return 0;
  }
  for (size_t at = text.find(line_break_); at != npos; at = text.find(line_break_, at + 1)) {
    const Match match = matchDelimiter(text.substr(at + line_break_.size()));
    if (match == Match::no) continue;
    if (match == Match::yes && at == 0) {
      take(line_break_.size());
      place_ = Place::delimiter;
    }
    return at;
  }
  return text.ends_with('\r') ? text.size() - 1 : text.size();
}

// Consumes the delimiter's line, and any preamble before it. False when the delimiter closes the form.
Result<bool> MultipartReader::passDelimiter() {
  for (;;) {
    const std::string_view line = TRY(readLine());
    if (line.starts_with(delimiter_)) {
      const std::string_view suffix = withoutTrailing(line.substr(delimiter_.size()), kWhiteSpace);
      // Some hand-written clients end their lines with a bare line feed.
      if (suffix.empty() && place_ == Place::preamble && !line.ends_with("\r\n")) line_break_ = "\n";
      if (suffix.empty() || suffix == "--") return suffix.empty();
    }
    if (place_ != Place::preamble) return malformed("text follows a delimiter");
  }
}

Result<FormPart> MultipartReader::readPartHeaders() {
  Fields fields;
  for (size_t total = 0;;) {
    const std::string_view whole_line = TRY(readLine());
    total += whole_line.size();
    if (total > kMaxHeaderBytes) return malformed("the headers of a part are too long");

    const std::string_view line = withoutTrailing(whole_line, "\r\n");
    if (line.empty()) break;
    if (kWhiteSpace.contains(line.front()) && !fields.empty()) {
      fields.back().second += line;  // a folded value
    } else if (const size_t colon = line.find(':'); colon != npos) {
      fields.emplace_back(toLower(line.substr(0, colon)), line.substr(colon + 1));
    } else {
      return malformed("a header of a part has no name");
    }
  }
  const auto disposition = std::ranges::find(fields, "content-disposition", &Fields::value_type::first);
  return disposition != fields.end() ? describePart(disposition->second) : FormPart();
}

bool isTooLarge(const Error& error) {
  return error.type == kBodyTooLarge;
}

}  // namespace parlivox::http
