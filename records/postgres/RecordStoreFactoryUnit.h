#pragma once
// The card database the settings choose, made once by whoever composes the program and handed
// to the record manager.
#include "records/RecordStoreUnit.h"

#include <memory>
#include <string>

namespace doorlock {

class TLogFile;

// An empty databaseUrl: the SQLite file databaseFileName (Client.db), never created. Any
// other is a libpq connection string for the shared PostgreSQL database; with a
// spoolFileName (Spool.db in the data directory), writes that cannot reach it wait there and
// follow in their order once it answers, with the spool's log lines going to log. Without
// one (a report that only reads), every failure is the operation's own.
std::unique_ptr<TRecordStore> MakeRecordStore(const std::string& databaseFileName, const std::string& databaseUrl = {},
                                              const std::string& spoolFileName = {}, TLogFile* log = nullptr);

} // namespace doorlock
