// libpq, loaded at its first use rather than with the program. Its own libraries (TLS,
// Kerberos, LDAP) cost a server that keeps its cards in Client.db some megabytes of memory
// for nothing; a station with DatabaseUrl loads it when it first connects. Each function of
// libpq that the program uses is defined here with libpq's own signature and passes the call
// to the library. Without the library, a connection fails with a message saying so, and
// every call on it gives libpq's own answer for a missing connection or result.
#include <libpq-fe.h>

#include <dlfcn.h>

namespace {

void* PgLibrary()
{
    // Loaded once, never unloaded: results and connections live as long as the program.
    static void* const handle = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

template <class Function>
Function PgFunction(const char* name)
{
    void* const handle = PgLibrary();
    return handle ? reinterpret_cast<Function>(::dlsym(handle, name)) : nullptr;
}

char missingLibrary[] = "the PostgreSQL client library libpq.so.5 cannot be loaded\n";
char emptyText[] = "";

} // namespace

// A function with a result: the library's, or the fallback without it.
#define DOORLOCK_PQ(Result, Name, Parameters, Arguments, Fallback)                                                     \
    extern "C" Result Name Parameters                                                                                  \
    {                                                                                                                  \
        static const auto function = PgFunction<Result(*) Parameters>(#Name);                                          \
        return function ? function Arguments : Fallback;                                                               \
    }
// A function without a result: nothing happens without the library.
#define DOORLOCK_PQ_VOID(Name, Parameters, Arguments)                                                                  \
    extern "C" void Name Parameters                                                                                    \
    {                                                                                                                  \
        static const auto function = PgFunction<void(*) Parameters>(#Name);                                            \
        if (function)                                                                                                  \
            function Arguments;                                                                                        \
    }

DOORLOCK_PQ(PGconn*, PQconnectdbParams, (const char* const* keywords, const char* const* values, int expand_dbname),
            (keywords, values, expand_dbname), nullptr)
DOORLOCK_PQ(PQconninfoOption*, PQconninfo, (PGconn * conn), (conn), nullptr)
DOORLOCK_PQ(PQconninfoOption*, PQconninfoParse, (const char* conninfo, char** errmsg), (conninfo, errmsg), nullptr)
DOORLOCK_PQ_VOID(PQconninfoFree, (PQconninfoOption * connOptions), (connOptions))
DOORLOCK_PQ(ConnStatusType, PQstatus, (const PGconn* conn), (conn), CONNECTION_BAD)
DOORLOCK_PQ(PGTransactionStatusType, PQtransactionStatus, (const PGconn* conn), (conn), PQTRANS_UNKNOWN)
DOORLOCK_PQ(char*, PQerrorMessage, (const PGconn* conn), (conn), missingLibrary)
DOORLOCK_PQ(int, PQsocket, (const PGconn* conn), (conn), -1)
DOORLOCK_PQ_VOID(PQfinish, (PGconn * conn), (conn))
DOORLOCK_PQ(PGresult*, PQexec, (PGconn * conn, const char* query), (conn, query), nullptr)
DOORLOCK_PQ(PGresult*, PQexecParams,
            (PGconn * conn, const char* command, int nParams, const Oid* paramTypes, const char* const* paramValues,
             const int* paramLengths, const int* paramFormats, int resultFormat),
            (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat), nullptr)
DOORLOCK_PQ(int, PQsendQueryParams,
            (PGconn * conn, const char* command, int nParams, const Oid* paramTypes, const char* const* paramValues,
             const int* paramLengths, const int* paramFormats, int resultFormat),
            (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat), 0)
DOORLOCK_PQ(PGresult*, PQgetResult, (PGconn * conn), (conn), nullptr)
DOORLOCK_PQ(int, PQisBusy, (PGconn * conn), (conn), 0)
DOORLOCK_PQ(int, PQconsumeInput, (PGconn * conn), (conn), 0)
DOORLOCK_PQ(int, PQsetnonblocking, (PGconn * conn, int arg), (conn, arg), -1)
DOORLOCK_PQ(int, PQflush, (PGconn * conn), (conn), -1)
DOORLOCK_PQ(int, PQputCopyData, (PGconn * conn, const char* buffer, int nbytes), (conn, buffer, nbytes), -1)
DOORLOCK_PQ(int, PQputCopyEnd, (PGconn * conn, const char* errormsg), (conn, errormsg), -1)
DOORLOCK_PQ(ExecStatusType, PQresultStatus, (const PGresult* res), (res), PGRES_FATAL_ERROR)
DOORLOCK_PQ(char*, PQresultErrorMessage, (const PGresult* res), (res), emptyText)
DOORLOCK_PQ(char*, PQresultErrorField, (const PGresult* res, int fieldcode), (res, fieldcode), nullptr)
DOORLOCK_PQ(int, PQntuples, (const PGresult* res), (res), 0)
DOORLOCK_PQ(int, PQnfields, (const PGresult* res), (res), 0)
DOORLOCK_PQ(Oid, PQftype, (const PGresult* res, int field_num), (res, field_num), InvalidOid)
DOORLOCK_PQ(char*, PQcmdTuples, (PGresult * res), (res), emptyText)
DOORLOCK_PQ(char*, PQcmdStatus, (PGresult * res), (res), emptyText)
DOORLOCK_PQ(char*, PQgetvalue, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num), emptyText)
DOORLOCK_PQ(int, PQgetlength, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num), 0)
DOORLOCK_PQ(int, PQgetisnull, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num), 1)
DOORLOCK_PQ_VOID(PQclear, (PGresult * res), (res))
DOORLOCK_PQ_VOID(PQfreemem, (void* ptr), (ptr))
