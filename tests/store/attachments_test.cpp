#include "store/attachments.h"

#include <sys/stat.h>
#include <vips/vips.h>

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "base/json.h"
#include "store/history_db.h"
#include "store/migrations.h"
#include "store/turns.h"
#include "deep_png.h"
#include "noisy_photo.h"
#include "store_fixture.h"

namespace quarro::store {
namespace {

// A plain image of the given size encoded by libvips: "png", "jpeg" or "gif".
std::string make_image(int width, int height, const std::string& format, int bands = 3) {
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, width, height, "bands", bands, nullptr), 0);
  void* buffer = nullptr;
  std::size_t length = 0;
  int saved = -1;
  if (format == "png") saved = vips_pngsave_buffer(black, &buffer, &length, nullptr);
  if (format == "jpeg") saved = vips_jpegsave_buffer(black, &buffer, &length, nullptr);
  if (format == "gif") saved = vips_gifsave_buffer(black, &buffer, &length, nullptr);
  g_object_unref(black);
  EXPECT_EQ(saved, 0) << vips_error_buffer();
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

class AttachmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libvips starts on the first fit; the generators here need it earlier.
    (void)decode_and_fit_image("", "image/png");
  }
  StagingMap staging;
  quarro::test::TempDir dir;
};

TEST_F(AttachmentsTest, FitsLargeImagesIntoTheBoxAndPassesTheRestThrough) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string media_type;
    std::uint32_t width, height;
    bool unchanged;
  } cases[] = {
      {"wide PNG shrinks", make_image(3000, 2000, "png"), "image/png", 2576, 1717, false},
      {"long JPEG stays JPEG", make_image(5152, 100, "jpeg"), "image/jpeg", 2576, 50, false},
      {"JPEG at the box is kept", make_image(2576, 2576, "jpeg"), "image/jpeg", 2576, 2576, true},
      {"grey PNG with alpha shrinks", make_image(2600, 10, "png", 2), "image/png", 2576, 10, false},
      {"GIF is never shrunk", make_image(4000, 4000, "gif"), "image/gif", 4000, 4000, true},
  };
  for (auto& c : cases) {
    auto staged = stage_attachment(staging, "x", c.bytes);
    ASSERT_TRUE(staged) << c.what << ": " << staged.error();
    EXPECT_EQ(staged->media_type, c.media_type) << c.what;
    EXPECT_EQ(staged->width, c.width) << c.what;
    EXPECT_EQ(staged->height, c.height) << c.what;
    EXPECT_TRUE(staged->preview.starts_with("data:" + c.media_type + ";base64,")) << c.what;
    auto fitted = decode_and_fit_image(c.bytes, *sniff_media_type(c.bytes));
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->data == c.bytes, c.unchanged) << c.what;
    if (!c.unchanged) {
      auto again = decode_and_fit_image(fitted->data, c.media_type);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->width, c.width) << c.what;
      EXPECT_EQ(again->height, c.height) << c.what;
    }
  }
}

// Independent noise in each band: an image that stays large whatever it is encoded as.
std::string noisy_png(int width, int height) {
  VipsImage* noise = nullptr;
  VipsImage* bytes = nullptr;
  VipsImage* bands[3] = {};
  for (auto& band : bands) EXPECT_EQ(vips_gaussnoise(&band, width, height, "sigma", 20.0, "mean", 128.0, nullptr), 0);
  EXPECT_EQ(vips_bandjoin(bands, &noise, 3, nullptr), 0);
  EXPECT_EQ(vips_cast_uchar(noise, &bytes, nullptr), 0);
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_pngsave_buffer(bytes, &buffer, &length, nullptr), 0) << vips_error_buffer();
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  for (VipsImage* image : {bands[0], bands[1], bands[2], noise, bytes}) g_object_unref(image);
  return out;
}

