// The two backends' connections, for the database's pool only.
#pragma once

#include <memory>
#include <string>

#include "relay/store/sql/database.hpp"

namespace tarvello::relay {

Result<std::unique_ptr<SqlConnection>> openSqlite(const std::string& path);
Result<std::unique_ptr<SqlConnection>> openPostgres(const std::string& url);

}  // namespace tarvello::relay
