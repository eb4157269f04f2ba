/*
 * Reads a multipart form part by part, keeping text values in memory and one chosen file in a
 * spool. A spool starts in memory and moves to a temporary file when it grows, so large uploads do
 * not occupy memory. Limits on the parts and on their text bound what a form can use.
 */
#include "http/form.h"

#include "foundation/file_io.h"
#include "http/multipart.h"

namespace parlivox::http {
namespace {

constexpr size_t kMaxSpoolMemoryBytes = 1 << 20;
constexpr size_t kMaxTextBytes = 10 << 20;  // of all names and values together
constexpr size_t kMaxParts = 1000;

Result<Spool> spoolPart(MultipartReader& reader) {
  Spool spool;
  // An empty piece marks the end of the part.
  for (auto piece = TRY(reader.read()); !piece.empty(); piece = TRY(reader.read())) TRY(spool.append(piece));
  return spool;
}

}  // namespace

Result<> Spool::append(std::string_view bytes) {
  // With 1000000 bytes held, 100000 more would exceed 1048576, so everything moves to a file. It
  // never moves back.
  if (!file_ && memory_.size() + bytes.size() > kMaxSpoolMemoryBytes) {
    file_ = TRY(openTemporaryFile());
    TRY(writeAll(file_, std::exchange(memory_, {})));
  }
  if (file_) {
    TRY(writeAll(file_, bytes));
  } else {
    memory_ += bytes;
  }
  size_ += std::ssize(bytes);
  return {};
}

Result<std::string> Spool::read(int64_t offset, size_t limit) const {
  if (file_) return readAt(file_, offset, limit);
  // The offset must not exceed the size, or `substr` throws.
  return memory_.substr(static_cast<size_t>(offset), limit);
}

Result<Form> readForm(const Request& request, std::string_view file_field, int64_t max_body_bytes) {
  auto reader = TRY(MultipartReader::open(request.header("Content-Type"), request.body(), max_body_bytes));
  Form form;
  size_t parts = 0;
  size_t text_bytes = 0;
  while (auto part = TRY(reader.next())) {
    text_bytes += part->name.size();
    if (++parts > kMaxParts || text_bytes > kMaxTextBytes) return fault("http::FormTooLarge", "too many form fields");

    if (part->file_name.empty()) {
      // The check above ensures that this subtraction cannot wrap around.
      std::string value = TRY(reader.readAll(kMaxTextBytes - text_bytes));
      text_bytes += value.size();
      // Of several values with the same name, the first is kept.
      form.values.try_emplace(std::move(part->name), std::move(value));
    } else if (part->name == file_field && ++form.file_count == 1) {
      // Later files of this field are counted but not stored.
      Spool content = TRY(spoolPart(reader));
      form.file = FormFile{std::move(part->file_name), std::move(content)};
    }
  }
  return form;
}

std::string formValue(const Request& request, const Form& form, std::string_view name) {
  // The query wins over the form, even when its value is empty.
  if (request.hasQuery(name)) return request.query(name);
  const auto found = form.values.find(name);
  return found != form.values.end() ? found->second : "";
}

}  // namespace parlivox::http
