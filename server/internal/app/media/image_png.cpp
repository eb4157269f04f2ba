/*
 * Measures and re-encodes PNG data through libpng. A Decoder feeds the library from memory, reads
 * the chunks before the pixels, settles the pixel layout and copies everything into a Picture,
 * which `encode` writes out as a new file without interlacing. Errors leave the library by a jump
 * to the enclosing `survives`, so vectors and streams are created outside those calls. Only
 * pixels, palette and transparency are carried over.
 */
#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include <png.h>

#include "media/codec_support.h"
#include "media/image.h"

namespace parlivox {
namespace {

// The layout of the pixels stays as it came, since a wider one could make the image several times larger.
struct Picture {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  std::array<png_color, PNG_MAX_PALETTE_LENGTH> palette{};  // black beyond the entries that were given
  // One value for each palette entry from the first on. It may be shorter than the palette, whose
  // remaining entries are opaque, and empty means no transparency.
  std::vector<png_byte> palette_alpha;
  std::vector<png_byte> pixels;

  bool indexed() const { return color_type == PNG_COLOR_TYPE_PALETTE; }

  // The row length follows from the buffer: ten pixels of one bit take two bytes. The pointers
  // lead into `pixels`, which must not be resized while they are in use.
  std::vector<png_bytep> rows() {
    std::vector<png_bytep> starts(height);
    for (size_t row = 0; row < height; ++row) starts[row] = &pixels[row * (pixels.size() / height)];
    return starts;
  }
};

// Neither writes to standard error, as the library's own handlers do.
[[noreturn]] void escapeOnError(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void ignoreWarning(png_structp, png_const_charp) {}

// Serves one call of `measure` or `decode`, because reading uses up `rest_`. The library keeps a
// pointer to this object for `supply`, so it must be neither copied nor moved.
class Decoder {
 public:
  explicit Decoder(std::string_view data)
      : rest_(data),
        png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, escapeOnError, ignoreWarning)),
        info_(png_create_info_struct(png_)) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() { png_destroy_read_struct(&png_, &info_, nullptr); }

  std::optional<ImageSize> measure() {
    // The outcome is ignored, since a valid header gives the size even if a later chunk is
    // damaged.
    readChunksBeforePixels();
    // The row length is set once the header has proved valid.
    if (png_get_rowbytes(png_, info_) == 0) return std::nullopt;
    return ImageSize{png_get_image_width(png_, info_), png_get_image_height(png_, info_)};
  }

  std::optional<Picture> decode() {
    if (!readChunksBeforePixels() || !chooseLayout()) return std::nullopt;
    Picture picture{
        .width = png_get_image_width(png_, info_),
        .height = png_get_image_height(png_, info_),
        .bit_depth = png_get_bit_depth(png_, info_),
        .color_type = png_get_color_type(png_, info_),
    };
    if (picture.indexed()) copyPalette(picture);

    picture.pixels.resize(png_get_rowbytes(png_, info_) * picture.height);
    std::vector<png_bytep> rows = picture.rows();
    const bool complete = survives(png_jmpbuf(png_), [&] {
      png_read_image(png_, rows.data());
      // Reads through to the closing chunk, so a file cut off after its pixels is refused as well.
      png_read_end(png_, nullptr);
    });
    if (!complete) return std::nullopt;
    return picture;
  }

 private:
  static void supply(png_structp png, png_bytep out, size_t count) {
    std::string_view& rest = static_cast<Decoder*>(png_get_io_ptr(png))->rest_;
    // libpng expects exactly `count` bytes. png_error does not return, so nothing is copied from a
    // short rest.
    if (count > rest.size()) png_error(png, "truncated");
    rest.remove_prefix(rest.copy(reinterpret_cast<char*>(out), count));
  }

  bool readChunksBeforePixels() {
    // This covers both allocations: without a read struct there is no info struct either.
    if (info_ == nullptr) throw std::bad_alloc();
    return survives(png_jmpbuf(png_), [&] {
      png_set_read_fn(png_, this, supply);
      // Lifts the library's own limit on the sides, so that `measure` can report any size the
      // format allows. Judging that size before decoding is left to the caller.
      png_set_user_limits(png_, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
      // Skips every ancillary chunk but transparency, so compressed text and profiles are never inflated.
      png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
      png_read_info(png_, info_);
    });
  }

  // Has to run before `decode` asks for the layout, because the update changes what the info
  // struct reports. A transparent colour in an RGB image becomes an alpha channel: 100 pixels of 8
  // bits grow from 300 to 400 bytes a row. Indexed images keep their indices, and their
  // transparency travels with the palette.
  bool chooseLayout() {
    return survives(png_jmpbuf(png_), [&] {
      const bool indexed = png_get_color_type(png_, info_) == PNG_COLOR_TYPE_PALETTE;
      if (!indexed && png_get_valid(png_, info_, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png_);
      png_set_interlace_handling(png_);
      png_read_update_info(png_, info_);
    });
  }

  // The library owns both arrays and frees them with the Decoder, which the Picture outlives, so
  // they are copied.
  void copyPalette(Picture& picture) {
    png_colorp colors = nullptr;
    png_bytep alpha = nullptr;
    int count = 0;
    if (png_get_PLTE(png_, info_, &colors, &count) != 0) std::copy_n(colors, count, picture.palette.begin());
    if (png_get_tRNS(png_, info_, &alpha, &count, nullptr) != 0) picture.palette_alpha.assign(alpha, alpha + count);
  }

  std::string_view rest_;
  png_structp png_;
  png_infop info_;
};

std::string encode(Picture& picture) {
  MemoryStream out;
  std::vector<png_bytep> rows = picture.rows();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, escapeOnError, ignoreWarning);
  png_infop info = png_create_info_struct(png);
  // A failed write struct leaves `info` null too, and the jump buffer is then not touched.
  const bool encoded = info != nullptr && survives(png_jmpbuf(png), [&] {
    png_init_io(png, out.get());
    png_set_IHDR(png, info, picture.width, picture.height, picture.bit_depth, picture.color_type, PNG_INTERLACE_NONE,
        PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // A full palette leaves no index without a colour.
    if (picture.indexed()) png_set_PLTE(png, info, picture.palette.data(), 1 << picture.bit_depth);
    // Filled only for indexed images, as the others carry their transparency in the pixels.
    if (!picture.palette_alpha.empty()) {
      png_set_tRNS(png, info, picture.palette_alpha.data(), static_cast<int>(picture.palette_alpha.size()), nullptr);
    }
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
  });
  // Released before the throw, since no destructor would do it.
  png_destroy_write_struct(&png, &info);
  if (!encoded) throw std::runtime_error("PNG encoding failed");
  return out.written();
}

}  // namespace

std::optional<ImageSize> measurePNG(std::string_view data) {
  return Decoder(data).measure();
}

std::optional<std::string> reencodePNG(std::string_view data) {
  std::optional<Picture> picture = Decoder(data).decode();
  if (!picture) return std::nullopt;
  return encode(*picture);
}

}  // namespace parlivox
