// The rules a serving server keeps for its database file, before SQLite
// opens it, so that nobody else can point the server at a file of their
// choosing or read what it stores:
//
// - The database's directory must be writable by its owner alone (owned by
//   the server's uid or root), or be a sticky shared directory (like /tmp),
//   where the database and its side files must then be the server's own.
// - The database path is never a symbolic link (SQLite is also told not to
//   follow one), nor is any of its side files (-wal, -shm, -journal).
// - A missing database is made here, readable by its owner only (0600), or
//   by its group too (0640) when asked; SQLite gives the side files the
//   database's mode. In a sticky shared directory the write-ahead log and
//   its index are made here the same way, so nobody can plant them first.
// - A server that does not start removes what it made (RemoveMade).
//
// Threading: one thread.
#pragma once

#include <string>
#include <vector>

namespace usagelog {

enum class DatabaseAccess { Owner, Group };

class DatabaseFiles {
 public:
  // Checks `path` and makes what is missing. Throws DatabaseError
  // (CannotOpen) saying what is wrong.
  DatabaseFiles(const std::string& path, DatabaseAccess access);

  // True when the database file was made here.
  bool MadeDatabase() const { return madeDatabase_; }
  // A warning for an existing database that others may read; empty when
  // there is none.
  const std::string& Warning() const { return warning_; }
  // Removes the database and side files, when the database was made here:
  // for a server that did not start. Call after SQLite has closed it.
  void RemoveMade();

 private:
  std::string path_;
  bool madeDatabase_ = false;
  std::vector<std::string> made_;
  std::string warning_;
};

}  // namespace usagelog
