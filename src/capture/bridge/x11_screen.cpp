/*
 * Reads monitors, windows and pixels from an X server over one xcb connection, opened on first
 * need. The query and capture methods start with connect, which keeps a working connection and
 * replaces a broken one together with the state built on it. warm attaches a shared segment sized
 * for the largest monitor, and later grabs that fit have the server write straight into it.
 * Otherwise grab fetches bands of rows into an ordinary buffer. Either way the caller gets a view
 * of memory owned by this object.
 */
#include "capture/bridge/x11_screen.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "capture/bridge/capture_sources.h"

namespace pinlo {
namespace {

template <class T>
struct FreeDeleter {
  void operator()(T* pointer) const { std::free(pointer); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

// Latin-1 codes equal the first 256 Unicode code points, so a byte from 0x80 up becomes two UTF-8
// bytes: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(const char* text, std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Property values need not end in NUL, so strnlen keeps the read inside the reported length. A
// failed request (null) or a value not made of 8-bit units gives an empty string.
std::string property_text(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->format != 8) return {};
  const auto* value = static_cast<const char*>(xcb_get_property_value(reply));
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply));
  return std::string(value, strnlen(value, length));
}

// madvise(MADV_POPULATE_WRITE), Linux 5.14; older kernels refuse it and pages fault in lazily.
constexpr int kPopulateWrite = 23;

}  // namespace

// A non-null shm_data means the segment is attached here and on the server and spans shm_size
// bytes. screen points into data owned by the connection and dies with it; the pixels buffer
// outlives a reconnect.
struct X11Screen::State {
  xcb_connection_t* connection = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_atom_t client_list_stacking = XCB_ATOM_NONE;
  xcb_atom_t client_list = XCB_ATOM_NONE;
  xcb_atom_t net_wm_name = XCB_ATOM_NONE;
  xcb_atom_t utf8_string = XCB_ATOM_NONE;
  bool shm_usable = false;
  xcb_shm_seg_t segment = 0;
  std::uint8_t* shm_data = nullptr;
  std::size_t shm_size = 0;
  bool shm_warm = false;  // attached, and the server has written the whole segment once
  LargeBuffer pixels;     // the last grab made without shared memory
};

X11Screen::X11Screen() : state_(std::make_unique<State>()) {}

X11Screen::~X11Screen() { disconnect(); }

// Accepts whole numbers from 1 to 15 and falls back to 1.0: "2" gives 2.0, while "1.5" stops
// strtol at the dot, "16" is out of range and an empty value has no digits.
double X11Screen::scale() {
  const char* value = std::getenv("GDK_SCALE");
  if (value == nullptr) return 1.0;
  char* end = nullptr;
  const long parsed = std::strtol(value, &end, 10);
  return end != value && *end == '\0' && parsed > 0 && parsed < 16 ? static_cast<double>(parsed)
                                                                   : 1.0;
}

// Closing the connection also ends the server's attachment of the segment, so no detach request is
// sent. Clearing the pointers makes a second call do nothing.
void X11Screen::disconnect() {
  State& s = *state_;
  if (s.shm_data != nullptr) ::shmdt(s.shm_data);
  if (s.connection != nullptr) xcb_disconnect(s.connection);
  s.connection = nullptr;
  s.screen = nullptr;
  s.shm_usable = false;
  s.shm_warm = false;
  s.shm_data = nullptr;
  s.shm_size = 0;
}

