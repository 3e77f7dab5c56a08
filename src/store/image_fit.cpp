// Fitting an image into the box: shrunk while decoded, one image at a time within a memory budget,
// then encoded as PNG or as JPEG. libvips, with the thirty-odd libraries of its loaders, is opened
// when the first image is fitted, so a session that stages no image never maps it.
#include <dlfcn.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/try.h"
#include "store/attachments.h"

namespace quarro::store {
namespace {

constexpr const char* kDamaged = "That image is damaged or in a format quarro cannot read.";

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

// Set while a PNG is being given up on: the encoder reports the refused write as a warning, which
// is no news to anyone.
std::atomic<bool> giving_up_png{false};

void drop_refused_write_warning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (giving_up_png.load() && message && std::strcmp(message, "not enough data") == 0) return;
  g_log_default_handler(domain, level, message, nullptr);
}

gint64 write_capped(VipsTargetCustom*, const void* data, gint64 length, CappedPng* png) {
  if (png->bytes.size() + static_cast<std::size_t>(length) > kLargestPngBytes) {
    png->over = true;
    giving_up_png = true;
    return -1;
  }
  png->bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
  return length;
}

// The libvips functions used here, looked up in the library once it is opened.
#define QUARRO_VIPS_FUNCTIONS(X)                                                                                      \
  X(vips_init) X(vips_version) X(vips_concurrency_get) X(vips_concurrency_set) X(vips_cache_set_max)                \
  X(vips_thumbnail_buffer) X(vips_image_hasalpha) X(vips_image_get_typeof) X(vips_image_get_int)                   \
  X(vips_image_get_width) X(vips_image_get_height) X(vips_image_get_bands) X(vips_image_get_format)                \
  X(vips_format_sizeof) X(vips_image_get_string) X(vips_error_buffer) X(vips_error_clear) X(vips_target_custom_new) \
  X(vips_pngsave_target) X(vips_crop) X(vips_arrayjoin) X(vips_jpegsave_target) X(vips_image_copy_memory)          \
  X(vips_foreign_find_load_buffer) X(vips_image_new_from_buffer)

struct Vips {
#define QUARRO_VIPS_MEMBER(name) decltype(&::name) name = nullptr;
  QUARRO_VIPS_FUNCTIONS(QUARRO_VIPS_MEMBER)
#undef QUARRO_VIPS_MEMBER
};

// Set once libvips is open and started; never unloaded.
const Vips* lib = nullptr;

// The threads libvips would give a decode on this machine, read once it has started.
std::atomic<int> machine_threads{1};

// Opens libvips by the ABI this program was built against, as the loader would have at start.
std::expected<void, std::string> open_vips() {
  const int abi = VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE;
  const std::string soname = fmt::format("libvips.so.{}", abi);
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(fmt::format("{}", dlerror()));
  auto table = std::make_unique<Vips>();
  bool complete = true;
#define QUARRO_VIPS_LOOKUP(name)                                              \
  table->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  complete = complete && table->name != nullptr;
  QUARRO_VIPS_FUNCTIONS(QUARRO_VIPS_LOOKUP)
#undef QUARRO_VIPS_LOOKUP
  std::string refused;
  if (!complete) refused = fmt::format("{} lacks a function quarro uses", soname);
  else if (const int found = table->vips_version(3) - table->vips_version(5); found != abi)
    refused = fmt::format("{} has ABI version {}", soname, found);
  else if (table->vips_init("quarro") != 0) refused = fmt::format("{} did not start", soname);
  // Left open when refused: a started or half-started libvips has registered types that must stay.
  if (!refused.empty()) return std::unexpected(refused);
  lib = table.release();
  return {};
}

// Opens and starts libvips on the first call; the answer of that call stands for the process.
const std::expected<void, std::string>& start_vips() {
  static const std::expected<void, std::string> started = [] {
    auto opened = open_vips();
    if (!opened) return opened;
    machine_threads = std::max(1, lib->vips_concurrency_get());
    // Every image is seen once; keeping decoded operations around would only hold memory.
    lib->vips_cache_set_max(0);
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, drop_refused_write_warning, nullptr);
    return opened;
  }();
  return started;
}

