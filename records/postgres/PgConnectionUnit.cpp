#include "records/postgres/PgConnectionUnit.h"

#include "records/RecordStoreUnit.h"

#include <libpq-fe.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace doorlock {

const char* const PgMalformedConnectionText = "数据库连接字符串格式错误";

void TPgConnectionCloser::operator()(pg_conn* connection) const noexcept
{
    PQfinish(connection);
}

void TPgResultCloser::operator()(pg_result* result) const noexcept
{
    PQclear(result);
}

std::string PgOneLine(const char* message)
{
    std::string line;
    bool space = false;
    for (const char* p = message ? message : ""; *p; ++p) {
        if (*p == '\n' || *p == '\r' || *p == '\t') {
            space = !line.empty();
            continue;
        }
        if (space)
            line += ' ';
        space = false;
        line += *p;
    }
    return line.empty() ? "unknown database error" : line;
}

std::string PgResultMessage(pg_conn* connection, const pg_result* result)
{
    if (result) {
        if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY))
            return PgOneLine(primary);
        const char* text = PQresultErrorMessage(result);
        if (text && *text)
            return PgOneLine(text);
    }
    return PgOneLine(connection ? PQerrorMessage(connection) : nullptr);
}

TPgConnection PgConnect(const std::string& conninfo, int waitMs, const std::string& hostaddr)
{
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &error);
    if (!parsed) {
        const bool malformed = error != nullptr;
        PQfreemem(error);
        throw EDatabaseError(malformed ? PgMalformedConnectionText : "out of memory");
    }
    std::vector<std::pair<std::string, std::string>> params;
    std::string userOptions;
    for (const PQconninfoOption* option = parsed; option->keyword; ++option) {
        if (!option->val)
            continue;
        const std::string keyword = option->keyword;
        // The waits and the encoding are the server's to fix; the operator's options are kept.
        if (keyword == "options")
            userOptions = option->val;
        else if (keyword != "connect_timeout" && keyword != "client_encoding")
            params.emplace_back(keyword, option->val);
    }
    PQconninfoFree(parsed);

    const auto setDefault = [&params](const char* keyword, const std::string& value) {
        for (const auto& param : params)
            if (param.first == keyword)
                return;
        params.emplace_back(keyword, value);
    };
    // A server that vanishes (power, cable, firewall) shows within about 15 s instead of the
    // system's two hours.
    setDefault("keepalives", "1");
    setDefault("keepalives_idle", "5");
    setDefault("keepalives_interval", "2");
    setDefault("keepalives_count", "3");
    setDefault("tcp_user_timeout", "15000");
    setDefault("application_name", "VardaneKX3Doorlock");
    if (!hostaddr.empty()) {
        setDefault("hostaddr", hostaddr);
        // libpq pairs a list of addresses with as many host names (for the server's
        // certificate and its password file), and tries them in order.
        const size_t count = static_cast<size_t>(std::count(hostaddr.begin(), hostaddr.end(), ',')) + 1;
        for (auto& [keyword, value] : params)
            if (keyword == "host" && count > 1 && value.find(',') == std::string::npos) {
                const std::string name = value;
                for (size_t i = 1; i < count; ++i)
                    value += "," + name;
            }
    }
    // libpq takes whole seconds, and at least 2.
    params.emplace_back("connect_timeout", std::to_string(waitMs < 2000 ? 2 : (waitMs + 999) / 1000));
    params.emplace_back("client_encoding", "UTF8");
    // Given after the operator's options, so that ours win.
    params.emplace_back("options", (userOptions.empty() ? "" : userOptions + " ") +
                                       "-c statement_timeout=" + std::to_string(waitMs));

    std::vector<const char*> keywords, values;
    for (const auto& [keyword, value] : params) {
        keywords.push_back(keyword.c_str());
        values.push_back(value.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // The string was parsed above: a database name is a name, never read as a connection
    // string again (whose errors would quote it).
    TPgConnection connection(PQconnectdbParams(keywords.data(), values.data(), 0));
    if (!connection)
        throw EDatabaseError("out of memory");
    if (PQstatus(connection.get()) != CONNECTION_OK)
        throw EDatabaseUnreachable(PgOneLine(PQerrorMessage(connection.get())));
    return connection;
}

} // namespace doorlock
