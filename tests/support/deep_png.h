// A black 16-bit RGBA PNG, written by hand so that making it never holds its pixels: large in pixels,
// small on disk (each zero row compresses to almost nothing), plain or Adam7-interlaced.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarro::test {

inline std::string black_png16(std::uint32_t width, std::uint32_t height, bool interlaced) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  const auto be32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  const auto chunk = [&](const char* type, const std::string& data) {
    be32(png, static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    png += body;
    be32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                               static_cast<uInt>(body.size()))));
  };
  std::string header;
  be32(header, width);
  be32(header, height);
  header += std::string("\x10\x06\x00\x00", 4);  // 16 bits, RGBA, deflate, no filter
  header.push_back(interlaced ? '\x01' : '\x00');
  chunk("IHDR", header);
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_RLE) != Z_OK) return {};
  std::string idat;
  std::vector<unsigned char> out(1 << 16);
  const auto pump = [&](const std::string& in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      idat.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  // Each pass's rows (a plain image is one pass of every pixel): a filter byte and 8 bytes a pixel, all zero.
  struct Pass {
    std::uint32_t x0, y0, dx, dy;
  };
  const std::vector<Pass> passes =
      interlaced ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                 : std::vector<Pass>{{0, 0, 1, 1}};
  for (const auto& [x0, y0, dx, dy] : passes) {
    const std::uint32_t across = width > x0 ? (width - x0 + dx - 1) / dx : 0;
    const std::uint32_t down = height > y0 ? (height - y0 + dy - 1) / dy : 0;
    if (across == 0) continue;
    const std::string row(1 + std::size_t{across} * 8, '\0');
    for (std::uint32_t y = 0; y < down; ++y) pump(row, Z_NO_FLUSH);
  }
  pump("", Z_FINISH);
  deflateEnd(&z);
  chunk("IDAT", idat);
  chunk("IEND", "");
  return png;
}

}  // namespace quarro::test
