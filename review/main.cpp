// pinlo-review: the review service Pinlo's web link talks to.
//   pinlo-review [serve] [--listen ADDR] [--port N] [--public-url URL] [--data DIR] [--database
//   URL] pinlo-review add-user EMAIL --org NAME [--name NAME]   (password on standard input)
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "secrets.h"
#include "service.h"
#include "store.h"

namespace {

using review::ServiceConfig;

constexpr const char* kUsage =
    "Usage:\n"
    "  pinlo-review [serve] [options]         run the service\n"
    "  pinlo-review add-user EMAIL --org NAME [--name NAME] [options]\n"
    "                                         add a user; the password is read from standard "
    "input\n"
    "Options (each also read from the environment variable in brackets):\n"
    "  --listen ADDR        address to listen on (PINLO_REVIEW_LISTEN, default 127.0.0.1)\n"
    "  --port N             port, 0 for any free one (PINLO_REVIEW_PORT, default 3001)\n"
    "  --public-url URL     address browsers and desktops use (PINLO_REVIEW_PUBLIC_URL)\n"
    "  --data DIR           data folder for the SQLite file (PINLO_REVIEW_DATA)\n"
    "  --database URL       postgres://... to use PostgreSQL (PINLO_REVIEW_DATABASE_URL)\n"
    "  --threads N          request threads (PINLO_REVIEW_THREADS, default 48)\n"
    "  --db-connections N   database connections (PINLO_REVIEW_DB_CONNECTIONS, default 8)\n"
    "  --max-sync-bytes N   largest sync body (PINLO_REVIEW_MAX_SYNC_BYTES, default 25165824)\n"
    "  --link-code-ttl-ms N lifetime of link codes (PINLO_REVIEW_LINK_CODE_TTL_MS, default "
    "600000)\n";

struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
};

bool parse_arguments(int argc, char** argv, Arguments& out) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--")) {
      if (i + 1 >= argc) return false;
      out.options[arg.substr(2)] = argv[++i];
    } else {
      out.positional.push_back(arg);
    }
  }
  return true;
}

std::string setting(const Arguments& args, const char* option, const char* env,
                    const std::string& fallback) {
  if (auto found = args.options.find(option); found != args.options.end()) return found->second;
  if (const char* value = std::getenv(env); value && *value) return value;
  return fallback;
}

long long number_setting(const Arguments& args, const char* option, const char* env,
                         long long fallback, long long low, long long high) {
  const std::string text = setting(args, option, env, std::to_string(fallback));
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used == text.size() && value >= low && value <= high) return value;
  } catch (const std::exception&) {
  }
  throw std::runtime_error(std::string("--") + option + " must be a number from " +
                           std::to_string(low) + " to " + std::to_string(high));
}

std::string default_data_dir() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    return std::string(data) + "/pinlo-review";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::string(home) + "/.local/share/pinlo-review";
  }
  return "pinlo-review-data";
}

ServiceConfig read_config(const Arguments& args) {
  ServiceConfig config;
  config.listen_address = setting(args, "listen", "PINLO_REVIEW_LISTEN", config.listen_address);
  config.port = static_cast<int>(number_setting(args, "port", "PINLO_REVIEW_PORT", 3001, 0, 65535));
  config.public_url = setting(args, "public-url", "PINLO_REVIEW_PUBLIC_URL", "");
  while (config.public_url.ends_with("/")) config.public_url.pop_back();
  config.data_dir = setting(args, "data", "PINLO_REVIEW_DATA", default_data_dir());
  config.database_url = setting(args, "database", "PINLO_REVIEW_DATABASE_URL", "");
  config.threads =
      static_cast<int>(number_setting(args, "threads", "PINLO_REVIEW_THREADS", 48, 2, 1024));
  config.database_connections = static_cast<int>(
      number_setting(args, "db-connections", "PINLO_REVIEW_DB_CONNECTIONS", 8, 1, 256));
  config.max_sync_bytes = static_cast<std::size_t>(number_setting(
      args, "max-sync-bytes", "PINLO_REVIEW_MAX_SYNC_BYTES", 24 << 20, 1024, 1LL << 30));
  config.link_code_ttl_ms =
      number_setting(args, "link-code-ttl-ms", "PINLO_REVIEW_LINK_CODE_TTL_MS", 10 * 60 * 1000, 1,
                     24LL * 3600 * 1000);
  return config;
}

std::unique_ptr<review::Store> open_store(const ServiceConfig& config) {
  std::unique_ptr<review::Database> database;
  if (config.database_url.starts_with("postgres://") ||
      config.database_url.starts_with("postgresql://")) {
    database = review::open_postgres_database(config.database_url, config.database_connections);
  } else if (config.database_url.empty()) {
    std::filesystem::create_directories(config.data_dir);
    ::chmod(config.data_dir.c_str(), 0700);
    database = review::open_sqlite_database(config.data_dir + "/review.sqlite3",
                                            config.database_connections);
  } else {
    throw std::runtime_error("--database must be a postgres:// address");
  }
  auto store = std::make_unique<review::Store>(std::move(database));
  store->migrate();
  return store;
}

