// A photo-like JPEG made at run time: grey noise in 2×2 blocks compresses like a camera photo as
// JPEG and stays large as PNG once shrunk, so no big sample file is kept in the repository.
#pragma once

#include <vips/vips.h>

#include <string>

namespace quarro::test {

// Empty when libvips fails; libvips must be started.
inline std::string noisy_photo_jpeg(int width, int height) {
  VipsImage* noise = nullptr;
  VipsImage* blocks = nullptr;
  VipsImage* bands[3] = {};
  VipsImage* colour = nullptr;
  VipsImage* bytes = nullptr;
  std::string out;
  if (vips_gaussnoise(&noise, width / 2, height / 2, "sigma", 20.0, "mean", 128.0, nullptr) == 0 &&
      vips_zoom(noise, &blocks, 2, 2, nullptr) == 0) {
    bands[0] = bands[1] = bands[2] = blocks;
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_bandjoin(bands, &colour, 3, nullptr) == 0 && vips_cast_uchar(colour, &bytes, nullptr) == 0 &&
        vips_jpegsave_buffer(bytes, &buffer, &length, "Q", 90, nullptr) == 0) {
      out.assign(static_cast<const char*>(buffer), length);
      g_free(buffer);
    }
  }
  for (VipsImage* image : {noise, blocks, colour, bytes})
    if (image) g_object_unref(image);
  return out;
}

}  // namespace quarro::test
