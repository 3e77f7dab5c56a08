#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/format.h>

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

std::uint32_t scaled_side(std::uint32_t side, double ratio) {
  return static_cast<std::uint32_t>(std::max(1L, std::lround(static_cast<double>(side) * ratio)));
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
  if (std::max(width, height) <= kImageBox || media_type == "image/gif")
    return FittedImage{std::string(bytes), std::string(media_type), width, height};

  if (static_cast<std::uint64_t>(width) * height > kLargestDecodedPixels)
    return std::unexpected(fmt::format("That image is {} × {} pixels — quarro can shrink images of up to {} megapixels.",
                                       width, height, kLargestDecodedPixels / 1'000'000));
  ImageRef decoded(vips_image_copy_memory(image.get()));
  if (!decoded) {
    vips_error_clear();
    return std::unexpected(kDamaged);
  }
  const double ratio = std::min(static_cast<double>(kImageBox) / width, static_cast<double>(kImageBox) / height);
  const std::uint32_t new_width = scaled_side(width, ratio);
  const std::uint32_t new_height = scaled_side(height, ratio);
  VipsImage* resized_raw = nullptr;
  if (vips_resize(decoded.get(), &resized_raw, static_cast<double>(new_width) / width, "vscale",
                  static_cast<double>(new_height) / height, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0)
    return std::unexpected(fmt::format("could not resize that image: {}", take_vips_error()));
  ImageRef resized(resized_raw);
  void* png = nullptr;
  std::size_t png_len = 0;
  if (vips_pngsave_buffer(resized.get(), &png, &png_len, nullptr) != 0)
    return std::unexpected(fmt::format("could not resize that image: {}", take_vips_error()));
  std::string data(static_cast<const char*>(png), png_len);
  g_free(png);
  return FittedImage{std::move(data), "image/png", static_cast<std::uint32_t>(vips_image_get_width(resized.get())),
                     static_cast<std::uint32_t>(vips_image_get_height(resized.get()))};
}

}  // namespace quarro::store
