// pinlo-review: the review service Pinlo's web link talks to. `pinlo-review --help` lists its
// commands and options.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "html.h"
#include "secrets.h"
#include "server.h"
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
    "  pinlo-review passwd EMAIL [options]    set a user's password (from standard input); "
    "ends\n"
    "                                         their browser sign-ins\n"
    "  pinlo-review remove-user EMAIL [options]\n"
    "                                         remove a user and revoke their linked desktops\n"
    "  pinlo-review links EMAIL [options]     list the desktops linked to a user\n"
    "  pinlo-review unlink EMAIL DEVICE [options]\n"
    "                                         revoke one linked desktop (DEVICE from `links`)\n"
    "Options (each also read from the environment variable in brackets):\n"
    "  --listen ADDR        address to listen on (PINLO_REVIEW_LISTEN, default 127.0.0.1)\n"
    "  --port N             port, 0 for any free one (PINLO_REVIEW_PORT, default 3001)\n"
    "  --public-url URL     address browsers and desktops use (PINLO_REVIEW_PUBLIC_URL)\n"
    "  --data DIR           data folder for the SQLite file (PINLO_REVIEW_DATA)\n"
    "  --database URL       postgres://... to use PostgreSQL (PINLO_REVIEW_DATABASE_URL); a\n"
    "                       password in it is better given by the environment or a file\n"
    "  --database-file PATH file holding the postgres:// address (PINLO_REVIEW_DATABASE_FILE)\n"
    "  --threads N          request threads (PINLO_REVIEW_THREADS, default 48)\n"
    "  --db-connections N   database connections (PINLO_REVIEW_DB_CONNECTIONS, default 8)\n"
    "  --max-sync-bytes N   largest sync body (PINLO_REVIEW_MAX_SYNC_BYTES, default 25165824)\n"
    "  --link-code-ttl-ms N lifetime of link codes (PINLO_REVIEW_LINK_CODE_TTL_MS, default "
    "600000)\n"
    "  --trust-proxy ADDRS  comma-separated addresses of reverse proxies whose X-Forwarded-For\n"
    "                       names the client (PINLO_REVIEW_TRUST_PROXY, default none)\n"
    "  --sign-in-attempts N sign-in attempts per client address per 15 minutes; an account\n"
    "                       takes five times as many (PINLO_REVIEW_SIGN_IN_ATTEMPTS, default 10)\n"
    "  --password-hashes N  password checks at once, 64 MiB each (PINLO_REVIEW_PASSWORD_HASHES,\n"
    "                       default 2)\n"
    "  --header-timeout-ms N  time for a request's headers to arrive "
    "(PINLO_REVIEW_HEADER_TIMEOUT_MS,\n"
    "                       default 10000); its body then has --body-timeout-ms "
    "(PINLO_REVIEW_BODY_TIMEOUT_MS,\n"
    "                       default 60000)\n"
    "  --max-connections-per-address N  open connections per client address, trusted "
    "proxies\n"
    "                       excepted (PINLO_REVIEW_MAX_CONNECTIONS_PER_ADDRESS, default 128)\n";

// Bodies other than an authenticated sync's: sign-in, forms, link redemption, status reports.
constexpr std::size_t kSmallBodyBytes = 64u << 10;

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
  if (config.database_url.empty()) {
    const std::string file = setting(args, "database-file", "PINLO_REVIEW_DATABASE_FILE", "");
    if (!file.empty()) {
      std::ifstream in(file);
      if (!in || !std::getline(in, config.database_url)) {
        throw std::runtime_error("cannot read the database address from " + file);
      }
      while (!config.database_url.empty() &&
             std::isspace(static_cast<unsigned char>(config.database_url.back()))) {
        config.database_url.pop_back();
      }
    }
  } else if (args.options.contains("database") &&
             config.database_url.find('@') != std::string::npos &&
             config.database_url.find(':', config.database_url.find("://") + 3) <
                 config.database_url.find('@')) {
    std::cerr << "pinlo-review: warning: the --database address holds a password, which every "
                 "user of this machine can read in the process list; use --database-file or "
                 "PINLO_REVIEW_DATABASE_URL\n";
  }
  std::stringstream proxies(setting(args, "trust-proxy", "PINLO_REVIEW_TRUST_PROXY", ""));
  for (std::string proxy; std::getline(proxies, proxy, ',');) {
    proxy.erase(0, proxy.find_first_not_of(' '));
    proxy.erase(proxy.find_last_not_of(' ') + 1);
    if (!proxy.empty()) config.trusted_proxies.push_back(proxy);
  }
  config.sign_in_attempts =
      number_setting(args, "sign-in-attempts", "PINLO_REVIEW_SIGN_IN_ATTEMPTS", 10, 1, 100000);
  config.password_hashes = static_cast<int>(
      number_setting(args, "password-hashes", "PINLO_REVIEW_PASSWORD_HASHES", 2, 1, 64));
  config.threads =
      static_cast<int>(number_setting(args, "threads", "PINLO_REVIEW_THREADS", 48, 2, 1024));
  config.database_connections = static_cast<int>(
      number_setting(args, "db-connections", "PINLO_REVIEW_DB_CONNECTIONS", 8, 1, 256));
  config.max_sync_bytes = static_cast<std::size_t>(number_setting(
      args, "max-sync-bytes", "PINLO_REVIEW_MAX_SYNC_BYTES", 24 << 20, 1024, 1LL << 30));
  config.header_timeout_ms = number_setting(args, "header-timeout-ms",
                                            "PINLO_REVIEW_HEADER_TIMEOUT_MS", 10000, 100, 600000);
  config.body_timeout_ms =
      number_setting(args, "body-timeout-ms", "PINLO_REVIEW_BODY_TIMEOUT_MS", 60000, 100, 3600000);
  config.connections_per_address =
      static_cast<int>(number_setting(args, "max-connections-per-address",
                                      "PINLO_REVIEW_MAX_CONNECTIONS_PER_ADDRESS", 128, 1, 100000));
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

