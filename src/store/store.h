// Store: the one owner of state.db. Every SQL statement of the program lives in its methods, with
// positional parameters.
//
// Safe to call from any thread: each call borrows a connection from a pool of at most four.
// SQLite serialises writers; a writer waits up to 5 s for the lock before failing as busy.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "store/sqlite.h"

namespace brevanto {

class Store {
 public:
  explicit Store(std::unique_ptr<sql::Pool> pool) : pool_(std::move(pool)) {}

  // The value of a meta key; empty when the key is missing or the read fails.
  std::string Meta(const std::string& key);
  Result<void> SetMeta(const std::string& key, const std::string& value);

  Result<void> Close();

  // For the store's own files and for tests that inspect the database.
  sql::Pool& Pool() { return *pool_; }

 private:
  std::unique_ptr<sql::Pool> pool_;
};

// The connection text of a database file: SQLite's URI form with the three pragmas.
std::string ConnectionText(const std::filesystem::path& dbPath);

// Opens (and creates when missing) the database and its schema. Errors begin with "migrate: ".
Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& dbPath);

}  // namespace brevanto
