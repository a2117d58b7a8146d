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

bool SqlStatement::checkOut() {
  bool expected = false;
  return inUse_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

int SqlStatement::checkIn() {
  int rc = SQLITE_OK;
  if (statement_) {
    rc = sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  inUse_.store(false, std::memory_order_release);
  return rc;
}

std::string SqlStatement::description() const {
  char address[64];
  std::snprintf(address, sizeof address, "<SqlStatement: %p>", static_cast<const void*>(this));
  return std::string(address) + " " + std::to_string(useCount_) + " hit(s) for query " + query_;
}