struct TargetUnref {
  void operator()(VipsTargetCustom* target) const { g_object_unref(target); }
};

// The image shrunk into the box while it is loaded, as vipsthumbnail does: a JPEG is decoded at a
// fraction of its size, so a photo never takes the memory of its full decode. Lazy: pixels are
// decoded, top to bottom, as an encoder asks for them. Null with libvips' error left for decode_failure.
ImageRef shrink_into_box(std::string_view bytes) {
  VipsImage* shrunk = nullptr;
  if (lib->vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &shrunk, kImageBox, "height",
                                 kImageBox, "size", VIPS_SIZE_DOWN, "no_rotate", TRUE, "fail_on", VIPS_FAIL_ON_ERROR,
                                 nullptr) != 0)
    return nullptr;
  return ImageRef(shrunk);
}

// The PNG size of the fitted image per byte of the source, taken low. A PNG shrunk keeps about its
// bytes per pixel, though one written with faster compression may take up to twice what the
// encoder here makes of it. Nothing is guessed of a WebP, whose lossy and lossless forms look alike by size.
constexpr double kPngPerPngByte = 0.5;

// The PNG size of the fitted image guessed from the source's size and pixels, without decoding.
double guessed_png_bytes(std::string_view bytes, std::string_view media_type, std::uint32_t width,
                         std::uint32_t height) {
  const std::uint32_t longest = std::max(width, height);
  if (longest == 0 || media_type != "image/png") return 0;
  const double scale = std::min(1.0, static_cast<double>(kImageBox) / longest);
  return static_cast<double>(bytes.size()) * kPngPerPngByte * scale * scale;
}

// Whether a WebP holds a lossy (VP8) image rather than a lossless (VP8L) one, read from its chunks.
bool lossy_webp(std::string_view bytes) {
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string_view fourcc = bytes.substr(at, 4);
    if (fourcc == "VP8 ") return true;
    if (fourcc == "VP8L") return false;
    const auto size = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 4])) |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 5])) << 8 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 6])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 7])) << 24;
    at += 8 + static_cast<std::size_t>(size) + (size & 1);
  }
  return false;
}

// A photograph stored lossily and without transparency: a PNG of it would weigh five to ten times
// the source and outgrow the cap, so it is encoded once, straight to JPEG. The rest (PNG, lossless
// WebP, anything with alpha) is tried as PNG first.
bool photographic(std::string_view bytes, std::string_view media_type, VipsImage* header) {
  if (lib->vips_image_hasalpha(header)) return false;
  return media_type == "image/jpeg" || (media_type == "image/webp" && lossy_webp(bytes));
}

// The bytes the decoder holds whole before its first row is known. A JPEG decodes a few lines at a
// time, at a fraction of its size, and a PNG or WebP row by row, so their cost is small whatever the
// canvas; an interlaced PNG is decoded whole before its first row is known, and a progressive JPEG
// keeps every coefficient of the full image (two bytes each, the colour planes at their subsampled size).
std::uint64_t whole_decode_bytes(VipsImage* header, std::string_view media_type) {
  int interlaced = 0;
  if (lib->vips_image_get_typeof(header, "interlaced") == 0 ||
      lib->vips_image_get_int(header, "interlaced", &interlaced) != 0 || !interlaced)
    return 0;
  const auto pixels =
      static_cast<std::uint64_t>(lib->vips_image_get_width(header)) * lib->vips_image_get_height(header);
  const auto bands = static_cast<std::uint64_t>(lib->vips_image_get_bands(header));
  if (media_type != "image/jpeg") return pixels * bands * lib->vips_format_sizeof(lib->vips_image_get_format(header));
  // Per four pixels: four samples of the first plane and, for each other plane, four, two or one.
  std::uint64_t per_four = 4 * bands;
  const char* subsample = nullptr;
  if (bands > 1 && lib->vips_image_get_typeof(header, "jpeg-chroma-subsample") != 0 &&
      lib->vips_image_get_string(header, "jpeg-chroma-subsample", &subsample) == 0 && subsample) {
    if (std::strncmp(subsample, "4:2:0", 5) == 0) per_four = 4 + (bands - 1);
    else if (std::strncmp(subsample, "4:2:2", 5) == 0) per_four = 4 + 2 * (bands - 1);
  }
  return pixels * per_four / 4 * 2;
}