bool X11Screen::connect(std::string& error) {
  State& s = *state_;
  if (s.connection != nullptr && xcb_connection_has_error(s.connection) == 0) return true;
  disconnect();
  int screen_number = 0;
  s.connection = xcb_connect(nullptr, &screen_number);
  // xcb_connect returns an object even on failure, so the error is read from it and disconnect
  // still has to release it.
  if (xcb_connection_has_error(s.connection) != 0) {
    disconnect();
    const char* display = std::getenv("DISPLAY");
    error = std::string("cannot open X display \"") + (display ? display : "") + "\"";
    return false;
  }
  const xcb_setup_t* setup = xcb_get_setup(s.connection);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  s.screen = screens.data;

  // Only the 32-bit little-endian BGRX layout of today's X servers is read directly.
  bool supported = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST &&
                   (s.screen->root_depth == 24 || s.screen->root_depth == 32);
  bool found_format = false;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
       xcb_format_next(&formats)) {
    // Depth counts meaningful bits, not storage: a depth of 24 could also be packed into 3 bytes,
    // which 4-byte pixel reads cannot handle.
    if (formats.data->depth == s.screen->root_depth) {
      found_format = formats.data->bits_per_pixel == 32;
    }
  }
  bool found_visual = false;
  for (auto depths = xcb_screen_allowed_depths_iterator(s.screen); depths.rem > 0;
       xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
         xcb_visualtype_next(&visuals)) {
      // With these masks red is bits 16 to 23 and blue the lowest byte, which least significant
      // byte first lies in memory as B, G, R and a spare byte, as BgrxImage expects.
      if (visuals.data->visual_id == s.screen->root_visual) {
        found_visual = visuals.data->red_mask == 0xFF0000 && visuals.data->green_mask == 0x00FF00 &&
                       visuals.data->blue_mask == 0x0000FF;
      }
    }
  }
  if (!(supported && found_format && found_visual)) {
    // Copied before disconnect, which frees the data s.screen points to.
    const unsigned depth = s.screen->root_depth;
    disconnect();
    error = "unsupported screen pixel format (depth " + std::to_string(depth) + ")";
    return false;
  }

  const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST", "_NET_WM_NAME",
                         "UTF8_STRING"};
  xcb_intern_atom_cookie_t cookies[4];
  // All four requests go out before the first reply is awaited, so the atoms cost one round trip
  // instead of four.
  for (int i = 0; i < 4; ++i) {
    cookies[i] = xcb_intern_atom(s.connection, 0, static_cast<std::uint16_t>(std::strlen(names[i])),
                                 names[i]);
  }
  xcb_atom_t* atoms[] = {&s.client_list_stacking, &s.client_list, &s.net_wm_name, &s.utf8_string};
  for (int i = 0; i < 4; ++i) {
    XcbReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(s.connection, cookies[i], nullptr));
    if (reply) *atoms[i] = reply->atom;
  }
  XcbReply<xcb_shm_query_version_reply_t> shm(
      xcb_shm_query_version_reply(s.connection, xcb_shm_query_version(s.connection), nullptr));
  s.shm_usable = shm != nullptr;
  return true;
}

bool X11Screen::monitors(std::vector<ScreenMonitor>& out, std::string& error) {
  out.clear();
  if (!connect(error)) return false;
  State& s = *state_;
  XcbReply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
      s.connection, xcb_randr_query_version(s.connection, 1, 5), nullptr));
  if (version && (version->major_version > 1 || version->minor_version >= 5)) {
    XcbReply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
        s.connection, xcb_randr_get_monitors(s.connection, s.screen->root, 1), nullptr));
    if (reply) {
      std::vector<xcb_get_atom_name_cookie_t> names;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& info = *it.data;
        // The name atom doubles as the monitor's id, and its text is filled in below. out and
        // names grow together, so index i means the same monitor in both.
        out.push_back(ScreenMonitor{
            info.name, {}, info.x, info.y, info.width, info.height, info.primary != 0});
        names.push_back(xcb_get_atom_name(s.connection, info.name));
      }
      for (std::size_t i = 0; i < names.size(); ++i) {
        XcbReply<xcb_get_atom_name_reply_t> name(
            xcb_get_atom_name_reply(s.connection, names[i], nullptr));
        if (name) {
          out[i].name.assign(xcb_get_atom_name_name(name.get()),
                             static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
        }
      }
    }
  }
  // RandR lets a monitor reach past the screen's edge; only the part on the screen can be read.
  XcbReply<xcb_get_geometry_reply_t> root(xcb_get_geometry_reply(
      s.connection, xcb_get_geometry(s.connection, s.screen->root), nullptr));
  if (root) out = monitors_on_screen(out, root->width, root->height);
  if (out.empty()) {
    // A server without RandR 1.5 monitors: the whole root window is the one display.
    out.push_back(ScreenMonitor{s.screen->root, "screen", 0, 0, s.screen->width_in_pixels,
                                s.screen->height_in_pixels, true});
  }
  return true;
}