// What hosted providers take: a fitted image over kLargestPngBytes as PNG is stored as JPEG, and the
// preview shows the stored bytes.
TEST_F(AttachmentsTest, APhotoTooLargeAsPngIsStoredAsJpeg) {
  const std::string photo = quarro::test::noisy_photo_jpeg(5472, 3648);  // 20 megapixels
  ASSERT_FALSE(photo.empty()) << vips_error_buffer();
  ASSERT_LE(photo.size(), kLargestImageBytes);
  const std::string screenshot = noisy_png(2400, 1600);
  ASSERT_LE(screenshot.size(), kLargestImageBytes);
  ASSERT_GT(screenshot.size(), kLargestPngBytes);
  struct Case {
    const char* what;
    const std::string& bytes;
    std::uint32_t width, height;
    std::size_t largest;  // noise in every pixel stays large even as JPEG
  } cases[] = {
      {"20-megapixel photo", photo, 2576, 1717, kLargestPngBytes},
      {"screenshot within the box but too large", screenshot, 2400, 1600, screenshot.size() / 2},
  };
  for (const auto& c : cases) {
    auto staged = stage_attachment(staging, "photo.jpg", c.bytes);
    ASSERT_TRUE(staged) << c.what << ": " << staged.error();
    EXPECT_EQ(staged->media_type, "image/jpeg") << c.what;
    EXPECT_EQ(staged->width, c.width) << c.what;
    EXPECT_EQ(staged->height, c.height) << c.what;
    EXPECT_LE(staged->byte_len, c.largest) << c.what;
    auto stored = staging.take({staged->id}, 1);
    ASSERT_EQ(stored.size(), 1u) << c.what;
    EXPECT_EQ(sniff_media_type(stored[0].data), "image/jpeg") << c.what;
    EXPECT_EQ(stored[0].data.size(), staged->byte_len) << c.what;
    EXPECT_EQ(staged->preview, attachment_data_url("image/jpeg", stored[0].data)) << c.what;
    EXPECT_LE(staged->preview.size(), c.largest / 3 * 4 + 64) << c.what;
    auto decoded = decode_and_fit_image(stored[0].data, "image/jpeg");
    ASSERT_TRUE(decoded) << c.what;
    EXPECT_EQ(decoded->width, c.width) << c.what;
    EXPECT_EQ(decoded->height, c.height) << c.what;
  }
}

// The image re-encoded by libvips as WebP: lossless, or lossy at `quality`.
std::string as_webp(const std::string& image, bool lossless, int quality = 80) {
  VipsImage* decoded = vips_image_new_from_buffer(image.data(), image.size(), "", nullptr);
  EXPECT_NE(decoded, nullptr) << vips_error_buffer();
  if (!decoded) return {};
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_webpsave_buffer(decoded, &buffer, &length, "lossless", lossless, "Q", quality, nullptr), 0)
      << vips_error_buffer();
  g_object_unref(decoded);
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