std::string read_new_password() {
  std::string password;
  std::getline(std::cin, password);
  if (password.size() < 8) {
    throw std::runtime_error(
        "the password (first line of standard input) needs at least 8 characters");
  }
  auto hash = review::hash_password(password);
  if (!hash) throw std::runtime_error(hash.error());
  return hash.value();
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
  const auto given_name = args.options.find("name");
  const std::string name =
      given_name != args.options.end() ? given_name->second : email.substr(0, email.find('@'));
  for (const auto& [field, value] : {std::pair<const char*, const std::string&>{"EMAIL", email},
                                     {"--org", args.options.at("org")},
                                     {"--name", name}}) {
    if (auto problem = review::text_problem(field, value); !problem.empty()) {
      std::cerr << "pinlo-review: " << problem << "\n";
      return 2;
    }
  }
  const std::string hash = read_new_password();
  auto store = open_store(config);
  auto account = store->create_account(email, name, args.options.at("org"), hash, review::now_ms());
  if (!account) {
    std::cerr << "pinlo-review: " << account.error() << "\n";
    return 1;
  }
  std::cout << "Added " << email << " to " << account.value().organization_name << "\n";
  return 0;
}

void send_plain_error(const httplib::Request& req, httplib::Response& res, const std::string& text);

// passwd, remove-user, links and unlink: each names a user by e-mail.
int manage_user(const Arguments& args, const ServiceConfig& config) {
  const std::string& command = args.positional[0];
  const std::size_t wanted = command == "unlink" ? 3 : 2;
  if (args.positional.size() != wanted) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string& email = args.positional[1];
  const auto no_user = [&email] {
    std::cerr << "pinlo-review: there is no user " << email << "\n";
    return 1;
  };
  if (command == "passwd") {
    const std::string hash = read_new_password();
    if (!open_store(config)->set_password(email, hash)) return no_user();
    std::cout << "Changed the password of " << email << "\n";
    return 0;
  }
  auto store = open_store(config);
  if (command == "remove-user") {
    auto revoked = store->remove_user(email, review::now_ms());
    if (!revoked) return no_user();
    std::cout << "Removed " << email << "; revoked " << *revoked
              << (*revoked == 1 ? " linked desktop\n" : " linked desktops\n");
    return 0;
  }
  if (command == "links") {
    auto links = store->links_by_email(email);
    if (!links) return no_user();
    if (links->empty()) std::cout << "No desktop is linked to " << email << "\n";
    for (const auto& link : *links) {
      std::cout << link.device_id << "\t" << link.device_name << "\tlinked "
                << review::iso_time(link.created_at) << "\n";
    }
    return 0;
  }
  auto unlinked = store->unlink_by_email(email, args.positional[2]);
  if (!unlinked) return no_user();
  if (!*unlinked) {
    std::cerr << "pinlo-review: no desktop " << args.positional[2] << " is linked to " << email
              << " (see pinlo-review links " << email << ")\n";
    return 1;
  }
  std::cout << "Unlinked " << args.positional[2] << " from " << email << "\n";
  return 0;
}

