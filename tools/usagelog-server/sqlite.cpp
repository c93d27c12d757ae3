/*
 * Wraps a SQLite connection and its prepared statements in two owning classes that turn error
 * codes into SqliteError. A Statement is prepared on a Database, gets its parameters bound, is
 * stepped row by row and can be reset for another run. Failures in a statement go through its
 * Database, which adds the path and SQLite's message. A Statement refers to its Database and must
 * be destroyed before it.
 */
#include "sqlite.h"

#include <sqlite3.h>

#include <usagelog/bytes.h>

namespace usagelog {

Database::Database(const std::string& path, int flags) : path_(path) {
  // A symbolic link at the path could point the server at any file.
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails, and the message belongs to
    // it, so the text is copied before the close. Without a connection only the code can be
    // described.
    const std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // Closed here because the destructor does not run for a constructor that throws.
    sqlite3_close(db_);
    db_ = nullptr;
    // The low byte is the primary code: the extended code 517 (SQLITE_BUSY_SNAPSHOT) becomes 5
    // (SQLITE_BUSY), so callers can compare against the basic codes.
    throw SqliteError(rc & 0xFF, "cannot open database '" + path + "': " + text, text);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Database::~Database() { sqlite3_close(db_); }

// Call it right after the failing call, since another call on the connection can replace the
// message. It always throws.
void Database::Fail(int rc, const std::string& what) const {
  const std::string reason = sqlite3_errmsg(db_);
  throw SqliteError(rc & 0xFF, what + " on database '" + path_ + "': " + reason, reason);
}

void Database::Exec(const std::string& sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string text = error ? error : sqlite3_errstr(rc);
    // The message is allocated by SQLite and must be freed before the throw; text already holds a
    // copy.
    sqlite3_free(error);
    throw SqliteError(rc & 0xFF, "'" + sql.substr(0, 40) + "' failed on database '" + path_ + "': " + text, text);
  }
}

std::string Database::QueryText(const std::string& sql) {
  Statement statement(*this, sql);
  return statement.Step() ? statement.Bytes(0) : std::string();
}

// No row and a NULL value both give 0.
std::int64_t Database::QueryInt(const std::string& sql) {
  Statement statement(*this, sql);
  return statement.Step() ? statement.Int(0) : 0;
}

std::int64_t Database::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

// Counts the rows of the latest INSERT, UPDATE or DELETE, so read it before running another.
std::int64_t Database::Changes() const { return sqlite3_changes64(db_); }

void Database::Rollback() noexcept {
  // Outside a transaction ROLLBACK would fail, and SQLite may have rolled back by itself after an
  // error. The result is ignored so that a handler can rethrow the first error.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Statement::Statement(Database& db, const std::string& sql) : db_(db) {
  // The persistent flag tells SQLite that the statement will be kept and reused.
  const int rc = sqlite3_prepare_v3(db.handle(), sql.c_str(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc != SQLITE_OK) db.Fail(rc, "preparing '" + sql.substr(0, 40) + "'");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::Check(int rc, const char* what) {
  if (rc != SQLITE_OK) db_.Fail(rc, what);
}

void Statement::BindNull(int index) { Check(sqlite3_bind_null(stmt_, index), "binding a parameter"); }

void Statement::BindInt(int index, std::int64_t value) {
  Check(sqlite3_bind_int64(stmt_, index, value), "binding a parameter");
}

namespace {

// Empty bytes are bound as an empty value, not NULL: the data pointer of an
// empty view may be null, which SQLite would take for NULL.
const char* NonNull(std::string_view bytes) {
  // Static, because an in-place binding keeps this address after the function returns.
  static const char kEmpty = 0;
  return bytes.data() != nullptr ? bytes.data() : &kEmpty;
}

// Text when the bytes are valid UTF-8 without a zero byte, else a blob.
bool IsPlainText(std::string_view bytes) {
  return bytes.find('\0') == std::string_view::npos && IsValidUtf8(bytes);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at once; SQLITE_STATIC lets
// it read them where they are until the statement is reset.
int BindTextAs(sqlite3_stmt* stmt, int index, std::string_view text, sqlite3_destructor_type keep) {
  return sqlite3_bind_text64(stmt, index, NonNull(text), text.size(), keep, SQLITE_UTF8);
}

int BindBlobAs(sqlite3_stmt* stmt, int index, std::string_view bytes, sqlite3_destructor_type keep) {
  return sqlite3_bind_blob64(stmt, index, NonNull(bytes), bytes.size(), keep);
}

}  // namespace

void Statement::BindText(int index, std::string_view text) {
  Check(BindTextAs(stmt_, index, text, SQLITE_TRANSIENT), "binding a parameter");
}

void Statement::BindBlob(int index, std::string_view bytes) {
  Check(BindBlobAs(stmt_, index, bytes, SQLITE_TRANSIENT), "binding a parameter");
}

// "a" followed by a zero byte, or a lone byte 0xFF, is stored as a blob, so the exact bytes come
// back.
void Statement::BindBytes(int index, std::string_view bytes) {
  IsPlainText(bytes) ? BindText(index, bytes) : BindBlob(index, bytes);
}

// The caller's bytes must stay alive and unchanged until Reset or another binding of this
// parameter.
void Statement::BindTextInPlace(int index, std::string_view text) {
  Check(BindTextAs(stmt_, index, text, SQLITE_STATIC), "binding a parameter");
}

void Statement::BindBlobInPlace(int index, std::string_view bytes) {
  Check(BindBlobAs(stmt_, index, bytes, SQLITE_STATIC), "binding a parameter");
}

void Statement::BindBytesInPlace(int index, std::string_view bytes) {
  IsPlainText(bytes) ? BindTextInPlace(index, bytes) : BindBlobInPlace(index, bytes);
}

bool Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const std::string sql = sqlite3_sql(stmt_);
  db_.Fail(rc, "running '" + sql.substr(0, 40) + "'");
}

// Clearing the bindings also drops pointers to in-place bytes; a parameter not bound again is NULL
// in the next run.
void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Ask before reading the column by Int or Bytes, as a conversion can make the type undefined.
bool Statement::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

// NULL and an empty value both give an empty string; IsNull tells them apart. The bytes are copied
// because SQLite's pointer ends with the next Step or Reset.
std::string Statement::Bytes(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  // Asked after the blob call, so the size is that of the converted value.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (!data || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace usagelog
