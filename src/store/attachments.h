// Image attachments: checking, fitting and staging images in memory until a message takes them,
// and reading a conversation's stored images back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "store/shared_db.h"

namespace quarro::store {

inline constexpr std::size_t kLargestImageBytes = 10 * 1024 * 1024;
inline constexpr std::uint32_t kImageBox = 2576;
inline constexpr std::size_t kMostStagedImages = 40;
// Decoding is refused above this many pixels, whatever the file's size, so a small file cannot
// claim a huge canvas and take the memory of its decode.
inline constexpr std::uint64_t kLargestDecodedPixels = 100'000'000;
// And above this many bytes held by the decoder at once: the whole canvas of an interlaced PNG, at
// its bytes per pixel, or the coefficients of a progressive JPEG.
inline constexpr std::uint64_t kLargestDecodeBytes = 256ull * 1024 * 1024;
// Hosted providers refuse an image over 5 MB once Base64-encoded: a fitted image larger than this
// as PNG is stored as JPEG at kJpegQuality.
inline constexpr std::size_t kLargestPngBytes = 3 * 1024 * 1024 + 768 * 1024;
inline constexpr int kJpegQuality = 90;

struct StagedAttachment {
  std::string id;  // "att_" and a UUID
  std::string media_type;
  std::optional<std::string> name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t byte_len = 0;
  std::string preview;  // data URL of `data`, in the answer to staging; the staging map keeps none
  std::string data;     // the bytes as they will be stored
};

// The id, type, name, size and preview, without the bytes.
nlohmann::ordered_json staged_to_json(const StagedAttachment& staged);

// The images staged now, by id; at most kMostStagedImages are added. Never held together with the db lock.
class StagingMap {
 public:
  // "staging lock: {}" when poisoned; the refusal text when the map is full.
  std::expected<void, std::string> add(StagedAttachment staged);
  // Quietly does nothing for an unknown id or an unusable lock.
  void discard(std::string_view id);
  // Takes the staged images among the first `limit` ids, in the ids' order; an unusable lock takes none.
  std::vector<StagedAttachment> take(const std::vector<std::string>& ids, std::size_t limit);
  // Puts images taken by a command that then failed back, whatever the count.
  void restore(std::vector<StagedAttachment> images);
  std::size_t size();
  // For tests of the poisoned-lock paths.
  void poison() { entries_.poison(); }

 private:
  Guarded<std::map<std::string, StagedAttachment, std::less<>>> entries_;
};

// The sniffed media type of the first bytes, nullopt for anything but PNG, JPEG, WebP and GIF.
std::optional<std::string> sniff_media_type(std::string_view bytes);

struct FittedImage {
  std::string data;
  std::string media_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Passes every GIF, and an image that fits the box within kLargestPngBytes, through unchanged;
// shrinks a larger one into the box while decoding it (one at a time, within kLargestDecodeBytes),
// and answers a photograph (JPEG or lossy WebP without alpha) as JPEG, the rest as PNG when that
// stays within kLargestPngBytes, as JPEG otherwise.
std::expected<FittedImage, std::string> decode_and_fit_image(std::string_view bytes, std::string_view media_type);

// "data:{type};base64,{bytes}".
std::string attachment_data_url(std::string_view media_type, std::string_view bytes);

// The checks in their fixed order, then the staging; answers the staged record.
std::expected<StagedAttachment, std::string> stage_attachment(StagingMap& staging, std::optional<std::string> name,
                                                              std::string bytes);
// Refuses what is not a regular file, and a file too large to attach, before reading it.
std::expected<StagedAttachment, std::string> stage_attachment_path(StagingMap& staging, std::string_view path);
std::expected<StagedAttachment, std::string> stage_attachment_bytes(StagingMap& staging,
                                                                    std::optional<std::string> name,
                                                                    std::string_view base64);

// A conversation's stored images, by message id and then seq, each with its preview.
std::expected<nlohmann::ordered_json, std::string> conversation_attachments(const SharedDb& db,
                                                                            std::string_view conversation_id);

}  // namespace quarro::store
