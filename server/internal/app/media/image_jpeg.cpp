/*
 * Measures, checks and re-encodes JPEG data through libjpeg. A Decoder reads the headers, and for
 * a full decode also the pixels, into a Picture of grey or RGB samples, which `encode` compresses
 * anew without carrying over any markers. The library reports errors by calling back into
 * StrictErrors, which jumps out to the enclosing `survives`. Buffers are therefore allocated
 * between those calls and not inside them.
 */
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

#include "media/codec_support.h"
#include "media/image.h"

namespace parlivox {
namespace {

// A progressive image has about ten. Each further one costs a pass over all pixels for a few bytes of input.
constexpr int kMaxScans = 100;

constexpr int kRGBChannels = 3;
constexpr int kCMYKChannels = 4;

// Grey or RGB, one byte for each channel.
struct Picture {
  JDIMENSION width = 0;
  JDIMENSION height = 0;
  int channels = 0;
  std::vector<JSAMPLE> pixels;

  JSAMPROW row(size_t index) { return &pixels[index * width * static_cast<size_t>(channels)]; }
};

// Left to itself the library ends the process on an error, and paints missing data grey with only a warning.
struct StrictErrors : jpeg_error_mgr {
  StrictErrors() {
    jpeg_std_error(this);
    error_exit = abandon;
    emit_message = judgeMessage;
  }

  // The cast holds only for a codec whose `err` is a StrictErrors, and the jump only while the
  // `survives` that filled `escape` is still running.
  [[noreturn]] static void abandon(j_common_ptr codec) {
    std::longjmp(static_cast<StrictErrors*>(codec->err)->escape, 1);
  }

  // A negative level is a warning, and other levels are mere traces, which are dropped. The four
  // codes listed leave the pixels as they are. Any other warning, such as the one for data that
  // ends early, counts as failure.
  static void judgeMessage(j_common_ptr codec, int level) {
    const bool warning = level < 0;
    const int code = codec->err->msg_code;
    const bool pixels_unharmed = code == JWRN_EXTRANEOUS_DATA || code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM ||
                                 code == JWRN_NOT_SEQUENTIAL;
    if (warning && !pixels_unharmed) abandon(codec);
  }

  std::jmp_buf escape;
};

// The library calls this as it works through the input, so a file is given up when its scan 101
// begins. The cast needs a decompressor, the only kind of codec that gets this monitor.
void limitScans(j_common_ptr codec) {
  if (reinterpret_cast<j_decompress_ptr>(codec)->input_scan_number > kMaxScans) StrictErrors::abandon(codec);
}

// Files with Adobe's marker, which is nearly all of them, store the inks inverted.
void convertCMYKToRGB(Picture& picture, bool inverted) {
  // Works in place, which is possible because three bytes are written for every four read, so
  // `out` never overtakes `in`. With inverted inks, a channel of 200 and a black of 128 give 200 *
  // 128 / 255, which is 100.
  const auto light = [inverted](JSAMPLE ink) { return inverted ? ink : MAXJSAMPLE - ink; };
  size_t out = 0;
  for (size_t in = 0; in < picture.pixels.size(); in += kCMYKChannels) {
    const int brightness = light(picture.pixels[in + kRGBChannels]);
    for (size_t channel = 0; channel < kRGBChannels; ++channel) {
      picture.pixels[out++] = static_cast<JSAMPLE>(light(picture.pixels[in + channel]) * brightness / MAXJSAMPLE);
    }
  }
  picture.pixels.resize(out);
  picture.channels = kRGBChannels;
}

// Good for one call of `measure` or `decode`, since each creates the codec afresh. It cannot be
// copied because the codec points at the error handler and progress monitor in the same object.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) { codec_.err = &errors_; }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() { jpeg_destroy_decompress(&codec_); }

  std::optional<ImageSize> measure() {
    // The outcome is ignored, because damage after the frame header does not change the size that
    // was read.
    readSegmentsBeforeScan();
    // The size is set as soon as the frame header has been read.
    if (codec_.num_components == 0) return std::nullopt;
    return ImageSize{codec_.image_width, codec_.image_height};
  }

  std::optional<Picture> decode() {
    if (!readSegmentsBeforeScan() || codec_.out_color_space == JCS_UNKNOWN) return std::nullopt;
    // Set only now because creating the codec clears the struct, apart from `err`.
    codec_.progress = &progress_;
    if (!survives(errors_.escape, [&] { jpeg_start_decompress(&codec_); })) return std::nullopt;

    // The output dimensions are known only after the start. The product is taken in size_t, as 32
    // bits could overflow.
    Picture picture{.width = codec_.output_width, .height = codec_.output_height, .channels = codec_.output_components};
    picture.pixels.resize(size_t{picture.width} * picture.height * static_cast<size_t>(picture.channels));
    const bool inverted = codec_.saw_Adobe_marker != 0;
    const bool complete = survives(errors_.escape, [&] {
      while (codec_.output_scanline < picture.height) {
        JSAMPROW row = picture.row(codec_.output_scanline);
        jpeg_read_scanlines(&codec_, &row, 1);
      }
      // Reads on to the end of the image, so data cut off after the last row is refused too.
      jpeg_finish_decompress(&codec_);
    });
    if (!complete) return std::nullopt;
    if (picture.channels == kCMYKChannels) convertCMYKToRGB(picture, inverted);
    return picture;
  }

 private:
  bool readSegmentsBeforeScan() {
    return survives(errors_.escape, [&] {
      jpeg_create_decompress(&codec_);
      jpeg_mem_src(&codec_, reinterpret_cast<const unsigned char*>(data_.data()), data_.size());
      jpeg_read_header(&codec_, TRUE);
    });
  }

  std::string_view data_;
  StrictErrors errors_;
  jpeg_progress_mgr progress_{.progress_monitor = limitScans};
  jpeg_decompress_struct codec_{};
};

std::string encode(Picture& picture, int quality) {
  MemoryStream out;
  StrictErrors errors;
  jpeg_compress_struct codec{.err = &errors};
  const bool encoded = survives(errors.escape, [&] {
    jpeg_create_compress(&codec);
    jpeg_stdio_dest(&codec, out.get());
    codec.image_width = picture.width;
    codec.image_height = picture.height;
    codec.input_components = picture.channels;
    // Must precede jpeg_set_defaults, which derives the file's colour space from it. Four channels
    // do not occur, as `decode` has already converted them.
    codec.in_color_space = picture.channels == kRGBChannels ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&codec);
    jpeg_set_quality(&codec, quality, TRUE);
    jpeg_start_compress(&codec, TRUE);
    while (codec.next_scanline < picture.height) {
      JSAMPROW row = picture.row(codec.next_scanline);
      jpeg_write_scanlines(&codec, &row, 1);
    }
    jpeg_finish_compress(&codec);
  });
  // The codec is a C struct without a destructor, so it is released here before either the throw
  // or the return.
  jpeg_destroy_compress(&codec);
  if (!encoded) throw std::runtime_error("JPEG encoding failed");
  return out.written();
}

}  // namespace

std::optional<ImageSize> measureJPEG(std::string_view data) {
  return Decoder(data).measure();
}

std::optional<std::string> reencodeJPEG(std::string_view data, int quality) {
  std::optional<Picture> picture = Decoder(data).decode();
  if (!picture) return std::nullopt;
  return encode(*picture, quality);
}

bool intactJPEG(std::string_view data) {
  return Decoder(data).decode().has_value();
}

}  // namespace parlivox
