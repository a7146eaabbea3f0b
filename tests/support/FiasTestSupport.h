#pragma once
// What the FIAS tests share: a card database made from the shipped schema.
#include "tests/support/TestSupport.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace doorlock {

// A Client.db made from the shipped schema.
inline void CreateCardDatabase(const std::string& file)
{
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const int rc = opened == SQLITE_OK
                       ? sqlite3_exec(db, ReadFileBytes(DOORLOCK_SCHEMA_FILE).c_str(), nullptr, nullptr, nullptr)
                       : opened;
    sqlite3_close_v2(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error("cannot create " + file);
}

} // namespace doorlock
