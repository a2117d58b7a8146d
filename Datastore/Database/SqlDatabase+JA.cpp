#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "Datastore/Database/SqlDatabase.h"

namespace {

namespace fs = std::filesystem;

std::string siblingPath(const std::string& path, const char* name) {
  // E.g. "/data/app.db" with "encrypted.db" gives "/data/encrypted.db".
  return (fs::path(path).parent_path() / name).string();
}

// A text literal for the key pragmas, which take no parameters.
std::string quotedLiteral(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Single quotes are doubled: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

int execSimple(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

// Runs one statement with bound text values; answers SQLite's result of the step.
int execBound(sqlite3* db, const std::string& sql, std::initializer_list<std::string> values) {
  sqlite3_stmt* statement = nullptr;
  // On failure the statement stays null, and finalizing null does nothing.
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return rc;
  }
  int index = 1;
  for (const auto& value : values) {
    // SQLITE_TRANSIENT makes SQLite copy each text, so it keeps no pointer into the caller's
    // strings.
    sqlite3_bind_text(statement, index++, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  rc = sqlite3_step(statement);
  int finalRc = sqlite3_finalize(statement);
  // A completed step reports the finalize result, so errors found at finalize still surface; a
  // failed step reports its own code.
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? finalRc : rc;
}

bool replaceFile(const std::string& path, const std::string& replacement) {
  std::error_code ec;
  // The original is removed before the rename; if removal fails, the sibling file is left in place
  // and false is answered.
  if (!fs::remove(path, ec) || ec) return false;
  fs::rename(replacement, path, ec);
  return !ec;
}

// Exports the database at `path` into a sibling file through the cipher extension's export
// function; the path and key travel as bound parameters.
bool exportTo(const std::string& path, const char* siblingName, const char* schema, const std::string& attachKey,
              const std::optional<std::string>& pragmaKey) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    // sqlite3_open can hand back a handle even on failure, so it is closed either way.
    sqlite3_close(db);
    return false;
  }
  if (pragmaKey) execSimple(db, "PRAGMA key = " + quotedLiteral(*pragmaKey));
  std::string target = siblingPath(path, siblingName);
  int rc = execBound(db, std::string("ATTACH DATABASE ? AS ") + schema + " KEY ?;", {target, attachKey});
  if (rc == SQLITE_NOTADB) {
    sqlite3_close(db);
    return false;
  }
  int exportRc = execSimple(db, std::string("SELECT sqlcipher_export('") + schema + "');");
  execSimple(db, std::string("DETACH DATABASE ") + schema + ";");
  sqlite3_close(db);
  // Only a successful export replaces the original file.
  if (exportRc != SQLITE_OK) return false;
  return replaceFile(path, target);
}

}  // namespace

bool SqlDatabase::encryptDBWithPath(const std::string& path, const std::string& key) {
  return exportTo(path, "encrypted.db", "encrypted", key, std::nullopt);
}

bool SqlDatabase::decryptDbWithPath(const std::string& path, const std::string& key) {
  return exportTo(path, "unencrypted.db", "unencrypted", "", key);
}

bool SqlDatabase::changeKeyOfEncryptedDbWithPath(const std::string& path, const std::string& currentKey,
                                                 const std::string& newKey) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  int rc1 = execSimple(db, "PRAGMA key = " + quotedLiteral(currentKey));
  int rc2 = execSimple(db, "PRAGMA rekey = " + quotedLiteral(newKey));
  sqlite3_close(db);
  return rc1 == SQLITE_OK && rc2 == SQLITE_OK;
}
