// The main window's status line from the status model, without a window.
#include "platform/CodePageUnit.h"
#include "platform/DateTimeUnit.h"
#include "tests/support/RowName.h"
#include "ui/logic/ServerStatusLineUnit.h"

#include <gtest/gtest.h>

#include <string>

namespace doorlock {
namespace {

// Checks the text that ServerStatusLine builds from a status and a set of words. Each table row
// pairs a status, put together by Status, with the UTF-8 line expected for it. The words go in
// converted to code page 936 and the result is converted back before the comparison, so the
// literals here stay readable UTF-8. The rows share nothing but the words and one fixed time.
TServerStatusWords ChineseWords()
{
    TServerStatusWords words;
    words.Port = Utf8ToCp936("端口");
    words.NotListening = Utf8ToCp936("未监听");
    words.Fias = "FIAS";
    words.FiasConnecting = Utf8ToCp936("连接中");
    words.FiasUp = Utf8ToCp936("已连接");
    words.FiasDown = Utf8ToCp936("已断开");
    words.Encoder = Utf8ToCp936("发卡器");
    words.Idle = Utf8ToCp936("空闲");
    words.Busy = Utf8ToCp936("忙");
    words.Unreachable = Utf8ToCp936("无法连接");
    words.LastOk = Utf8ToCp936("上次成功");
    words.LastFailed = Utf8ToCp936("上次失败");
    words.Spooled = Utf8ToCp936("暂存");
    return words;
}

struct TLineCase {
    const char* name;
    TServerStatus status;
    const char* line; // UTF-8
};
// Lets gtest print a failing row by its name instead of dumping the bytes of the struct.
inline void PrintTo(const TLineCase& c, std::ostream* os)
{
    *os << c.name;
}

class StatusLineOfTheWindow : public ::testing::TestWithParam<TLineCase> {};

TEST_P(StatusLineOfTheWindow, ShowsTheModel)
{
    EXPECT_EQ(Cp936ToUtf8(ServerStatusLine(GetParam().status, ChineseWords())), GetParam().line);
}

// The lines show the time of day alone, as 12:30:05; the second 5 also shows that single digits
// are padded.
const TDateTime AtNoon = EncodeDateTime({2025, 3, 14, 12, 30, 5, 0});

// Fields not passed keep the defaults of TServerStatus.
TServerStatus Status(int port, const char* fiasLink, std::vector<TEncoderStatus> encoders, int64_t spooled)
{
    TServerStatus status;
    status.Port = port;
    status.FiasLink = fiasLink;
    status.Encoders = std::move(encoders);
    status.Spool.Waiting = spooled;
    return status;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLineOfTheWindow,
    ::testing::Values(
        TLineCase{"NoFiasLink", Status(8886, "", {{"1", "local"}}, 0), "端口 8886 · 发卡器 1 空闲 · 暂存 0"},
        TLineCase{"FiasUp", Status(8886, "up", {{"1", "local"}}, 0),
                  "端口 8886 · FIAS 已连接 · 发卡器 1 空闲 · 暂存 0"},
        TLineCase{"NotListeningFiasConnecting", Status(0, "connecting", {{"1", "local", TEncoderActivity::Busy}}, 4),
                  "未监听 · FIAS 连接中 · 发卡器 1 忙 · 暂存 4"},
        TLineCase{"StationsWithResults",
                  Status(8886, "down",
                         {{"1", "local", TEncoderActivity::Idle, TEncoderResult::Ok, AtNoon},
                          {"2", "10.0.0.2:8886", TEncoderActivity::Unreachable, TEncoderResult::Failed, AtNoon}},
                         0),
                  "端口 8886 · FIAS 已断开 · 发卡器 1 空闲, 上次成功 12:30:05 · 发卡器 2 (10.0.0.2:8886) 无法连接, "
                  "上次失败 12:30:05 · 暂存 0"}),
    RowName);

} // namespace
} // namespace doorlock
