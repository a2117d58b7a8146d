#include "Datastore/Database/SqlStatement.h"

#include <sqlite3.h>

#include <cstdio>

SqlStatement::~SqlStatement() { close(); }

void SqlStatement::close() {
  if (statement_) {
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }
}

void SqlStatement::reset() {
  if (statement_) sqlite3_reset(statement_);
}

std::string SqlStatement::description() const {
  char address[64];
  std::snprintf(address, sizeof address, "<SqlStatement: %p>", static_cast<const void*>(this));
  return std::string(address) + " " + std::to_string(useCount_) + " hit(s) for query " + query_;
}