// While the rows stream through the shrink, libvips holds a band of them as wide as the image it
// loaded: about a thousand rows for the pipeline and some five hundred more for each thread at work
// on it (measured with libvips 8.14 on PNGs 3,000 to 10,000 pixels across). A PNG is loaded at its
// full width, as nothing shrinks it while it loads; a JPEG or WebP is loaded already shrunk towards
// the box, so its band stays small.
constexpr std::uint64_t kBandRows = 1024;
constexpr std::uint64_t kBandRowsPerThread = 512;

// The bytes of one loaded row as the shrink works on it: an image with alpha is premultiplied into
// floats first; 0 where the loader shrinks.
std::uint64_t streamed_row_bytes(VipsImage* header, std::string_view media_type) {
  if (media_type != "image/png") return 0;
  const auto bands = static_cast<std::uint64_t>(lib->vips_image_get_bands(header));
  const std::uint64_t sample =
      lib->vips_image_hasalpha(header) ? sizeof(float) : lib->vips_format_sizeof(lib->vips_image_get_format(header));
  return static_cast<std::uint64_t>(lib->vips_image_get_width(header)) * bands * sample;
}

std::uint64_t band_bytes(std::uint64_t row_bytes, std::uint64_t height, int threads) {
  return row_bytes * std::min(height, kBandRows + kBandRowsPerThread * static_cast<std::uint64_t>(threads));
}

std::string too_large_to_decode(std::uint32_t width, std::uint32_t height, std::uint64_t needed, bool interlaced) {
  constexpr std::uint64_t kMb = 1024 * 1024;
  return fmt::format(
      "That image is {} × {} pixels and would take {} MB to decode — quarro can shrink images that take up to {} MB. "
      "{}",
      width, height, (needed + kMb - 1) / kMb, kLargestDecodeBytes / kMb,
      interlaced ? "Saving it without interlacing or at 8 bits a channel helps." : "Saving it narrower helps.");
}

// libvips' threads for one decode, put back when it is over.
class DecodeThreads {
 public:
  explicit DecodeThreads(int threads) : before_(lib->vips_concurrency_get()) { lib->vips_concurrency_set(threads); }
  ~DecodeThreads() { lib->vips_concurrency_set(before_); }
  DecodeThreads(const DecodeThreads&) = delete;
  DecodeThreads& operator=(const DecodeThreads&) = delete;

 private:
  int before_;
};

// A failed decode: an image the decoder had no memory for is too large, not damaged.
std::string decode_failure(std::uint32_t width, std::uint32_t height) {
  const bool no_memory = std::strstr(lib->vips_error_buffer(), "out of memory") != nullptr;
  lib->vips_error_clear();
  if (no_memory)
    return fmt::format("That image is {} × {} pixels — too large to decode in the memory quarro has.", width, height);
  return kDamaged;
}

// The PNG encoding when it stays within kLargestPngBytes; nullopt when it does not. The pixels are
// decoded as they are encoded: the error is decode_failure's.
std::expected<std::optional<std::string>, std::string> png_within_cap(VipsImage* image, std::uint32_t width,
                                                                      std::uint32_t height) {
  CappedPng png;
  // Room for the largest PNG kept: the bytes are copied by no growth, and pages never written to are
  // never taken.
  png.bytes.reserve(kLargestPngBytes);
  std::unique_ptr<VipsTargetCustom, TargetUnref> target(lib->vips_target_custom_new());
  g_signal_connect(target.get(), "write", G_CALLBACK(write_capped), &png);
  const int failed = lib->vips_pngsave_target(image, reinterpret_cast<VipsTarget*>(target.get()), nullptr);
  giving_up_png = false;
  if (failed != 0) {
    if (png.over) {
      lib->vips_error_clear();
      return std::optional<std::string>();
    }
    return std::unexpected(decode_failure(width, height));
  }
  return std::optional<std::string>(std::move(png.bytes));
}