// The image shrunk into the box as the staging shrinks it, encoded as PNG or as JPEG.
std::string shrunk_as(const std::string& image, bool png) {
  VipsImage* shrunk = nullptr;
  EXPECT_EQ(vips_thumbnail_buffer(const_cast<char*>(image.data()), image.size(), &shrunk, kImageBox, "height",
                                  kImageBox, "size", VIPS_SIZE_DOWN, "no_rotate", TRUE, nullptr),
            0)
      << vips_error_buffer();
  if (!shrunk) return {};
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(png ? vips_pngsave_buffer(shrunk, &buffer, &length, nullptr)
                : vips_jpegsave_buffer(shrunk, &buffer, &length, "Q", kJpegQuality, nullptr),
            0)
      << vips_error_buffer();
  g_object_unref(shrunk);
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

// Which format a shrunk image comes out as: a photograph (JPEG, or lossy WebP without alpha) as
// JPEG; anything else (PNG, lossless WebP, alpha) as PNG when its PNG stays within kLargestPngBytes,
// as JPEG otherwise. Either way the bytes are those of one encode of the shrunk image.
TEST_F(AttachmentsTest, AShrunkImageIsAPhotoAsJpegElsePngWithinTheCap) {
  using quarro::test::noise_image;
  // Wide and short: past the box, with few pixels to decode.
  const std::string alpha_past_cap = noise_image(2700, 1700, 8, 0, true);
  struct Case {
    const char* what;
    std::string bytes;
    bool photo;  // else the PNG's size decides
    const char* media_type;
  } cases[] = {
      {"photo JPEG", noise_image(3000, 1500, 2, 90), true, "image/jpeg"},
      {"lossy WebP without alpha", as_webp(noise_image(3000, 1500, 2, 0), false), true, "image/jpeg"},
      {"flat screenshot PNG", noise_image(3840, 1200, 16, 0), false, "image/png"},
      {"PNG past the cap", noise_image(2700, 1700, 3, 0), false, "image/jpeg"},
      {"PNG with alpha within the cap", noise_image(2700, 1200, 32, 0, true), false, "image/png"},
      {"PNG with alpha past the cap", alpha_past_cap, false, "image/jpeg"},
      {"lossy WebP with alpha, smooth enough for the cap", as_webp(alpha_past_cap, false), false, "image/png"},
      {"lossless WebP within the cap", as_webp(noise_image(2700, 1200, 32, 0), true), false, "image/png"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.what;
    ASSERT_LE(c.bytes.size(), kLargestImageBytes) << c.what;
    const bool as_png = std::string_view(c.media_type) == "image/png";
    // The one encode of the shrunk image that the fit must give back; a PNG made to weigh the
    // fixture is that encode when the fit keeps PNG.
    std::string expected;
    if (!c.photo) {
      // The fixture is what it claims: its PNG is within the cap or past it.
      std::string png = shrunk_as(c.bytes, true);
      ASSERT_EQ(png.size() <= kLargestPngBytes, as_png) << c.what << ": a PNG of " << png.size() << " bytes";
      if (as_png) expected = std::move(png);
    }
    if (expected.empty()) expected = shrunk_as(c.bytes, as_png);
    // A PNG given up on past the cap is no news: nothing is printed.
    testing::internal::CaptureStderr();
    auto fitted = decode_and_fit_image(c.bytes, *sniff_media_type(c.bytes));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    ASSERT_TRUE(fitted) << c.what << ": " << fitted.error();
    EXPECT_EQ(fitted->media_type, c.media_type) << c.what;
    EXPECT_EQ(std::max(fitted->width, fitted->height), kImageBox) << c.what;
    EXPECT_TRUE(fitted->data == expected) << c.what;
  }
}

TEST_F(AttachmentsTest, ChecksRunInTheirFixedOrder) {
  const std::string png = make_image(4, 4, "png");
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"empty", "", "That file is empty."},
      {"one byte over the limit", std::string(kLargestImageBytes + 1, 'x'),
       "That image is 10.0 MB — quarro can attach up to 10 MB."},
      {"12.5 MB", std::string(13107200, '\x89'), "That image is 12.5 MB — quarro can attach up to 10 MB."},
      {"BMP", "BM" + std::string(100, '\0'), "That is not an image quarro can send. PNG, JPEG, WebP and GIF work."},
      {"12-byte WebP", "RIFF\0\0\0\0WEBP", "That is not an image quarro can send. PNG, JPEG, WebP and GIF work."},
      {"GIF signature without an image", "GIF89a" + std::string(20, '\0'),
       "That image is damaged or in a format quarro cannot read."},
      {"truncated PNG", png.substr(0, 20), "That image is damaged or in a format quarro cannot read."},
  };
  for (const auto& c : cases) {
    auto staged = stage_attachment(staging, std::nullopt, c.bytes);
    ASSERT_FALSE(staged) << c.what;
    EXPECT_EQ(staged.error(), c.expected) << c.what;
  }
  EXPECT_EQ(staging.size(), 0u);
  // Exactly the limit passes the size check and is judged by its content.
  auto at_limit = stage_attachment(staging, std::nullopt, std::string(kLargestImageBytes, 'x'));
  EXPECT_EQ(at_limit.error(), "That is not an image quarro can send. PNG, JPEG, WebP and GIF work.");
}

TEST_F(AttachmentsTest, AHugeDeclaredCanvasIsRefusedBeforeDecoding) {
  // A PNG header claiming 20000 × 20000 pixels, with no pixel data behind it.
  std::string png = make_image(1, 1, "png");
  auto put_be32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  put_be32(16, 20000);
  put_be32(20, 20000);
  // The chunk's CRC-32 covers its type and data, bytes 12 to 28.
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<unsigned char>(png[i]);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  put_be32(29, crc ^ 0xFFFFFFFF);
  auto fitted = decode_and_fit_image(png, "image/png");
  ASSERT_FALSE(fitted);
  EXPECT_EQ(fitted.error(), "That image is 20000 × 20000 pixels — quarro can shrink images of up to 100 megapixels.");
}

