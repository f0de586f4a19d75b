#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace review {

// Raw bytes, bound and read as a BLOB (SQLite) or BYTEA (PostgreSQL).
struct Blob {
  std::string bytes;
};

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;
using SqlRow = std::vector<SqlValue>;
using SqlParams = std::vector<SqlValue>;

// Any failure of the database itself. It unwinds the transaction in progress, which is rolled back.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A connection inside an open transaction. SQL uses $1, $2, ... placeholders in both dialects.
class SqlTransaction {
 public:
  virtual ~SqlTransaction() = default;
  // Runs a statement and returns the number of rows it changed.
  virtual std::int64_t exec(std::string_view sql, const SqlParams& params = {}) = 0;
  virtual std::vector<SqlRow> query(std::string_view sql, const SqlParams& params = {}) = 0;
};

enum class SqlDialect { sqlite, postgres };

// The storage the service runs on: every call is one transaction, committed when the function
// returns and rolled back when it throws.
class Database {
 public:
  virtual ~Database() = default;
  virtual SqlDialect dialect() const = 0;
  virtual void write(const std::function<void(SqlTransaction&)>& work) = 0;
  virtual void read(const std::function<void(SqlTransaction&)>& work) = 0;
};

// One file in WAL mode: one writer connection and a small pool of readers.
std::unique_ptr<Database> open_sqlite_database(const std::string& path, int readers);
// A pool of libpq connections to the given postgres:// address.
std::unique_ptr<Database> open_postgres_database(const std::string& address, int connections);

// Typed access to a column; a NULL reads as the empty value.
std::string text_of(const SqlValue& value);
std::int64_t int_of(const SqlValue& value);
double real_of(const SqlValue& value);
bool is_null(const SqlValue& value);

}  // namespace review