gint64 count_written(VipsTargetCustom*, const void*, gint64 length, std::size_t* written) {
  *written += static_cast<std::size_t>(length);
  return length;
}

// Whether the PNG of the image would plainly outgrow kLargestPngBytes, judged from a sixteenth of its
// rows in strips spread over its height, encoded as one PNG: a noisy image (a photo with alpha, say)
// then goes to JPEG without encoding most of a PNG first. Only an estimate half again past the cap
// counts, so an image near the cap is still decided by its full PNG.
bool png_plainly_past_cap(VipsImage* image) {
  constexpr int kStrips = 24;
  const int width = lib->vips_image_get_width(image), height = lib->vips_image_get_height(image);
  const int rows = height / (kStrips * 16);
  if (rows == 0) return false;
  std::vector<VipsImage*> strips;
  for (int i = 0; i < kStrips; ++i) {
    VipsImage* strip = nullptr;
    const int top = static_cast<int>(static_cast<long long>(height - rows) * i / (kStrips - 1));
    if (lib->vips_crop(image, &strip, 0, top, width, rows, nullptr) != 0) break;
    strips.push_back(strip);
  }
  VipsImage* sample = nullptr;
  std::size_t written = 0;
  bool measured =
      strips.size() == kStrips && lib->vips_arrayjoin(strips.data(), &sample, kStrips, "across", 1, nullptr) == 0;
  for (VipsImage* strip : strips) g_object_unref(strip);
  if (measured) {
    ImageRef joined(sample);
    std::unique_ptr<VipsTargetCustom, TargetUnref> target(lib->vips_target_custom_new());
    g_signal_connect(target.get(), "write", G_CALLBACK(count_written), &written);
    measured = lib->vips_pngsave_target(joined.get(), reinterpret_cast<VipsTarget*>(target.get()), nullptr) == 0;
  }
  if (!measured) {
    lib->vips_error_clear();
    return false;
  }
  const double estimate = static_cast<double>(written) * height / (static_cast<double>(rows) * kStrips);
  return estimate > 1.5 * static_cast<double>(kLargestPngBytes);
}

gint64 append_written(VipsTargetCustom*, const void* data, gint64 length, std::string* out) {
  out->append(static_cast<const char*>(data), static_cast<std::size_t>(length));
  return length;
}

std::expected<std::string, std::string> jpeg_of(VipsImage* image, std::uint32_t width, std::uint32_t height) {
  std::string jpeg;
  // Room for a JPEG of a byte a pixel, more than one at this quality takes: as for the PNG, unwritten
  // pages cost nothing.
  jpeg.reserve(static_cast<std::size_t>(lib->vips_image_get_width(image)) * lib->vips_image_get_height(image));
  std::unique_ptr<VipsTargetCustom, TargetUnref> target(lib->vips_target_custom_new());
  g_signal_connect(target.get(), "write", G_CALLBACK(append_written), &jpeg);
  if (lib->vips_jpegsave_target(image, reinterpret_cast<VipsTarget*>(target.get()), "Q", kJpegQuality, nullptr) != 0)
    return std::unexpected(decode_failure(width, height));
  return jpeg;
}

FittedImage fitted_as(std::string data, const char* media_type, VipsImage* image) {
  return FittedImage{std::move(data), media_type, static_cast<std::uint32_t>(lib->vips_image_get_width(image)),
                     static_cast<std::uint32_t>(lib->vips_image_get_height(image))};
}

