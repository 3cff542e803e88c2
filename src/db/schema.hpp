// The tables of an event's database and their creation at start-up: the six
// of the event's records, and the link of each blind-test player to the
// device it registered from.
#pragma once

#include "db/database.hpp"

#include <string_view>
#include <vector>

namespace ombrix::db {

struct TableDefinition {
  std::string_view name;
  std::string_view create_table;
  std::vector<std::string_view> create_indexes;
};

const std::vector<TableDefinition>& table_definitions();

// Creates every table that does not exist yet, with its indexes, in one
// transaction. Existing tables are never altered.
void init_db(Engine& engine);

}  // namespace ombrix::db
