#include "shell/tray_icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

namespace pinlo {
namespace {

constexpr const char* kReadError = "Failed to read tray template PNG";
constexpr const char* kDecodeError = "Failed to decode tray template PNG";

struct MemoryReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (length > reader->size - reader->offset) png_error(png, "truncated");
  std::memcpy(out, reader->data + reader->offset, length);
  reader->offset += length;
}

void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_png_warning(png_structp, png_const_charp) {}

// libpng reports errors by longjmp; only plain values live between each setjmp and its longjmp.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  MemoryReader memory{};
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  explicit PngReader(std::span<const std::uint8_t> bytes) : memory{bytes.data(), bytes.size(), 0} {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    if (png != nullptr) info = png_create_info_struct(png);
    if (info != nullptr) png_set_read_fn(png, &memory, read_from_memory);
  }
  ~PngReader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

struct Layout {
  png_uint_32 width;
  png_uint_32 height;
  int color_type;  // after the transformations
  std::size_t row_bytes;
};

bool read_header(PngReader& reader, Layout& layout) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_read_info(reader.png, reader.info);
  png_set_expand(reader.png);  // palette -> RGB, low-bit grey -> 8 bits, tRNS -> alpha
  png_set_strip_16(reader.png);
  png_set_interlace_handling(reader.png);
  png_read_update_info(reader.png, reader.info);
  layout.width = png_get_image_width(reader.png, reader.info);
  layout.height = png_get_image_height(reader.png, reader.info);
  layout.color_type = png_get_color_type(reader.png, reader.info);
  layout.row_bytes = png_get_rowbytes(reader.png, reader.info);
  return true;
}

bool read_rows(PngReader& reader, png_bytepp rows) {
  if (setjmp(png_jmpbuf(reader.png))) return false;
  png_read_image(reader.png, rows);
  png_read_end(reader.png, nullptr);
  return true;
}

}  // namespace

Result<RgbaImage> decode_tray_icon(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return make_error(kReadError);
  PngReader reader(bytes);
  if (reader.info == nullptr) return make_error(kReadError);
  Layout layout{};
  if (!read_header(reader, layout) || layout.width == 0 || layout.height == 0) {
    return make_error(kReadError);
  }

  std::vector<std::uint8_t> decoded(layout.row_bytes * layout.height);
  std::vector<png_bytep> rows(layout.height);
  for (png_uint_32 y = 0; y < layout.height; ++y) rows[y] = decoded.data() + y * layout.row_bytes;
  if (!read_rows(reader, rows.data())) return make_error(kDecodeError);

  unsigned channels = 0;
  switch (layout.color_type) {
    case PNG_COLOR_TYPE_GRAY:
      channels = 1;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      channels = 2;
      break;
    case PNG_COLOR_TYPE_RGB:
      channels = 3;
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      channels = 4;
      break;
    default:
      return make_error(kDecodeError);
  }
  RgbaImage image{layout.width, layout.height, {}};
  image.pixels.reserve(std::size_t{layout.width} * layout.height * 4);
  for (png_uint_32 y = 0; y < layout.height; ++y) {
    const std::uint8_t* row = rows[y];
    for (png_uint_32 x = 0; x < layout.width; ++x) {
      const std::uint8_t* p = row + std::size_t{x} * channels;
      switch (channels) {
        case 1:
          image.pixels.insert(image.pixels.end(), {p[0], p[0], p[0], 255});
          break;
        case 2:
          image.pixels.insert(image.pixels.end(), {p[0], p[0], p[0], p[1]});
          break;
        case 3:
          image.pixels.insert(image.pixels.end(), {p[0], p[1], p[2], 255});
          break;
        default:
          image.pixels.insert(image.pixels.end(), {p[0], p[1], p[2], p[3]});
          break;
      }
    }
  }
  return image;
}