bool X11Screen::windows(std::vector<ScreenWindow>& out, std::string& error) {
  out.clear();
  if (!connect(error)) return false;
  State& s = *state_;
  XcbReply<xcb_get_property_reply_t> list;
  // The stacking list, ordered bottom to top, is preferred; _NET_CLIENT_LIST serves when that one
  // is absent or empty.
  for (xcb_atom_t property : {s.client_list_stacking, s.client_list}) {
    if (property == XCB_ATOM_NONE) continue;
    list.reset(xcb_get_property_reply(
        s.connection,
        xcb_get_property(s.connection, 0, s.screen->root, property, XCB_ATOM_WINDOW, 0, 1 << 16),
        nullptr));
    if (list && list->format == 32 && xcb_get_property_value_length(list.get()) > 0) break;
  }
  if (!list || list->format != 32) return true;  // no window manager: nothing is managed
  // ids points into the reply held by list, which must therefore live until the last loop is done.
  // The value length is in bytes, four per id.
  const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
  const auto count = static_cast<std::size_t>(xcb_get_property_value_length(list.get())) / 4;

  struct Pending {
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t position;
    xcb_get_property_cookie_t net_name;
    xcb_get_property_cookie_t name;
    xcb_get_property_cookie_t wm_class;
  };
  // Every request first, then every reply: one round trip for the whole list.
  std::vector<Pending> pending(count);
  for (std::size_t i = 0; i < count; ++i) {
    const xcb_window_t window = ids[i];
    // Geometry positions are relative to the parent, often a window manager's frame, so the
    // window's origin is translated to root coordinates. Property lengths are in 4-byte units:
    // 4096 allows 16 KiB.
    pending[i] = {
        xcb_get_geometry(s.connection, window),
        xcb_translate_coordinates(s.connection, window, s.screen->root, 0, 0),
        xcb_get_property(s.connection, 0, window, s.net_wm_name, s.utf8_string, 0, 4096),
        xcb_get_property(s.connection, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 4096),
        xcb_get_property(s.connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 1024)};
  }
  for (std::size_t i = 0; i < count; ++i) {
    // All five replies are taken before the window may be skipped; one left unclaimed would stay
    // queued in the connection.
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(s.connection, pending[i].geometry, nullptr));
    XcbReply<xcb_translate_coordinates_reply_t> position(
        xcb_translate_coordinates_reply(s.connection, pending[i].position, nullptr));
    XcbReply<xcb_get_property_reply_t> net_name(
        xcb_get_property_reply(s.connection, pending[i].net_name, nullptr));
    XcbReply<xcb_get_property_reply_t> name(
        xcb_get_property_reply(s.connection, pending[i].name, nullptr));
    XcbReply<xcb_get_property_reply_t> wm_class(
        xcb_get_property_reply(s.connection, pending[i].wm_class, nullptr));
    if (!geometry || !position) continue;  // gone since the list was read

    ScreenWindow window;
    window.id = ids[i];
    window.x = position->dst_x;
    window.y = position->dst_y;
    window.width = geometry->width;
    window.height = geometry->height;
    window.title = property_text(net_name.get());
    // _NET_WM_NAME is UTF-8 already. For the older WM_NAME the type tells the encoding: STRING is
    // Latin-1 and gets converted, other types are kept byte for byte.
    if (window.title.empty() && name) {
      const std::string raw = property_text(name.get());
      window.title = name->type == XCB_ATOM_STRING ? latin1_to_utf8(raw.data(), raw.size()) : raw;
    }
    if (wm_class && wm_class->format == 8) {
      // WM_CLASS holds "instance\0class\0".
      const auto* value = static_cast<const char*>(xcb_get_property_value(wm_class.get()));
      const auto length = static_cast<std::size_t>(xcb_get_property_value_length(wm_class.get()));
      const std::size_t instance = strnlen(value, length);
      // For xterm, NUL, XTerm, NUL the length is 12 and instance is 5, so the class starts at byte
      // 6 and yields XTerm. With nothing behind the first NUL, app_name is left unset.
      if (instance + 1 < length) {
        window.app_name = latin1_to_utf8(value + instance + 1,
                                         strnlen(value + instance + 1, length - instance - 1));
      }
    }
    out.push_back(std::move(window));
  }
  return true;
}

