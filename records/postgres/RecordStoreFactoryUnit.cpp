#include "records/postgres/RecordStoreFactoryUnit.h"

#include "platform/CodePageUnit.h"
#include "platform/LogFileUnit.h"
#include "records/postgres/PgRecordStoreUnit.h"
#include "records/postgres/SpoolingRecordStoreUnit.h"
#include "records/sqlite/SqliteRecordStoreUnit.h"

namespace doorlock {

std::unique_ptr<TRecordStore> MakeRecordStore(const std::string& databaseFileName, const std::string& databaseUrl,
                                              const std::string& spoolFileName, TLogFile* log)
{
    if (databaseUrl.empty())
        return std::make_unique<TSqliteRecordStore>(databaseFileName, DefaultDatabaseWaitMs);
    if (!spoolFileName.empty()) {
        try {
            return std::make_unique<TSpoolingRecordStore>(databaseUrl, DefaultDatabaseWaitMs, spoolFileName, log);
        } catch (const EDatabaseError& e) {
            // A spool that cannot be opened (a read-only folder) leaves the shared database as
            // it was without one: each failure costs its operation's write, with a log line.
            WriteLog(log, Utf8ToCp936(e.what()));
        }
    }
    return std::make_unique<TPgRecordStore>(databaseUrl, DefaultDatabaseWaitMs);
}

} // namespace doorlock