// The decoder's memory counts its bytes per pixel and interlacing: an interlaced 16-bit PNG is decoded
// whole, so one whose canvas passes the budget is refused as too large (never "damaged"), before any
// decode; one within it is staged.
TEST_F(AttachmentsTest, AnInterlacedDeepPngIsStagedWithinTheDecodeBudgetOrRefusedAsTooLarge) {
  const std::string huge = quarro::test::black_png16(9999, 9999, true);
  ASSERT_LE(huge.size(), kLargestImageBytes);
  auto refused = stage_attachment(staging, "huge.png", huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "That image is 9999 × 9999 pixels and would take 763 MB to decode — quarro can shrink images that take up "
            "to 256 MB. Saving it without interlacing or at 8 bits a channel helps.");
  EXPECT_EQ(staging.size(), 0u);

  const std::string within = quarro::test::black_png16(3000, 2000, true);
  auto staged = stage_attachment(staging, "within.png", within);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->media_type, "image/png");
  EXPECT_EQ(staged->width, 2576u);
  EXPECT_EQ(staged->height, 1717u);
}

// A plain deep PNG streams through the shrink, but libvips holds a band of its rows as wide as the
// image, more with each thread: a 10000 × 10000 one with alpha (800 MB of pixels in 778 KB) is shrunk
// with the threads that fit and never holds more than the budget; one twice as wide is refused as too
// large, before any decode.
TEST_F(AttachmentsTest, APlainDeepPngIsShrunkWithinTheDecodeBudgetOrRefusedAsTooLarge) {
  auto refused = stage_attachment(staging, "wide.png", quarro::test::black_png16(20000, 2000, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "That image is 20000 × 2000 pixels and would take 469 MB to decode — quarro can shrink images that take up "
            "to 256 MB. Saving it narrower helps.");
  EXPECT_EQ(staging.size(), 0u);

  const std::string square = quarro::test::black_png16(10000, 10000, false);
  ASSERT_LE(square.size(), kLargestImageBytes);
  auto staged = stage_attachment(staging, "square.png", square);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->width, 2576u);
  EXPECT_EQ(staged->height, 2576u);
  // libvips counts every pixel buffer it allocates; the most it held at once, over this whole process.
  EXPECT_LE(static_cast<std::uint64_t>(vips_tracked_get_mem_highwater()), kLargestDecodeBytes);
}

TEST_F(AttachmentsTest, FromBase64) {
  const std::string png = make_image(2, 3, "png");
  struct Case {
    std::string text;
    bool staged;
  } cases[] = {
      {encode_base64(png), true},
      {encode_base64(png) + "\n", false},
      {encode_base64(png).substr(1), false},
      {"Zm9v", false},  // decodes, but to "foo", which is no image
      {"Zm9=", false},  // unused bits set
      {"", false},
  };
  for (const auto& c : cases) {
    auto staged = stage_attachment_bytes(staging, std::nullopt, c.text);
    EXPECT_EQ(staged.has_value(), c.staged) << c.text.substr(0, 20);
  }
  EXPECT_EQ(stage_attachment_bytes(staging, std::nullopt, "Zm9=").error(), "That image could not be read.");
  auto staged = stage_attachment_bytes(staging, std::nullopt, encode_base64(png));
  ASSERT_TRUE(staged);
  EXPECT_EQ(to_json_text(staged_to_json(*staged)),
            R"({"id":")" + staged->id + R"(","media_type":"image/png","name":null,"width":2,"height":3,"byte_len":)" +
                std::to_string(png.size()) + R"(,"preview":"data:image/png;base64,)" + encode_base64(png) + R"("})");
  EXPECT_TRUE(staged->id.starts_with("att_"));
}

TEST_F(AttachmentsTest, FromAPathRefusesWhatIsNotASmallRegularFile) {
  const std::string png = make_image(2, 2, "png");
  quarro::test::write_file(dir / "shot.png", png);
  quarro::test::write_file(dir / "big.png", std::string(kLargestImageBytes + 1, 'x'));
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto staged = stage_attachment_path(staging, (dir / "shot.png").string());
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->name, "shot.png");
  const std::pair<std::string, std::string> refused[] = {
      {(dir / "missing.png").string(), "Could not read that file: No such file or directory"},
      {dir.path().string(), "Could not read that file: it is a folder"},
      {(dir / "pipe").string(), "Could not read that file: it is not a regular file"},
      {(dir / "big.png").string(), "That image is 10.0 MB — quarro can attach up to 10 MB."},
  };
  for (const auto& [path, message] : refused) {
    auto result = stage_attachment_path(staging, path);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error(), message);
  }
}