// Keeps a segment that is large enough and otherwise replaces it. A failure clears shm_usable, so
// no further attempt is made until connect opens a new connection. A new segment starts cold: grab
// ignores it until warm has captured into it once.
bool X11Screen::attach_shared_memory(std::size_t bytes) {
  State& s = *state_;
  if (!s.shm_usable) return false;
  if (s.shm_data != nullptr && s.shm_size >= bytes) return true;
  if (s.shm_data != nullptr) {
    xcb_shm_detach(s.connection, s.segment);
    ::shmdt(s.shm_data);
    s.shm_data = nullptr;
    s.shm_size = 0;
    s.shm_warm = false;
  }
  const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  void* data = id >= 0 ? ::shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
  if (data != reinterpret_cast<void*>(-1)) {
    s.segment = xcb_generate_id(s.connection);
    // A checked request: a remote server refuses the attach, and that must not be fatal.
    XcbReply<xcb_generic_error_t> failed(xcb_request_check(
        s.connection,
        xcb_shm_attach_checked(s.connection, s.segment, static_cast<std::uint32_t>(id), 0)));
    if (failed) {
      ::shmdt(data);
      s.shm_usable = false;
    } else {
      // One call maps every page; faulting them in one by one costs more than a capture.
      ::madvise(data, bytes, kPopulateWrite);
      s.shm_data = static_cast<std::uint8_t*>(data);
      s.shm_size = bytes;
    }
  } else {
    s.shm_usable = false;
  }
  // Marked last, because some systems refuse to attach a segment already marked; the checked
  // request has waited for the server's answer by now. On the failure paths this frees the segment
  // at once.
  if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);  // freed once both sides detach
  return s.shm_data != nullptr;
}

// Has the server write the rectangle at the start of the segment and waits for its reply. The
// caller must have attached at least width * height * 4 bytes.
bool X11Screen::shared_memory_grab(std::int32_t x, std::int32_t y, std::uint32_t width,
                                   std::uint32_t height) {
  State& s = *state_;
  xcb_generic_error_t* raw_error = nullptr;
  XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
      s.connection,
      xcb_shm_get_image(s.connection, s.screen->root, static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                        static_cast<std::uint16_t>(height), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP,
                        s.segment, 0),
      &raw_error));
  XcbReply<xcb_generic_error_t> failed(raw_error);
  return reply && !failed;
}

bool X11Screen::warm(std::string& error) {
  if (!connect(error)) return false;
  State& s = *state_;
  // Tested after connect, which clears the flag when it replaces a broken connection.
  if (s.shm_warm) return true;
  std::vector<ScreenMonitor> all;
  if (!monitors(all, error)) return false;
  std::size_t largest = 0;
  const ScreenMonitor* widest = nullptr;
  for (const ScreenMonitor& monitor : all) {
    // Sized for one monitor, not the desktop: 1920 x 1080 (8294400 bytes) beside 2560 x 1440
    // (14745600 bytes) gives a 14745600-byte segment. A grab spanning both needs more and takes
    // the band path in grab.
    const std::size_t bytes = std::size_t{monitor.width} * monitor.height * 4;
    if (bytes > largest) {
      largest = bytes;
      widest = &monitor;
    }
  }
  if (widest == nullptr || !attach_shared_memory(largest)) return false;
  // The server maps the segment on its side page by page as it first writes; one capture now
  // pays for that once instead of at the next capture the user waits for.
  s.shm_warm = shared_memory_grab(widest->x, widest->y, widest->width, widest->height);
  return s.shm_warm;
}

