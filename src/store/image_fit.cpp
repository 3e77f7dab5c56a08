// Fitting an image into the box: shrunk while decoded, then encoded once, as PNG or as JPEG.
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/try.h"
#include "store/attachments.h"

namespace quarro::store {
namespace {

constexpr const char* kDamaged = "That image is damaged or in a format quarro cannot read.";

void start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("quarro") != 0) return;
    // Every image is seen once; keeping decoded operations around would only hold memory.
    vips_cache_set_max(0);
  });
}

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImageRef = std::unique_ptr<VipsImage, ImageUnref>;

// A PNG target that gives up once the image grows past kLargestPngBytes, so a photo misjudged as
// small enough costs only the start of a PNG encode.
struct CappedPng {
  std::string bytes;
  bool over = false;
};

gint64 write_capped(VipsTargetCustom*, const void* data, gint64 length, CappedPng* png) {
  if (png->bytes.size() + static_cast<std::size_t>(length) > kLargestPngBytes) {
    png->over = true;
    return -1;
  }
  png->bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
  return length;
}

struct TargetUnref {
  void operator()(VipsTargetCustom* target) const { g_object_unref(target); }
};

// The image shrunk into the box while it is loaded, as vipsthumbnail does: a JPEG is decoded at a
// fraction of its size, so a photo never takes the memory of its full decode. Lazy: pixels are
// decoded, top to bottom, as an encoder asks for them.
ImageRef shrink_into_box(std::string_view bytes) {
  VipsImage* shrunk = nullptr;
  if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &shrunk, kImageBox, "height", kImageBox,
                            "size", VIPS_SIZE_DOWN, "no_rotate", TRUE, "fail_on", VIPS_FAIL_ON_ERROR, nullptr) != 0) {
    vips_error_clear();
    return nullptr;
  }
  return ImageRef(shrunk);
}

// The PNG size of the fitted image per byte of the source, taken low. A JPEG stores a photo in a
// fifth to a tenth of its PNG; a PNG shrunk keeps about its bytes per pixel, though one written
// with faster compression may take up to twice what the encoder here makes of it. Nothing is
// guessed of a WebP, whose lossy and lossless forms look alike by size.
constexpr double kPngPerJpegByte = 3.0;
constexpr double kPngPerPngByte = 0.5;

// The PNG size of the fitted image guessed from the source's size and pixels, without decoding.
double guessed_png_bytes(std::string_view bytes, std::string_view media_type, std::uint32_t width,
                         std::uint32_t height) {
  const std::uint32_t longest = std::max(width, height);
  if (longest == 0) return 0;
  const double scale = std::min(1.0, static_cast<double>(kImageBox) / longest);
  const double per_byte = media_type == "image/jpeg" ? kPngPerJpegByte : media_type == "image/png" ? kPngPerPngByte : 0.0;
  return static_cast<double>(bytes.size()) * per_byte * scale * scale;
}

// The PNG encoding when it stays within kLargestPngBytes; nullopt when it does not.
std::expected<std::optional<std::string>, std::string> png_within_cap(VipsImage* image) {
  CappedPng png;
  std::unique_ptr<VipsTargetCustom, TargetUnref> target(vips_target_custom_new());
  g_signal_connect(target.get(), "write", G_CALLBACK(write_capped), &png);
  // The pixels are decoded as they are encoded: a failure other than the cap is a damaged file.
  if (vips_pngsave_target(image, VIPS_TARGET(target.get()), nullptr) != 0) {
    vips_error_clear();
    if (png.over) return std::optional<std::string>();
    return std::unexpected(kDamaged);
  }
  return std::optional<std::string>(std::move(png.bytes));
}

gint64 append_written(VipsTargetCustom*, const void* data, gint64 length, std::string* out) {
  out->append(static_cast<const char*>(data), static_cast<std::size_t>(length));
  return length;
}

std::expected<std::string, std::string> jpeg_of(VipsImage* image) {
  std::string jpeg;
  std::unique_ptr<VipsTargetCustom, TargetUnref> target(vips_target_custom_new());
  g_signal_connect(target.get(), "write", G_CALLBACK(append_written), &jpeg);
  if (vips_jpegsave_target(image, VIPS_TARGET(target.get()), "Q", kJpegQuality, nullptr) != 0) {
    vips_error_clear();
    return std::unexpected(kDamaged);
  }
  return jpeg;
}

FittedImage fitted_as(std::string data, const char* media_type, VipsImage* image) {
  return FittedImage{std::move(data), media_type, static_cast<std::uint32_t>(vips_image_get_width(image)),
                     static_cast<std::uint32_t>(vips_image_get_height(image))};
}

// PNG while it stays within kLargestPngBytes, JPEG otherwise. The format is chosen before the one
// encode, from a guess at the PNG size; a PNG that outgrows the cap all the same is dropped and the
// image decoded again for the JPEG.
std::expected<FittedImage, std::string> encode_fitted(std::string_view bytes, std::string_view media_type,
                                                      std::uint32_t width, std::uint32_t height) {
  const bool surely_jpeg = guessed_png_bytes(bytes, media_type, width, height) > static_cast<double>(kLargestPngBytes);
  ImageRef shrunk = shrink_into_box(bytes);
  if (!shrunk) return std::unexpected(kDamaged);
  if (!surely_jpeg) {
    if (auto png = QUARRO_TRY(png_within_cap(shrunk.get()))) return fitted_as(std::move(*png), "image/png", shrunk.get());
    // The pipeline has been read once, top to bottom; the JPEG reads it anew.
    shrunk = shrink_into_box(bytes);
    if (!shrunk) return std::unexpected(kDamaged);
  }
  auto jpeg = QUARRO_TRY(jpeg_of(shrunk.get()));
  return fitted_as(std::move(jpeg), "image/jpeg", shrunk.get());
}

}  // namespace

std::expected<FittedImage, std::string> decode_and_fit_image(std::string_view bytes, std::string_view media_type) {
  start_vips();
  if (!vips_foreign_find_load_buffer(bytes.data(), bytes.size())) {
    vips_error_clear();
    return std::unexpected(kDamaged);
  }
  // Opening reads only the header; pixels are decoded when something asks for them.
  ImageRef image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on", VIPS_FAIL_ON_ERROR,
                                            nullptr));
  if (!image) {
    vips_error_clear();
    return std::unexpected(kDamaged);
  }
  const auto width = static_cast<std::uint32_t>(vips_image_get_width(image.get()));
  const auto height = static_cast<std::uint32_t>(vips_image_get_height(image.get()));
  if (media_type == "image/gif") return FittedImage{std::string(bytes), std::string(media_type), width, height};
  const bool fits_box = std::max(width, height) <= kImageBox;
  if (fits_box && bytes.size() <= kLargestPngBytes)
    return FittedImage{std::string(bytes), std::string(media_type), width, height};

  if (static_cast<std::uint64_t>(width) * height > kLargestDecodedPixels)
    return std::unexpected(fmt::format("That image is {} × {} pixels — quarro can shrink images of up to {} megapixels.",
                                       width, height, kLargestDecodedPixels / 1'000'000));
  image.reset();
  return encode_fitted(bytes, media_type, width, height);
}

}  // namespace quarro::store