int add_user(const Arguments& args, const ServiceConfig& config) {
  if (args.positional.size() != 2 || !args.options.contains("org")) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string email = args.positional[1];
  if (email.find('@') == std::string::npos || email.size() > 320) {
    std::cerr << "pinlo-review: " << email << " is not an e-mail address\n";
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  if (password.size() < 8) {
    std::cerr << "pinlo-review: the password (first line of standard input) needs at least 8 "
                 "characters\n";
    return 2;
  }
  const auto given_name = args.options.find("name");
  const std::string name =
      given_name != args.options.end() ? given_name->second : email.substr(0, email.find('@'));
  auto hash = review::hash_password(password);
  if (!hash) {
    std::cerr << "pinlo-review: " << hash.error() << "\n";
    return 1;
  }
  auto store = open_store(config);
  auto account =
      store->create_account(email, name, args.options.at("org"), hash.value(), review::now_ms());
  if (!account) {
    std::cerr << "pinlo-review: " << account.error() << "\n";
    return 1;
  }
  std::cout << "Added " << email << " to " << account.value().organization_name << "\n";
  return 0;
}

void send_plain_error(const httplib::Request& req, httplib::Response& res,
                      const std::string& text) {
  if (req.path.starts_with("/api/")) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content(pinlo::Json{{"error", text}}.dump(), "application/json");
  } else {
    res.set_content(text, "text/plain; charset=utf-8");
  }
}

int serve(const ServiceConfig& given) {
  ServiceConfig config = given;
  auto store = open_store(config);

  // Signals are taken by one thread so that a stop request reaches the server safely.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  httplib::Server server;
  const auto threads = static_cast<size_t>(config.threads);
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_payload_max_length(config.max_sync_bytes);
  server.set_keep_alive_max_count(10000);
  server.set_tcp_nodelay(true);
  server.set_read_timeout(15);
  server.set_write_timeout(15);
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        send_plain_error(req, res,
                         res.status == 413   ? "Request body is too large."
                         : res.status == 404 ? "Not found."
                                             : "The request could not be answered.");
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& error) {
          std::cerr << "pinlo-review: " << req.method << " " << req.path
                    << " failed: " << error.what() << std::endl;
        } catch (...) {
          std::cerr << "pinlo-review: " << req.method << " " << req.path << " failed" << std::endl;
        }
        res.status = 500;
        send_plain_error(req, res, "The service failed to answer. Try again.");
      });
  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/api/")) res.set_header("Access-Control-Allow-Origin", "*");
  });

  int port = config.port;
  if (port == 0) {
    port = server.bind_to_any_port(config.listen_address);
  } else if (!server.bind_to_port(config.listen_address, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "pinlo-review: cannot listen on " << config.listen_address << ":" << config.port
              << "\n";
    return 1;
  }
  if (config.public_url.empty()) {
    const bool v6 = config.listen_address.find(':') != std::string::npos;
    config.public_url = "http://" +
                        (v6 ? "[" + config.listen_address + "]" : config.listen_address) + ":" +
                        std::to_string(port);
  }
  review::Service service{*store, config};
  review::register_api(server, service);
  review::register_pages(server, service);

  // A stop gives requests in progress a moment to finish. It does not wait for idle keep-alive
  // connections, which cpp-httplib would let hold it for their whole timeout; whatever is cut
  // off is rolled back, as after a crash.
  std::mutex finished_mutex;
  std::condition_variable finished_changed;
  bool finished = false;
  std::thread stopper([&] {
    int received = 0;
    sigwait(&signals, &received);
    std::unique_lock lock(finished_mutex);
    if (finished) return;
    server.stop();
    if (!finished_changed.wait_for(lock, std::chrono::seconds(2), [&] { return finished; })) {
      std::_Exit(0);
    }
  });
  std::cout << "pinlo-review listening on " << config.listen_address << ":" << port << " ("
            << (config.database_url.empty() ? "SQLite in " + config.data_dir : "PostgreSQL")
            << "), public address " << config.public_url << std::endl;
  server.listen_after_bind();
  {
    std::lock_guard lock(finished_mutex);
    finished = true;
  }
  finished_changed.notify_all();
  pthread_kill(stopper.native_handle(), SIGTERM);  // wakes it when no signal came
  stopper.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  Arguments args;
  if (!parse_arguments(argc, argv, args)) {
    std::cerr << kUsage;
    return 2;
  }
  if (!review::init_secrets()) {
    std::cerr << "pinlo-review: libsodium failed to start\n";
    return 1;
  }
  try {
    const ServiceConfig config = read_config(args);
    const std::string command = args.positional.empty() ? "serve" : args.positional.front();
    if (command == "serve" && args.positional.size() <= 1) return serve(config);
    if (command == "add-user") return add_user(args, config);
    std::cerr << kUsage;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "pinlo-review: " << error.what() << "\n";
    return 1;
  }
}