// On success out refers to the shared segment or the pixels buffer. A later grab may overwrite or
// replace that memory, and disconnect unmaps the segment, so the image must be used or copied
// before then.
bool X11Screen::grab(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                     BgrxImage& out, std::string& error) {
  if (!connect(error)) return false;
  State& s = *state_;
  if (width == 0 || height == 0 || width > 0x7FFF || height > 0x7FFF) {
    error = "invalid capture size";
    return false;
  }
  // At 32 bits per pixel rows need no padding, so the stride is exactly width * 4 on both paths.
  const std::size_t row_bytes = std::size_t{width} * 4;
  const std::size_t bytes = row_bytes * height;
  // A refusal here is not final: control falls through to the plain requests, which report their
  // own error.
  if (s.shm_warm && s.shm_size >= bytes && shared_memory_grab(x, y, width, height)) {
    out = BgrxImage{s.shm_data, row_bytes, width, height};
    return true;
  }

  // Without a warm segment, plain image requests in bands of about a megabyte: each reply is
  // copied into a buffer that is cheap to touch, and the reply buffers are recycled by malloc
  // instead of being fresh pages, whose first touch would cost more than the whole capture.
  std::uint8_t* pixels = s.pixels.reserve(bytes);
  if (pixels == nullptr) {
    error = "out of memory";
    return false;
  }
  // For 1920 x 1080 a row is 7680 bytes, so a band holds 1048576 / 7680 = 136 rows. That makes
  // (1080 + 135) / 136 = 8 bands, the last with 1080 - 952 = 128 rows.
  const std::uint32_t band_rows =
      std::max<std::uint32_t>(1, static_cast<std::uint32_t>((std::size_t{1} << 20) / row_bytes));
  const std::uint32_t bands = (height + band_rows - 1) / band_rows;
  constexpr std::uint32_t kInFlight = 4;
  std::vector<xcb_get_image_cookie_t> cookies(bands);
  const auto request = [&](std::uint32_t band) {
    const std::uint32_t top = band * band_rows;
    const std::uint32_t rows = std::min(band_rows, height - top);
    cookies[band] =
        xcb_get_image(s.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, s.screen->root,
                      static_cast<std::int16_t>(x), static_cast<std::int16_t>(y + top),
                      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows), ~0U);
  };
  // Starts up to four requests; the loop adds one for each reply it takes, which bounds the image
  // data waiting to be read to about 4 MiB.
  for (std::uint32_t band = 0; band < std::min(bands, kInFlight); ++band) request(band);
  for (std::uint32_t band = 0; band < bands; ++band) {
    xcb_generic_error_t* raw_error = nullptr;
    XcbReply<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(s.connection, cookies[band], &raw_error));
    XcbReply<xcb_generic_error_t> failed(raw_error);
    // Sent before the reply is checked, so the cleanup below must reach band + 4: a failure in
    // band 2 of 8 leaves bands 3 to 6 due.
    if (band + kInFlight < bands) request(band + kInFlight);
    const std::uint32_t top = band * band_rows;
    const std::size_t band_bytes = row_bytes * std::min(band_rows, height - top);
    if (!reply || failed ||
        static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < band_bytes) {
      // Collect the replies still due so the connection stays in step.
      for (std::uint32_t rest = band + 1; rest < std::min(bands, band + 1 + kInFlight); ++rest) {
        std::free(xcb_get_image_reply(s.connection, cookies[rest], nullptr));
      }
      error = failed ? "X server refused the image request (error " +
                           std::to_string(failed->error_code) + ")"
                     : "X server returned no image";
      // A refused request leaves the connection usable; a broken one is dropped so that the next
      // call reconnects.
      if (xcb_connection_has_error(s.connection) != 0) disconnect();
      return false;
    }
    std::memcpy(pixels + top * row_bytes, xcb_get_image_data(reply.get()), band_bytes);
  }
  out = BgrxImage{pixels, row_bytes, width, height};
  return true;
}

}  // namespace pinlo
