#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "store.h"

namespace httplib {
class Server;
}

namespace review {

struct ServiceConfig {
  std::string listen_address = "127.0.0.1";
  int port = 3001;
  std::string data_dir;
  std::string database_url;  // empty: SQLite in data_dir; postgres://… for PostgreSQL
  std::string public_url;    // how browsers and desktops reach us; defaults to the listen address
  int threads = 48;
  int database_connections = 8;
  std::size_t max_sync_bytes = 24u << 20;
  std::size_t max_screenshot_bytes = 8u << 20;
  std::int64_t link_code_ttl_ms = 10 * 60 * 1000;
};

struct Service {
  Store& store;
  ServiceConfig config;

  std::string api_base() const { return config.public_url + "/api"; }
  bool secure_cookies() const { return config.public_url.starts_with("https://"); }
};

std::int64_t now_ms();
std::string iso_time(std::int64_t ms);

// JSON calls under /api for the desktop.
void register_api(httplib::Server& server, Service& service);
// The browser pages: sign-in and linking, and the review feed.
void register_pages(httplib::Server& server, Service& service);

}  // namespace review
