/*
 * Checks the JSON body of an image or video message against what the database holds. The body must
 * first be complete in itself; then the sender must see the cited file and the conversation must
 * be able to attach it; last, the cited version must exist, have a preview, agree in kind and
 * dimensions, and not have expired. Later steps use the file and version that earlier ones found,
 * so the order matters.
 */
#include "files/media_body.h"

#include "files/file.h"
#include "foundation/text.h"

namespace parlivox {
namespace {

constexpr size_t kMaxCaptionBytes = 2000;

struct MediaBody {
  std::string file_id;
  int64_t file_version = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> name;
  std::string caption;

  bool complete() const {
    return !file_id.empty() && file_version > 0 && width > 0 && height > 0 && (!name || validFileName(*name)) &&
           (caption.empty() || clean(caption, kMaxCaptionBytes));
  }
};
BOOST_DESCRIBE_STRUCT(MediaBody, (), (file_id, file_version, width, height, duration_ms, name, caption))

bool describes(const MediaBody& body, std::string_view kind, const FileVersion& version) {
  const auto& media = version.media;
  return !version.preview_key.empty() && media && media->kind == kind && media->width == body.width &&
         media->height == body.height;
}

}  // namespace

Result<> validateMediaBody(const App& app, const Querier& db, std::string_view conversation_id, const Actor& sender,
    std::string_view kind, std::string_view body) {
  const auto cited = json::decode<MediaBody>(body);
  if (!cited || !cited->complete()) return invalidMessage("媒体消息必须包含有效文件版本、尺寸和名称");

  const auto file = TRY(visibleFile(app, db, cited->file_id, sender));
  if (!file || !attachable(*file, conversation_id)) return invalidMessage("媒体附件不可访问或属于其他会话");

  const auto version = TRY(findFileVersion(db, file->id, cited->file_version));
  if (!version || !describes(*cited, kind, *version)) return invalidMessage("媒体版本或尺寸与原文件不一致");
  if (version->expired) return invalidMessage("文件已超过保存期限");

  // Both sides are optionals, so a body without a duration passes when the stored media has none
  // either. `describes` has already established that `media` is present.
  if (kind == "video" && cited->duration_ms != unwrapped(version->media->duration_ms)) {
    return invalidMessage("视频时长与原文件不一致");
  }
  if (kind == "image" && cited->duration_ms) return invalidMessage("图片消息不应包含视频时长");
  return {};
}

Failure invalidMessage(std::string_view message) {
  return fail(400, "invalid_message", message);
}

}  // namespace parlivox
