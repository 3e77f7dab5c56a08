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

std::string take_vips_error() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? std::string("unknown error") : text;
}

struct ImageUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImageRef = std::unique_ptr<VipsImage, ImageUnref>;

// A PNG target that gives up once the image grows past kLargestPngBytes, so a photo that will be
// stored as JPEG costs only the start of a PNG encode.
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

// The PNG encoding when it stays within kLargestPngBytes; nullopt when it does not.
std::expected<std::optional<std::string>, std::string> png_within_cap(VipsImage* image) {
  CappedPng png;
  std::unique_ptr<VipsTargetCustom, TargetUnref> target(vips_target_custom_new());
  g_signal_connect(target.get(), "write", G_CALLBACK(write_capped), &png);
  if (vips_pngsave_target(image, VIPS_TARGET(target.get()), nullptr) != 0) {
    const std::string error = take_vips_error();
    if (png.over) return std::optional<std::string>();
    return std::unexpected(fmt::format("could not resize that image: {}", error));
  }
  return std::optional<std::string>(std::move(png.bytes));
}

std::expected<std::string, std::string> jpeg_of(VipsImage* image) {
  void* jpeg = nullptr;
  std::size_t jpeg_len = 0;
  if (vips_jpegsave_buffer(image, &jpeg, &jpeg_len, "Q", kJpegQuality, nullptr) != 0)
    return std::unexpected(fmt::format("could not resize that image: {}", take_vips_error()));
  std::string data(static_cast<const char*>(jpeg), jpeg_len);
  g_free(jpeg);
  return data;
}

// PNG while it stays within kLargestPngBytes, JPEG otherwise.
std::expected<FittedImage, std::string> encode_fitted(VipsImage* image) {
  const auto width = static_cast<std::uint32_t>(vips_image_get_width(image));
  const auto height = static_cast<std::uint32_t>(vips_image_get_height(image));
  if (auto png = QUARRO_TRY(png_within_cap(image))) return FittedImage{std::move(*png), "image/png", width, height};
  return FittedImage{QUARRO_TRY(jpeg_of(image)), "image/jpeg", width, height};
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
  // Shrunk while loading, as vipsthumbnail does: a JPEG is decoded at a fraction of its size, so a
  // photo never takes the memory of its full decode. Kept in memory, as it may be encoded twice.
  VipsImage* shrunk_raw = nullptr;
  if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &shrunk_raw, kImageBox, "height",
                            kImageBox, "size", VIPS_SIZE_DOWN, "no_rotate", TRUE, "fail_on", VIPS_FAIL_ON_ERROR,
                            nullptr) != 0) {
    vips_error_clear();
    return std::unexpected(kDamaged);
  }
  ImageRef shrunk(shrunk_raw);
  ImageRef fitted(vips_image_copy_memory(shrunk.get()));
  if (!fitted) {
    vips_error_clear();
    return std::unexpected(kDamaged);
  }
  return encode_fitted(fitted.get());
}

}  // namespace quarro::store
