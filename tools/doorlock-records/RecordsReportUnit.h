#pragma once
// doorlock-records: the card records of a data folder's database, newest first, as an
// aligned table or as CSV.
#include "records/DoorlockRecordManagerUnit.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace doorlock {

// Exit statuses.
constexpr int RecordsReportOk = 0;
constexpr int RecordsReportDatabaseError = 1;
constexpr int RecordsReportUsageError = 2;

struct TRecordsCommandLine {
    // Empty: the program's own folder.
    std::string DataDir;
    // Texts CP936; To is the day after --to, so that its whole day counts.
    TRecordQuery Query;
    bool Csv = false;
    // -1: every record.
    int64_t Limit = -1;
    bool Help = false;
};

// Reads the arguments (UTF-8, after the program name). Returns the empty text, or what is
// wrong with them.
std::string ParseRecordsCommandLine(const std::vector<std::string>& args, TRecordsCommandLine& result);

// The records as a table with a header row, columns padded to the widest cell (a Chinese
// character counts as two columns), UTF-8.
std::string FormatRecordsTable(const std::vector<TIssueCardRecord>& records);

// The whole program: returns its exit status. With progress, a CSV listing shows how far it
// has come on err, one line rewritten in place (for a terminal).
int RunRecordsReport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress = false);

} // namespace doorlock
