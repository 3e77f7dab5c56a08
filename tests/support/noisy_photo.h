// Photo-like and screenshot-like images made at run time, so no big sample file is kept in the
// repository: grey noise in 2×2 blocks compresses like a camera photo as JPEG and stays large as PNG
// once shrunk; flat blocks of colour compress like a screenshot as PNG.
#pragma once

#include <vips/vips.h>

#include <string>

namespace quarro::test {

// Noise of `block`-pixel squares, `bands` bands of bytes, the last one an alpha ramp when `alpha`;
// encoded as JPEG at `quality` or, with quality 0, as PNG. Empty when libvips fails; libvips must be started.
inline std::string noise_image(int width, int height, int block, int quality, bool alpha = false) {
  VipsImage* noise = nullptr;
  VipsImage* blocks = nullptr;
  VipsImage* ramp = nullptr;
  VipsImage* colour = nullptr;
  VipsImage* bytes = nullptr;
  std::string out;
  const int across = (width + block - 1) / block, down = (height + block - 1) / block;
  VipsImage* bands[4] = {};
  if (vips_gaussnoise(&noise, across, down, "sigma", 20.0, "mean", 128.0, nullptr) == 0 &&
      vips_zoom(noise, &blocks, block, block, nullptr) == 0 &&
      (!alpha || vips_xyz(&ramp, width, height, nullptr) == 0)) {
    VipsImage* cropped = nullptr;
    VipsImage* alpha_band = nullptr;
    bool ok = vips_crop(blocks, &cropped, 0, 0, width, height, nullptr) == 0;
    // The ramp's x coordinate, scaled to 0..255, as the alpha band.
    if (ok && alpha) ok = vips_extract_band(ramp, &alpha_band, 0, nullptr) == 0;
    if (ok && alpha) {
      VipsImage* scaled = nullptr;
      ok = vips_linear1(alpha_band, &scaled, 255.0 / width, 0.0, nullptr) == 0;
      g_object_unref(alpha_band);
      alpha_band = scaled;
    }
    bands[0] = bands[1] = bands[2] = cropped;
    bands[3] = alpha_band;
    void* buffer = nullptr;
    std::size_t length = 0;
    if (ok && vips_bandjoin(bands, &colour, alpha ? 4 : 3, nullptr) == 0 &&
        vips_cast_uchar(colour, &bytes, nullptr) == 0 &&
        (quality > 0 ? vips_jpegsave_buffer(bytes, &buffer, &length, "Q", quality, nullptr)
                     : vips_pngsave_buffer(bytes, &buffer, &length, "compression", 1, nullptr)) == 0) {
      out.assign(static_cast<const char*>(buffer), length);
      g_free(buffer);
    }
    for (VipsImage* image : {cropped, alpha_band})
      if (image) g_object_unref(image);
  }
  for (VipsImage* image : {noise, blocks, ramp, colour, bytes})
    if (image) g_object_unref(image);
  return out;
}

// A camera-like photo as JPEG at `quality`.
inline std::string noisy_photo_jpeg(int width, int height, int quality = 90) {
  return noise_image(width, height, 2, quality);
}

}  // namespace quarro::test