// The route a request matched, as written in the access log: never a path's own ids.
std::string route_of(const httplib::Request& req) {
  static const std::pair<std::string_view, std::string_view> kPatterns[] = {
      {"/api/feedback-sessions/", "/api/feedback-sessions/:id"},
      {"/api/phase2/desktop-submissions/", "/api/phase2/desktop-submissions/:id"},
      {"/screenshots/", "/screenshots/:session/:id"},
  };
  static const std::string_view kFixed[] = {"/",
                                            "/api/health",
                                            "/api/phase2/desktop-link/redeem",
                                            "/api/feedback-sessions",
                                            "/api/phase2/desktop-sessions/sync",
                                            "/assets/review.css",
                                            "/assets/review.js",
                                            "/onboarding",
                                            "/onboarding/link-code",
                                            "/onboarding/unlink",
                                            "/login",
                                            "/logout",
                                            "/feed",
                                            "/feed/contributions",
                                            "/feed/contributions/accept",
                                            "/feed/submissions"};
  for (auto fixed : kFixed) {
    if (req.path == fixed) return std::string(fixed);
  }
  for (auto [prefix, pattern] : kPatterns) {
    if (req.path.starts_with(prefix)) {
      std::string route(pattern);
      if (req.path.ends_with("/status")) route += "/status";
      return route;
    }
  }
  if (req.path.starts_with("/api/")) return "/api/(unknown)";
  return "(unknown)";
}

thread_local std::chrono::steady_clock::time_point request_started;

// Decides, before the body is read, whether the request may send one that large, and refuses
// addresses that are not text.
httplib::Server::HandlerResponse before_body(review::Service& service, const httplib::Request& req,
                                             httplib::Response& res) {
  request_started = std::chrono::steady_clock::now();
  const auto refuse = [&](int status, const std::string& text) {
    res.status = status;
    send_plain_error(req, res, text);
    review::GuardedServer::close_after_answer();
    return httplib::Server::HandlerResponse::Handled;
  };
  std::string problem = review::text_problem("The address", req.path);
  for (const auto& [name, value] : req.params) {
    if (problem.empty()) problem = review::text_problem("The query field", name);
    if (problem.empty()) problem = review::text_problem("The query field " + name, value);
  }
  if (!problem.empty()) return refuse(400, problem);
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  std::size_t limit = kSmallBodyBytes;
  const bool sync = req.method == "POST" && req.path == "/api/phase2/desktop-sessions/sync";
  std::size_t length = 0;
  try {
    length = std::stoull("0" + req.get_header_value("Content-Length"));
  } catch (const std::exception&) {
    return refuse(400, "The Content-Length is not a number.");
  }
  if (sync && (length > kSmallBodyBytes || req.has_header("Transfer-Encoding"))) {
    // Only a linked desktop may send a large body: its token is looked at first.
    const std::string header = req.get_header_value("Authorization");
    if (header.starts_with("Bearer ") && header.size() < 512 &&
        service.store.find_desktop_link(review::token_hash(header.substr(7)))) {
      limit = service.config.max_sync_bytes;
    }
  }
  if (req.has_header("Transfer-Encoding") && limit == kSmallBodyBytes) {
    return refuse(411, "Send this request with a Content-Length.");
  }
  if (length > limit) {
    return refuse(413, "Request body is too large: this address takes at most " +
                           std::to_string(limit) + " bytes.");
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void log_access(const httplib::Request& req, const httplib::Response& res) {
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - request_started)
          .count();
  char line[400];
  const int length =
      std::snprintf(line, sizeof line, "pinlo-review: access %s %s %d %.1f ms\n",
                    req.method.substr(0, 16).c_str(), route_of(req).c_str(), res.status, ms);
  if (length > 0) std::fwrite(line, 1, std::min<std::size_t>(length, sizeof line - 1), stderr);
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

  review::ConnectionLimits limits;
  limits.threads = config.threads;
  limits.header_timeout_ms = config.header_timeout_ms;
  limits.body_timeout_ms = config.body_timeout_ms;
  limits.connections_per_address = config.connections_per_address;
  limits.unlimited = config.trusted_proxies;
  review::GuardedServer server(limits);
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

  // The library listens with a backlog of 5: a burst of connections (a page's images, a team
  // syncing at once) would have its surplus connects dropped and retried a second or more later.
  // The socket it listens on is widened to the system's limit once bound.
  int listening_socket = -1;
  server.set_socket_options([&listening_socket](socket_t sock) {
    httplib::default_socket_options(sock);
    listening_socket = sock;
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
  if (listening_socket >= 0) ::listen(listening_socket, SOMAXCONN);
  if (config.public_url.empty()) {
    const bool v6 = config.listen_address.find(':') != std::string::npos;
    config.public_url = "http://" +
                        (v6 ? "[" + config.listen_address + "]" : config.listen_address) + ":" +
                        std::to_string(port);
  }
  review::HashTurns hash_turns(config.password_hashes);
  review::Service service{*store, config, hash_turns};
  server.set_pre_routing_handler([&service](const httplib::Request& req, httplib::Response& res) {
    return before_body(service, req, res);
  });
  server.set_logger(log_access);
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
  server.finish();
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
    if (command == "passwd" || command == "remove-user" || command == "links" ||
        command == "unlink") {
      return manage_user(args, config);
    }
    std::cerr << kUsage;
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "pinlo-review: " << error.what() << "\n";
    return 1;
  }
}
