#include "shell/tray_icon.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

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

}  // namespace pinlo