namespace {

std::vector<float> coverage_of(const RgbaImage& glyph) {
  std::vector<float> coverage(std::size_t{glyph.width} * glyph.height);
  for (std::size_t i = 0; i < coverage.size(); ++i) coverage[i] = glyph.pixels[i * 4 + 3] / 255.0F;
  return coverage;
}

// Grows the coverage by `radius` pixels in every direction; the last pixel of the rim is
// partly covered, so the grown edge stays as smooth as the glyph's.
std::vector<float> dilate(const std::vector<float>& coverage, unsigned width, unsigned height,
                          unsigned radius) {
  struct Offset {
    int dx;
    int dy;
    float weight;
  };
  std::vector<Offset> disc;
  const int reach = static_cast<int>(radius) + 1;
  for (int dy = -reach; dy <= reach; ++dy) {
    for (int dx = -reach; dx <= reach; ++dx) {
      const float distance = std::sqrt(static_cast<float>(dx * dx + dy * dy));
      const float weight = std::clamp(static_cast<float>(radius) + 1.0F - distance, 0.0F, 1.0F);
      if (weight > 0.0F) disc.push_back({dx, dy, weight});
    }
  }
  std::vector<float> grown(coverage.size(), 0.0F);
  for (int y = 0; y < static_cast<int>(height); ++y) {
    for (int x = 0; x < static_cast<int>(width); ++x) {
      float best = 0.0F;
      for (const Offset& offset : disc) {
        const int nx = x + offset.dx;
        const int ny = y + offset.dy;
        if (nx < 0 || ny < 0 || nx >= static_cast<int>(width) || ny >= static_cast<int>(height)) {
          continue;
        }
        best = std::max(best, coverage[static_cast<std::size_t>(ny) * width + nx] * offset.weight);
        if (best >= 1.0F) break;
      }
      grown[static_cast<std::size_t>(y) * width + x] = best;
    }
  }
  return grown;
}

std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0F, 255.0F)));
}

}  // namespace

RgbaImage outlined_light_glyph(const RgbaImage& glyph, unsigned outline_width) {
  const std::vector<float> inner = coverage_of(glyph);
  const std::vector<float> outer = dilate(inner, glyph.width, glyph.height, outline_width);
  RgbaImage result{glyph.width, glyph.height, std::vector<std::uint8_t>(glyph.pixels.size())};
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // The light glyph over its dark outline ("over" compositing, straight alpha).
    const float outline = outer[i] * (1.0F - inner[i]);
    const float alpha = inner[i] + outline;
    const float colour =
        alpha > 0.0F ? (kGlyphLight * inner[i] + kGlyphOutline * outline) / alpha : 0.0F;
    std::uint8_t* out = &result.pixels[i * 4];
    out[0] = out[1] = out[2] = to_byte(colour);
    // Never below the template's own coverage.
    out[3] = std::max(to_byte(alpha * 255.0F), glyph.pixels[i * 4 + 3]);
  }
  return result;
}

unsigned panel_outline_width(const RgbaImage& glyph) {
  return std::max(1U, std::max(glyph.width, glyph.height) / 24);
}

RgbaImage symbolic_mask(const RgbaImage& glyph) {
  RgbaImage mask = glyph;
  for (std::size_t i = 0; i < mask.pixels.size(); i += 4) {
    mask.pixels[i] = mask.pixels[i + 1] = mask.pixels[i + 2] = 0;
  }
  return mask;
}

std::string symbolic_svg(const RgbaImage& glyph) {
  // Runs of one coverage go into one path, so that neighbouring runs are filled as one shape
  // without hairline seams between them.
  std::map<std::uint8_t, std::string, std::greater<>> paths;
  for (unsigned y = 0; y < glyph.height; ++y) {
    unsigned x = 0;
    while (x < glyph.width) {
      const std::uint8_t alpha = glyph.pixels[(std::size_t{y} * glyph.width + x) * 4 + 3];
      unsigned end = x + 1;
      while (end < glyph.width &&
             glyph.pixels[(std::size_t{y} * glyph.width + end) * 4 + 3] == alpha) {
        ++end;
      }
      if (alpha != 0) {
        paths[alpha] += "M" + std::to_string(x) + " " + std::to_string(y) + "h" +
                        std::to_string(end - x) + "v1h-" + std::to_string(end - x) + "z";
      }
      x = end;
    }
  }
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 " +
      std::to_string(glyph.width) + " " + std::to_string(glyph.height) + "\">\n";
  for (const auto& [alpha, path] : paths) {
    svg += "<path fill=\"#bebebe\"";
    if (alpha != 255) {
      char opacity[16];
      std::snprintf(opacity, sizeof opacity, "%.3f", alpha / 255.0);
      svg += " fill-opacity=\"" + std::string(opacity) + "\"";
    }
    svg += " d=\"" + path + "\"/>\n";
  }
  return svg + "</svg>\n";
}

}  // namespace pinlo