TEST_F(AttachmentsTest, TheStagingMapHoldsFortyAndDiscardFreesASeat) {
  const std::string png = make_image(1, 1, "png");
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    auto staged = stage_attachment(staging, std::nullopt, png);
    ASSERT_TRUE(staged) << i;
    ids.push_back(staged->id);
  }
  auto refused = stage_attachment(staging, std::nullopt, png);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Too many images are waiting to be sent. Send or remove some first.");
  staging.discard("att_unknown");
  staging.discard(ids[0]);
  EXPECT_TRUE(stage_attachment(staging, std::nullopt, png));
  staging.poison();
  EXPECT_EQ(stage_attachment(staging, std::nullopt, png).error(),
            "staging lock: poisoned lock: another task failed inside");
}

class TurnImagesTest : public test::StoreTest {
 protected:
  void SetUp() override {
    test::StoreTest::SetUp();
    (void)decode_and_fit_image("", "image/png");
    auto connection = open_db_with_key(db_path(), std::nullopt);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(run_migrations(*connection));
    db.emplace(std::move(*connection));
    auto created = create_conversation(*db, CreateConversationRequest{"m", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(created);
    conversation = created->id;
  }
  std::vector<std::string> stage(int count, std::optional<std::string> name = std::nullopt) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(stage_attachment(staging, name, make_image(1 + i, 1, "png"))->id);
    return ids;
  }
  std::optional<SharedDb> db;
  StagingMap staging;
  std::string conversation;
};

TEST_F(TurnImagesTest, TwelveIdsStoreTheFirstTenInOrder) {
  auto ids = stage(12);
  auto reply = begin_turn(*db, staging, BeginTurnArgs{conversation, "", "m", std::nullopt, ids});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(staging.size(), 2u);
  auto stored = conversation_attachments(*db, conversation);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ((*stored)[i]["id"], ids[i]);
    EXPECT_EQ((*stored)[i]["seq"], i);
    EXPECT_EQ((*stored)[i]["width"], i + 1);
    EXPECT_EQ((*stored)[i]["message_id"], reply->user_message_id);
  }
  auto summary = load_conversation_summary(*db, conversation);
  EXPECT_EQ((*summary)->title, "10 images");
  EXPECT_EQ(conversation_attachments(*db, "unknown")->size(), 0u);
}

TEST_F(TurnImagesTest, AFailedBeginPutsItsImagesBack) {
  auto ids = stage(2);
  auto reply = begin_turn(*db, staging, BeginTurnArgs{"missing", "hi", "m", std::nullopt, ids});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "conversation not found: missing");
  EXPECT_EQ(staging.size(), 2u);
  EXPECT_TRUE(begin_turn(*db, staging, BeginTurnArgs{conversation, "", "m", std::nullopt, ids}));
  EXPECT_EQ(staging.size(), 0u);
}

TEST_F(TurnImagesTest, TitlesFromTheFirstLineOrTheImages) {
  struct Case {
    std::string text;
    int images;
    std::optional<std::string> name;
    std::string title;
  } cases[] = {
      {"  Hello there \r\nsecond line", 0, std::nullopt, "Hello there"},
      {std::string(100, 'a'), 0, std::nullopt, std::string(80, 'a') + "…"},
      {std::string(100, 'e') + "é", 0, std::nullopt, std::string(80, 'e') + "…"},
      {"", 2, std::nullopt, "2 images"},
      {"", 1, "  cat.png  ", "cat.png"},
      {"", 1, std::nullopt, "Image"},
      {" \n text", 0, std::nullopt, "New chat"},
  };
  for (const auto& c : cases) {
    auto created = create_conversation(*db, CreateConversationRequest{"m", std::nullopt, std::nullopt, std::nullopt});
    auto ids = stage(c.images, c.name);
    ASSERT_TRUE(begin_turn(*db, staging, BeginTurnArgs{created->id, c.text, "m", std::nullopt, ids}));
    EXPECT_EQ((*load_conversation_summary(*db, created->id))->title, c.title) << c.text;
  }
}

}  // namespace
}  // namespace quarro::store