// A photograph goes straight to JPEG. Anything else is PNG while that stays within kLargestPngBytes,
// JPEG otherwise: chosen before the one encode from a guess at the PNG size, or else by trying the
// PNG. Without alpha, such an image is most likely a screenshot or a drawing whose PNG fits: it is
// encoded as it is decoded, the decoder and the encoder running side by side, and decoded again for
// the JPEG in the rare case its PNG outgrows the cap. With alpha it may as well be a photograph cut
// out: it is decoded once into memory, shrunk, where a sample sends a noisy one to JPEG early and a
// PNG that outgrows the cap leaves the pixels for the JPEG; half a PNG and a second decode cost more.
std::expected<FittedImage, std::string> encode_fitted(std::string_view bytes, std::string_view media_type,
                                                      bool photo, std::uint32_t width, std::uint32_t height) {
  const bool surely_jpeg =
      photo || guessed_png_bytes(bytes, media_type, width, height) > static_cast<double>(kLargestPngBytes);
  ImageRef shrunk = shrink_into_box(bytes);
  if (!shrunk) return std::unexpected(decode_failure(width, height));
  if (!surely_jpeg && !lib->vips_image_hasalpha(shrunk.get())) {
    if (auto png = QUARRO_TRY(png_within_cap(shrunk.get(), width, height)))
      return fitted_as(std::move(*png), "image/png", shrunk.get());
    shrunk = shrink_into_box(bytes);
  } else if (!surely_jpeg) {
    shrunk = ImageRef(lib->vips_image_copy_memory(shrunk.get()));
    if (shrunk && !png_plainly_past_cap(shrunk.get()))
      if (auto png = QUARRO_TRY(png_within_cap(shrunk.get(), width, height)))
        return fitted_as(std::move(*png), "image/png", shrunk.get());
  }
  if (!shrunk) return std::unexpected(decode_failure(width, height));
  auto jpeg = QUARRO_TRY(jpeg_of(shrunk.get(), width, height));
  return fitted_as(std::move(jpeg), "image/jpeg", shrunk.get());
}

}  // namespace

std::expected<FittedImage, std::string> decode_and_fit_image(std::string_view bytes, std::string_view media_type) {
  if (const auto& started = start_vips(); !started)
    return std::unexpected(fmt::format("quarro cannot read images here: libvips could not be loaded ({}).",
                                       started.error()));
  if (!lib->vips_foreign_find_load_buffer(bytes.data(), bytes.size())) {
    lib->vips_error_clear();
    return std::unexpected(kDamaged);
  }
  // Opening reads only the header; pixels are decoded when something asks for them.
  ImageRef image(lib->vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on", VIPS_FAIL_ON_ERROR,
                                            nullptr));
  if (!image) {
    lib->vips_error_clear();
    return std::unexpected(kDamaged);
  }
  const auto width = static_cast<std::uint32_t>(lib->vips_image_get_width(image.get()));
  const auto height = static_cast<std::uint32_t>(lib->vips_image_get_height(image.get()));
  if (media_type == "image/gif") return FittedImage{std::string(bytes), std::string(media_type), width, height};
  const bool fits_box = std::max(width, height) <= kImageBox;
  if (fits_box && bytes.size() <= kLargestPngBytes)
    return FittedImage{std::string(bytes), std::string(media_type), width, height};

  if (static_cast<std::uint64_t>(width) * height > kLargestDecodedPixels)
    return std::unexpected(fmt::format("That image is {} × {} pixels — quarro can shrink images of up to {} megapixels.",
                                       width, height, kLargestDecodedPixels / 1'000'000));
  const std::uint64_t whole = whole_decode_bytes(image.get(), media_type);
  if (whole > kLargestDecodeBytes) return std::unexpected(too_large_to_decode(width, height, whole, true));
  // As many threads as the band of rows leaves room for; none at all is too large as well.
  const std::uint64_t row_bytes = streamed_row_bytes(image.get(), media_type);
  int threads = machine_threads.load();
  while (threads > 1 && whole + band_bytes(row_bytes, height, threads) > kLargestDecodeBytes) --threads;
  if (const auto needed = whole + band_bytes(row_bytes, height, threads); needed > kLargestDecodeBytes)
    return std::unexpected(too_large_to_decode(width, height, needed, whole > 0));
  const bool photo = photographic(bytes, media_type, image.get());
  image.reset();
  // One decode at a time: several images staged together never hold more than one budget.
  static std::mutex one_decode;
  const std::lock_guard hold(one_decode);
  const DecodeThreads decode_threads(threads);
  return encode_fitted(bytes, media_type, photo, width, height);
}

}  // namespace quarro::store
