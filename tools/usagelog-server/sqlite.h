// Thin owners of a SQLite connection and a prepared statement, for the
// usage-log server's storage.
//
// Values are only ever bound as parameters; no text from a client is put
// into SQL. BindBytes stores bytes as TEXT when they are valid UTF-8 without
// zero bytes (so plain `sqlite3` comparisons with 'name' work) and as a BLOB
// otherwise, so any bytes come back unchanged.
//
// Threading: a Database and its statements are used by one thread at a
// time. Failures throw SqliteError carrying SQLite's result code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace usagelog {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& what, std::string reason)
      : std::runtime_error(what), code_(code), reason_(std::move(reason)) {}
  // The primary result code (SQLITE_NOTADB, SQLITE_CANTOPEN, ...).
  int code() const { return code_; }
  // SQLite's own text for it ("attempt to write a readonly database").
  const std::string& reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

class Database {
 public:
  // sqlite3_open_v2 with `flags`, never following a symbolic link at
  // `path`; throws SqliteError naming the path.
  Database(const std::string& path, int flags);
  ~Database();

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }
  // Runs SQL of our own (no parameters); throws SqliteError.
  void Exec(const std::string& sql);
  // The first column of the first row of a query of our own, as text.
  std::string QueryText(const std::string& sql);
  std::int64_t QueryInt(const std::string& sql);
  // The rowid of the last row inserted.
  std::int64_t LastInsertId() const;
  // Rows changed by the last statement.
  std::int64_t Changes() const;
  // Ends an open transaction without its changes; never throws (used on
  // the way out of a failure).
  void Rollback() noexcept;
  // Throws SqliteError for result code `rc`, with `what` and SQLite's text.
  [[noreturn]] void Fail(int rc, const std::string& what) const;

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
};

class Statement {
 public:
  Statement(Database& db, const std::string& sql);
  ~Statement();

  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1.
  void BindNull(int index);
  void BindInt(int index, std::int64_t value);
  void BindText(int index, std::string_view text);
  void BindBlob(int index, std::string_view bytes);
  void BindBytes(int index, std::string_view bytes);
  // As BindText, BindBlob and BindBytes, but SQLite reads the bytes where
  // they are instead of copying them first, so a large value costs no copy:
  // they must stay as they are until the statement is reset.
  void BindTextInPlace(int index, std::string_view text);
  void BindBlobInPlace(int index, std::string_view bytes);
  void BindBytesInPlace(int index, std::string_view bytes);

  // Runs one step: true when a row is ready, false when done.
  bool Step();
  // Makes the statement ready to run again, with no parameters bound.
  void Reset();

  bool IsNull(int column) const;
  std::int64_t Int(int column) const;
  // The bytes of a TEXT or BLOB value; empty for NULL.
  std::string Bytes(int column) const;

 private:
  void Check(int rc, const char* what);

  Database& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace usagelog
