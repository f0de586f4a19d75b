#include "main/picker_cache.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "base/app_paths.h"
#include "base/atomic_file.h"

namespace pinlo {
namespace fs = std::filesystem;

namespace {

std::string errno_message(int error) { return std::generic_category().message(error); }

Result<std::string> text_field(const Json& row, const char* key, std::size_t index) {
  const auto found = row.find(key);
  if (found == row.end()) {
    return make_error("row " + std::to_string(index) + ": missing field `" + key + "`");
  }
  if (!found->is_string()) {
    return make_error("row " + std::to_string(index) + ": `" + key + "` must be a string");
  }
  return found->get<std::string>();
}

}  // namespace

fs::path picker_sessions_cache_path() { return pinlo_root_dir() / "picker-sessions-cache.json"; }

Result<std::vector<PickerSessionCacheItem>> parse_picker_rows(const Json& value) {
  if (!value.is_array()) return make_error("expected an array of sessions");
  std::vector<PickerSessionCacheItem> rows;
  rows.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& row = value[i];
    if (!row.is_object()) return make_error("row " + std::to_string(i) + ": expected an object");
    PickerSessionCacheItem item;
    for (auto [key, field] : {std::pair{"id", &item.id}, std::pair{"title", &item.title},
                              std::pair{"createdAt", &item.created_at}}) {
      Result<std::string> text = text_field(row, key, i);
      if (!text) return make_error(text.error());
      *field = std::move(text).value();
    }
    const auto count = row.find("annotationCount");
    if (count == row.end()) {
      return make_error("row " + std::to_string(i) + ": missing field `annotationCount`");
    }
    if (!count->is_number_unsigned() ||
        count->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return make_error("row " + std::to_string(i) +
                        ": `annotationCount` must be an unsigned 32-bit integer");
    }
    item.annotation_count = count->get<std::uint32_t>();
    rows.push_back(std::move(item));
  }
  return rows;
}

Json picker_rows_json(const std::vector<PickerSessionCacheItem>& rows) {
  Json list = Json::array();
  for (const PickerSessionCacheItem& row : rows) {
    Json item = Json::object();
    item["id"] = row.id;
    item["title"] = row.title;
    item["createdAt"] = row.created_at;
    item["annotationCount"] = row.annotation_count;
    list.push_back(std::move(item));
  }
  return list;
}

Result<Json> load_picker_sessions_cache() {
  const fs::path path = picker_sessions_cache_path();
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec)) return Json::array();
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (!in || !(text << in.rdbuf())) {
    return make_error("Read picker cache: " + errno_message(errno != 0 ? errno : EIO));
  }
  Json parsed = Json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded()) return make_error("Parse picker cache: not valid JSON");
  Result<std::vector<PickerSessionCacheItem>> rows = parse_picker_rows(parsed);
  if (!rows) return make_error("Parse picker cache: " + rows.error());
  return picker_rows_json(rows.value());
}

Status save_picker_sessions_cache(const Json& sessions) {
  Result<std::vector<PickerSessionCacheItem>> rows = parse_picker_rows(sessions);
  if (!rows) {
    return make_error("invalid args `sessions` for command `save_picker_sessions_cache`: " +
                      rows.error());
  }
  const fs::path path = picker_sessions_cache_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return make_error("Create picker cache dir: " + ec.message());
  std::string text;
  try {
    text = picker_rows_json(rows.value()).dump(2);
  } catch (const std::exception& error) {
    return make_error(std::string("Serialize picker cache: ") + error.what());
  }
  if (auto failed = replace_file_atomically(path, text)) {
    return make_error("Write picker cache: " + failed->error);
  }
  return ok_status();
}

}  // namespace pinlo
