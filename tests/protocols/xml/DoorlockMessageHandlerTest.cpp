// One request in, everything that follows out: the driver's calls (the positions read),
// the local card database's calls, the bytes on the connection and the log file.
#include "encoder/BaseDoorlockUnit.h"
#include "platform/CodePageUnit.h"
#include "protocols/xml/XmlConnectionUnit.h"
#include "platform/LogFileUnit.h"
#include "tests/support/FixedClock.h"
#include "tests/support/MemoryConnection.h"
#include "tests/support/RowName.h"
#include "tests/support/ServiceObjects.h"
#include "config/SysOptionUnit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace doorlock {

namespace {

// Checks request handling by table: Cases() builds the rows from small text helpers, and
// HandlerTable copies a row's settings and driver behaviour into the service objects before it
// calls AnswerXmlRequest and compares the results. ServiceFixture gives each test new objects, a
// recording driver and a clock that stands at 15:00, so starts taken from the clock, record times
// and log stamps can be written out as constants. Rows hold UTF-8, which Utf8RequestToCp936 and
// Gbk turn into CP936 for the handler, the driver and the log. The last three tests cover what a
// row cannot express: a failing send, a missing log file and two requests in turn.
const TDateTime FixedNow = EncodeDate(2024, 3, 5) + EncodeTime(15, 0, 0, 0);
// Differs from ReadNo, so a reply that quoted the number of the wrong driver operation would not
// match.
const int64_t Written = 202403051450101;
const int64_t ReadNo = 202403041000202;

// The values of an IssueCard request, one element per position.
struct IssueFields {
    // The defaults form a request that is written successfully. Rows name just the fields they
    // change, and designated initializers have to follow the order of declaration.
    std::string RegisterId = "R1";
    std::string Building = "01";
    std::string Floor = "02";
    std::string Room = "0101";
    std::string Guest = "Wang";
    std::string InDate = "2024-03-05";
    std::string InTime = "14:30";
    std::string OutDate = "2024-03-07";
    std::string OutTime = "12:00";
    std::string IsCopy = "0";
    std::string Type = "IssueCard";
    std::string Between; // what stands between the children (indentation, say)
};

// Values go in without escaping. That lets a row put references or a CDATA section inside an
// element, but a row that wants a literal ampersand has to write it as a reference itself.
std::string IssueXml(const IssueFields& f)
{
    // The order matters more than the names, since the handler reads by position: 0 is RequestID,
    // 4 the room, 5 the guest, 6 to 9 the dates and times, 10 the copy flag. A comment put in
    // front of BuildingCode moves everything after it up by one, so position 6 then holds "Wang"
    // instead of the check-in date and the request fails.
    const std::pair<const char*, std::string> children[] = {
        {"RequestID", ""},           {"RegisterId", f.RegisterId}, {"BuildingCode", f.Building},
        {"FloorCode", f.Floor},      {"RoomNo", f.Room},           {"GuestName", f.Guest},
        {"CheckInDate", f.InDate},   {"CheckInTime", f.InTime},    {"CheckOutDate", f.OutDate},
        {"CheckOutTime", f.OutTime}, {"IsCopy", f.IsCopy}};
    std::string xml = "<Request type=\"" + f.Type + "\">";
    for (const auto& [name, value] : children)
        xml += f.Between + "<" + name + ">" + value + "</" + name + ">";
    return xml + f.Between + "</Request>";
}

// What the driver is expected to receive, written in UTF-8 and compared as CP936; the
// handler always hands it card number 0.
struct WriteFields {
    // These defaults match those of IssueFields with both delays at zero, so Issued(name, {}, {})
    // describes the plain successful card. Change a default in one struct and the other has to
    // follow.
    std::string RegisterId = "R1";
    std::string Building = "01";
    std::string Floor = "02";
    std::string Room = "0101";
    std::string Guest = "Wang";
    std::string Start = "2024-03-05 14:30:00.000";
    std::string End = "2024-03-07 12:00:00.000";
    bool IsCopy = false;
};

// Gives the call text as the recording driver notes it. Start and end stand there twice because
// the handler is expected to pass the same time in both places of each pair, even when the start
// comes from the database.
std::string Write(const WriteFields& f)
{
    return Gbk("WriteCard " + f.RegisterId + "|" + f.Building + "|" + f.Floor + "|" + f.Room + "|" + f.Guest + "|" +
               f.Start + "|" + f.Start + "|" + f.End + "|" + f.End + "|" + (f.IsCopy ? "copy" : "new") + "|0");
}

// The RequestID element is expected to be empty whatever the request held. The message is placed
// unescaped and stays UTF-8, because that is what goes out on the connection.
std::string Reply(const std::string& code, const std::string& message, int64_t cardNo)
{
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" + message +
           "</ResultMessage><CardNo>" + std::to_string(cardNo) + "</CardNo></DoorResponse>";
}

// With the defaults the database is expected to stay untouched and the request's times to reach
// the driver unshifted, so rows without settings need no databaseCalls.
struct Settings {
    bool UseNativeDoorlockDb = false;
    bool SaveDoorlockRecord = false;
    int DelayMinutes = 0;
    int DelayMinutes2 = 0;
};

// A row that leaves a field out still checks it: empty call lists mean that no call may happen,
// and an empty log means that nothing follows the request entry. The driver succeeds unless the
// row says otherwise. Fields must be named in the order declared here.
struct Case {
    std::string name;
    std::string request; // UTF-8, as the client sends it
    Settings settings;
    std::vector<std::string> driverCalls;
    std::vector<std::string> databaseCalls;
    std::string reply;            // UTF-8 text before the zero byte; empty: no reply at all
    std::vector<std::string> log; // UTF-8 entries after "收到消息: " with the request
    bool throws = false;          // the handling ends by an error (the listener closes)
    // Driver behaviour.
    bool writeOk = true;
    bool readOk = true;
    bool eraseOk = true;
    bool writeThrows = false;
    // The number the driver hands back when it fails. Rows set 777 to prove that the handler
    // answers and records 0 instead of passing this on.
    int64_t cardNoOnFailure = 0;
    bool noDriver = false;
    // Check-in times the database already holds, keyed by building, floor and room joined without
    // separators: "01", "02" and "0101" give "01020101".
    std::map<std::string, TDateTime> stored;
};

// googletest finds this by argument-dependent lookup and prints the row's name in its messages
// instead of a dump of the struct.
inline void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// The room in the brackets is the default of IssueFields. A row with another room has to bring its
// own log, as RoomInTheLogIsPositionFour does.
const std::vector<std::string> IssuedLog = {"执行操作->", "房间(0101)发卡成功", "完成一次操作"};
const std::vector<std::string> NotIssuedLog = {"执行操作->", "房间(0101)发卡失败", "完成一次操作"};
// An unknown type is no error: the opening and closing entries are both written with no result
// between them, and the client gets no reply.
const std::vector<std::string> UnknownTypeLog = {"执行操作->", "完成一次操作"};
// The closing entry is absent because an error left the handler after it had announced the
// operation.
const std::vector<std::string> EndsAfterExecuting = {"执行操作->"};
const std::string IssuedReply = Reply("200", "发卡成功", Written);

// The expected write is given separately and not derived from the request, so each row states both
// sides of the conversion. Settings stay at their defaults; rows that need others change the
// returned Case.
Case Issued(std::string name, const IssueFields& request, const WriteFields& write)
{
    return {.name = std::move(name),
            .request = IssueXml(request),
            .driverCalls = {Write(write)},
            .reply = IssuedReply,
            .log = IssuedLog};
}

// No reply, and nothing logged after the request: the text is not a document.
Case Unreadable(std::string name, std::string request)
{
    return {.name = std::move(name), .request = std::move(request), .throws = true};
}

// No driver calls are set, so the row also proves that a bad date or time is found before anything
// reaches the encoder.
Case IssueFailsBeforeWriting(std::string name, const IssueFields& request)
{
    return {.name = std::move(name), .request = IssueXml(request), .log = EndsAfterExecuting, .throws = true};
}

std::string Repeat(const std::string& s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

// Replaces the first occurrence of what in text.
std::string Replace(std::string text, const std::string& what, const std::string& with)
{
    // If the searched text does not occur, find gives npos and replace throws std::out_of_range. A
    // misspelt search text therefore cannot slip an unchanged request into the table.
    text.replace(text.find(what), what.size(), with);
    return text;
}

// The big list holds rows that need default settings. Those after it are built step by step,
// because they set delays or database switches on a finished row or start from a copy of another
// row.
std::vector<Case> Cases()
{
    // Some rows turn on exact numbers. 4294967361 is 2^32 + 65 and would become "A" if cut to 32
    // bits, so the reference has to stay as written. 4294967328 is 2^32 + 32, which would become a
    // blank and be trimmed away, leaving "ReadCard"; the type must stay unknown instead. In
    // CommentTakesTheCopyFlagsPlace the comment's text " 1 " is read at position 10 and the IsCopy
    // element moves to 11, so the card is written as a copy although the element says 0.
    std::vector<Case> cases = {
        Issued("IssueCardWritten", {}, {}),
        Issued("ChildrenOnIndentedLines", {.Between = "\r\n    "}, {}),
        Issued("TypeWithBlanksAround", {.Type = "  IssueCard \t"}, {}),
        {.name = "TypeInLowerCaseIsNoOperation", .request = IssueXml({.Type = "issuecard"}), .log = UnknownTypeLog},
        {.name = "TypeMissing", .request = "<Request><a/></Request>", .log = UnknownTypeLog},
        {.name = "TypeNamesNoOperation", .request = "<Request type=\"Beep\"/>", .log = UnknownTypeLog},
        {.name = "TypeAttributeNameInCapitals",
         .request = "<Request TYPE=\"ReadCard\"/>",
         .driverCalls = {"ReadCard 0"},
         .reply = Reply("200", "读卡成功", ReadNo),
         .log = {"执行操作->", "读卡成功，卡号为：202403041000202", "完成一次操作"}},
        {.name = "ReadCardRead",
         .request = "<Request type=\"ReadCard\"/>",
         .driverCalls = {"ReadCard 0"},
         .reply = Reply("200", "读卡成功", ReadNo),
         .log = {"执行操作->", "读卡成功，卡号为：202403041000202", "完成一次操作"}},
        {.name = "ReadCardFailedAnswersZeroThoughTheDriverSetANumber",
         .request = "<Request type=\"ReadCard\"/>",
         .driverCalls = {"ReadCard 0"},
         .reply = Reply("500", "读卡失败", 0),
         .log = {"执行操作->", "读卡失败", "完成一次操作"},
         .readOk = false,
         .cardNoOnFailure = 777},
        {.name = "EraseCardErased",
         .request = "<Request type=\"EraseCard\"></Request>",
         .driverCalls = {"EraseCard"},
         .reply = Reply("200", "注销卡成功 ", 0),
         .log = {"执行操作->", "注销卡成功", "完成一次操作"}},
        {.name = "EraseCardNotErased",
         .request = "<Request type=\"EraseCard\"></Request>",
         .driverCalls = {"EraseCard"},
         .reply = Reply("500", "注销卡失败 ", 0),
         .log = {"执行操作->", "注销卡失败", "完成一次操作"},
         .eraseOk = false},
        {.name = "IssueCardNotWrittenAnswersZero",
         .request = IssueXml({}),
         .driverCalls = {Write({})},
         .reply = Reply("500", "发卡失败", 0),
         .log = NotIssuedLog,
         .writeOk = false,
         .cardNoOnFailure = 777},
        {.name = "WithoutDriverIssueFails",
         .request = IssueXml({}),
         .reply = Reply("500", "发卡失败", 0),
         .log = NotIssuedLog,
         .noDriver = true},
        {.name = "WithoutDriverReadFails",
         .request = "<Request type=\"ReadCard\"/>",
         .reply = Reply("500", "读卡失败", 0),
         .log = {"执行操作->", "读卡失败", "完成一次操作"},
         .noDriver = true},
        {.name = "WithoutDriverEraseFails",
         .request = "<Request type=\"EraseCard\"/>",
         .reply = Reply("500", "注销卡失败 ", 0),
         .log = {"执行操作->", "注销卡失败", "完成一次操作"},
         .noDriver = true},
        {.name = "DriverErrorEndsWithoutReply",
         .request = IssueXml({}),
         .driverCalls = {Write({})},
         .log = EndsAfterExecuting,
         .throws = true,
         .writeThrows = true},

        // Positions: comments, CDATA sections and processing instructions are child nodes.
        {.name = "CommentBetweenChildrenShiftsTheDates",
         .request = Replace(IssueXml({}), "<BuildingCode>", "<!-- wing --><BuildingCode>"),
         .log = EndsAfterExecuting,
         .throws = true},
        {.name = "CommentTakesTheCopyFlagsPlace",
         .request = Replace(IssueXml({}), "<IsCopy>", "<!-- 1 --><IsCopy>"),
         .driverCalls = {Write({.IsCopy = true})},
         .reply = IssuedReply,
         .log = IssuedLog},
        {.name = "ProcessingInstructionAtPositionZero",
         .request = Replace(IssueXml({}), "<RequestID></RequestID>", "<?client v2?>"),
         .driverCalls = {Write({})},
         .reply = IssuedReply,
         .log = IssuedLog},
        {.name = "CdataSectionAsTheGuestName",
         .request = Replace(IssueXml({}), "<GuestName>Wang</GuestName>", "<![CDATA[Li & <Wang>]]>"),
         .driverCalls = {Write({.Guest = "Li & <Wang>"})},
         .reply = IssuedReply,
         .log = IssuedLog},
        Issued("CdataSectionInsideTheGuestName", {.Guest = "<![CDATA[&amp;]]>"}, {.Guest = "&amp;"}),
        {.name = "TextBeforeTheFirstChildIsNotAChild",
         .request = Replace(IssueXml({}), "<RequestID>", "  note  <RequestID>"),
         .driverCalls = {Write({})},
         .reply = IssuedReply,
         .log = IssuedLog},
        {.name = "EndTagsInOtherLetterCase",
         .request = Replace(Replace(IssueXml({}), "</GuestName>", "</GUESTNAME>"), "</Request>", "</request >"),
         .driverCalls = {Write({})},
         .reply = IssuedReply,
         .log = IssuedLog},

        // Value texts.
        Issued("References", {.Guest = "A&amp;B&#38;C&#8364;D&nbsp;E"}, {.Guest = "A&B&C&#8364;D&nbsp;E"}),
        Issued("ReferenceToAHugeNumberStaysAsWritten", {.Guest = "&#4294967361;&#x10000000041;"},
               {.Guest = "&#4294967361;&#x10000000041;"}),
        Issued("CharacterOutsideCp936BecomesAQuestionMark", {.Guest = "王한"}, {.Guest = "王?"}),
        Issued("ChineseNameReachesTheDriverAsCp936", {.Guest = "张三"}, {.Guest = "张三"}),
        Issued("BlanksAroundAValueStay", {.Guest = " Wang "}, {.Guest = " Wang "}),
        {.name = "DtdIsNeverProcessed",
         .request = "<!DOCTYPE Request [<!ENTITY who \"Li\">]>" + IssueXml({.Guest = "&who;"}),
         .driverCalls = {Write({.Guest = "&who;"})},
         .reply = IssuedReply,
         .log = IssuedLog},
        {.name = "RoomInTheLogIsPositionFour",
         .request = IssueXml({.Room = "A&amp;1"}),
         .driverCalls = {Write({.Room = "A&1"})},
         .reply = IssuedReply,
         .log = {"执行操作->", "房间(A&1)发卡成功", "完成一次操作"}},
        Issued("DatesWithoutLeadingZerosAndWithSeconds",
               {.InDate = "2024-3-5", .InTime = "9:05:30", .OutTime = "12:00:59"},
               {.Start = "2024-03-05 09:05:30.000", .End = "2024-03-07 12:00:59.000"}),

        // Failures of the request itself: no reply.
        Unreadable("EmptyText", ""),
        Unreadable("NotXml", "IssueCard please"),
        Unreadable("Unclosed", "<Request type=\"ReadCard\">"),
        Unreadable("MismatchedEndTag", "<Request type=\"ReadCard\"></Requests>"),
        Unreadable("UnquotedAttribute", "<Request type=ReadCard/>"),
        Unreadable("StrayLessThan", "<Request type=\"ReadCard\">a < b</Request>"),
        Unreadable("LessThanInsideTheTypeValue", "<Request type=\"Read<Card\"/>"),
        Unreadable("NestedElementsLeftOpen", "<Request type=\"ReadCard\">" + Repeat("<a>", 5453)),
        {.name = "DeeplyNestedButClosed",
         .request = "<Request type=\"ReadCard\">" + Repeat("<a>", 2335) + Repeat("</a>", 2335) + "</Request>",
         .driverCalls = {"ReadCard 0"},
         .reply = Reply("200", "读卡成功", ReadNo),
         .log = {"执行操作->", "读卡成功，卡号为：202403041000202", "完成一次操作"}},
        {.name = "WrappedNumberDoesNotTrimToAName",
         .request = "<Request type=\"ReadCard&#4294967328;\"/>",
         .log = UnknownTypeLog},
        {.name = "FewerThanElevenChildren",
         .request = Replace(IssueXml({}), "<IsCopy>0</IsCopy>", ""),
         .log = EndsAfterExecuting,
         .throws = true},
        IssueFailsBeforeWriting("CheckInDateUnreadable", {.InDate = "05.03.2024"}),
        IssueFailsBeforeWriting("CheckOutDayDoesNotExist", {.OutDate = "2024-02-30"}),
        IssueFailsBeforeWriting("CheckOutTimeUnreadable", {.OutTime = "12:60"}),

        // Further top-level content and the declaration change nothing.
        {.name = "DeclarationNamingAnotherEncoding",
         .request = "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<Request type=\"ReadCard\"/>",
         .driverCalls = {"ReadCard 0"},
         .reply = Reply("200", "读卡成功", ReadNo),
         .log = {"执行操作->", "读卡成功，卡号为：202403041000202", "完成一次操作"}},
        {.name = "OnlyTheFirstTopLevelElementCounts",
         .request = "<!-- hi --><Request type=\"EraseCard\"/><Request type=\"ReadCard\"/>",
         .driverCalls = {"EraseCard"},
         .reply = Reply("200", "注销卡成功 ", 0),
         .log = {"执行操作->", "注销卡成功", "完成一次操作"}},
    };

    // The copy flag's texts.
    for (const auto& [text, copy] : std::vector<std::pair<std::string, bool>>{
             {"1", true}, {"true", true}, {"TRUE", true}, {"0", false}, {"false", false}, {"yes", false}, {"", false}})
        cases.push_back(
            Issued("CopyFlag_" + (text.empty() ? std::string("Empty") : text), {.IsCopy = text}, {.IsCopy = copy}));

    // The card's validity.
    auto shifted = Issued("DelaysShiftCheckInBackAndCheckOutForward", {},
                          {.Start = "2024-03-05 14:20:00.000", .End = "2024-03-07 12:30:00.000"});
    // DelayMinutes is taken off the check-in and DelayMinutes2 added to the check-out: 14:30 less
    // 10 minutes is 14:20, and 12:00 plus 30 is 12:30.
    shifted.settings = {.DelayMinutes = 10, .DelayMinutes2 = 30};
    cases.push_back(shifted);

    auto overMidnight = Issued("DelayCrossesMidnight", {.InTime = "0:05", .OutTime = "23:50"},
                               {.Start = "2024-03-04 23:55:00.000", .End = "2024-03-08 00:10:00.000"});
    // The date has to move along with the time: 0:05 less 10 minutes is 23:55 on the 4th, and
    // 23:50 plus 20 is 00:10 on the 8th.
    overMidnight.settings = {.DelayMinutes = 10, .DelayMinutes2 = 20};
    cases.push_back(overMidnight);

    // With the local database: a new card starts now less the delay, whatever the request
    // says, and the room keeps that start.
    auto newCard = Issued("NativeDbNewCardStartsNow", {}, {.Start = "2024-03-05 14:50:00.000"});
    // The clock's 15:00 less 10 minutes gives 14:50, and the requested 14:30 plays no part. The
    // end still comes from the request.
    newCard.settings = {.UseNativeDoorlockDb = true, .DelayMinutes = 10};
    newCard.databaseCalls = {"UpdateLastCheckInTime 01020101 2024-03-05 14:50:00.000"};
    cases.push_back(newCard);

    auto newCardNotWritten = newCard;
    newCardNotWritten.name = "NativeDbNewCardNotWrittenKeepsTheStoredTime";
    newCardNotWritten.writeOk = false;
    // The driver is called with the same values as before, but the room's time may be updated only
    // after a successful write. Otherwise later copies would start at the time of a card that does
    // not exist.
    newCardNotWritten.databaseCalls = {};
    newCardNotWritten.reply = Reply("500", "发卡失败", 0);
    newCardNotWritten.log = NotIssuedLog;
    cases.push_back(newCardNotWritten);

    auto copyStored = Issued("NativeDbCopyStartsAtTheStoredTime", {.IsCopy = "1"},
                             {.Start = "2024-03-04 10:00:00.000", .IsCopy = true});
    // The delay is set to show that it is not applied to a stored time, which already had it taken
    // off when the first card was made. The start stays at 10:00 on the 4th, and no update follows
    // the lookup.
    copyStored.settings = {.UseNativeDoorlockDb = true, .DelayMinutes = 10};
    copyStored.stored = {{"01020101", EncodeDate(2024, 3, 4) + EncodeTime(10, 0, 0, 0)}};
    copyStored.databaseCalls = {"GetLastCheckInTime 01020101"};
    cases.push_back(copyStored);

    auto copyNew =
        Issued("NativeDbCopyForANewRoomAddsIt", {.IsCopy = "1"}, {.Start = "2024-03-05 14:50:00.000", .IsCopy = true});
    // Nothing is stored for this room, so the copy falls back to the start of a new card, 15:00
    // less 10 minutes, and the room is added with it. A further copy would then find 14:50.
    copyNew.settings = {.UseNativeDoorlockDb = true, .DelayMinutes = 10};
    copyNew.databaseCalls = {"GetLastCheckInTime 01020101", "AddRoom 01020101 2024-03-05 14:50:00.000"};
    cases.push_back(copyNew);

    // Every attempt is recorded, the failed ones with card number 0.
    auto recorded =
        Issued("RecordOfAWrittenCard", {}, {.Start = "2024-03-05 14:25:00.000", .End = "2024-03-07 12:05:00.000"});
    // The native database switch stays off, so the start comes from the request even though a
    // record is saved: 14:30 less 5 minutes is 14:25, and 12:00 plus 5 is 12:05.
    recorded.settings = {.SaveDoorlockRecord = true, .DelayMinutes = 5, .DelayMinutes2 = 5};
    // The first of the two equal times is the start written to the card and the second the
    // request's own check-in less the delay. They differ once the database supplies the start, as
    // in BothSwitchesOnWithACopy. The last time is the clock's 15:00, when the operation took
    // place.
    recorded.databaseCalls = {"AddIssueCardRecord R1|202403051450101|01020101|1|2024-03-05 14:25:00.000|"
                              "2024-03-05 14:25:00.000|2024-03-07 12:05:00.000|new|Wang|2024-03-05 15:00:00.000"};
    cases.push_back(recorded);

    auto recordedFailure = recorded;
    recordedFailure.name = "RecordOfAFailedWriteHasNumberZero";
    recordedFailure.writeOk = false;
    // The driver's 777 must show up neither in the reply nor in the record.
    recordedFailure.cardNoOnFailure = 777;
    recordedFailure.reply = Reply("500", "发卡失败", 0);
    recordedFailure.log = NotIssuedLog;
    recordedFailure.databaseCalls = {
        "AddIssueCardRecord R1|0|01020101|1|2024-03-05 14:25:00.000|"
        "2024-03-05 14:25:00.000|2024-03-07 12:05:00.000|new|Wang|2024-03-05 15:00:00.000"};
    cases.push_back(recordedFailure);

    auto both = Issued("BothSwitchesOnWithACopy", {.Building = "A", .Floor = "", .Room = "9", .IsCopy = "true"},
                       {.Building = "A", .Floor = "", .Room = "9", .Start = "2024-03-01 08:00:00.000", .IsCopy = true});
    // With both switches on, the lookup comes before the record. No delay is set, so the record
    // shows the stored 08:00 of 1 March beside the requested 14:30 unchanged.
    both.settings = {.UseNativeDoorlockDb = true, .SaveDoorlockRecord = true};
    // The empty floor adds nothing to the key, so "A", "" and "9" give "A9".
    both.stored = {{"A9", EncodeDate(2024, 3, 1) + EncodeTime(8, 0, 0, 0)}};
    // The log names the room element alone, not the joined key "A9" that the database gets.
    both.log = {"执行操作->", "房间(9)发卡成功", "完成一次操作"};
    both.databaseCalls = {"GetLastCheckInTime A9",
                          "AddIssueCardRecord R1|202403051450101|A9|1|2024-03-01 08:00:00.000|"
                          "2024-03-05 14:30:00.000|2024-03-07 12:00:00.000|copy|Wang|2024-03-05 15:00:00.000"};
    cases.push_back(both);
    return cases;
}

// The objects are given the driver's address and the directory, so both are declared ahead of them
// and outlive them.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixed clock goes in at construction. Log stamps, record times and the start of new
        // cards would otherwise change from run to run.
        objects = std::make_unique<TServiceObjects>(dir, &driver, FixedAt(FixedNow));
        database = objects->Database;
    }
    void TearDown() override { objects.reset(); }

    // The log file as the handler should have left it: the request entry, then the others.
    std::string ExpectedLog(const std::string& request, const std::vector<std::string>& entries) const
    {
        // In this format mm is the month and nn the minute. The handler's stamps come from the
        // same fixed time, so one stamp serves all entries.
        const std::string stamp = FormatDateTime("yyyy-mm-dd hh:nn:ss ", FixedNow);
        // The request follows on a line of its own without a stamp. It goes through UTF-16 to
        // CP936 here as well, since the log is compared byte by byte.
        std::string log = stamp + Gbk("收到消息: ") + "\r\n" + Utf16ToCp936(DecodeRequestUtf8(request)) + "\r\n";
        for (const auto& entry : entries)
            log += stamp + Gbk(entry) + "\r\n";
        return log;
    }

    // Reads the file name from the log object, so it cannot be used once a test has reset
    // objects->Log.
    std::string Log() const { return ReadFileBytes(objects->Log->FileName); }

    TempDir dir;
    TRecordingDoorlock driver;
    std::unique_ptr<TServiceObjects> objects;
    // Borrowed from objects, which keeps it alive; it must not be used after TearDown.
    TRecordingRecordStore* database = nullptr;
    TMemoryConnection connection;
};

class HandlerTable : public ServiceFixture, public ::testing::WithParamInterface<Case> {};

// All settings and driver behaviour have to be in place before the request is handled. The four
// comparisons then run even if one of them fails, so a broken row shows everything that differs.
TEST_P(HandlerTable, DriverDatabaseReplyAndLog)
{
    const Case& c = GetParam();
    objects->Settings.UseNativeDoorlockDb = c.settings.UseNativeDoorlockDb;
    objects->Settings.SaveDoorlockRecord = c.settings.SaveDoorlockRecord;
    objects->Settings.DelayMinutes = c.settings.DelayMinutes;
    objects->Settings.DelayMinutes2 = c.settings.DelayMinutes2;
    driver.WriteResult = c.writeOk;
    driver.WrittenCardNo = Written;
    // The error is thrown while the driver is at work, so the row still expects the write among
    // the driver's calls, but no reply and no closing log entry.
    if (c.writeThrows)
        driver.DuringWrite = [] { throw Exception("encoder failed"); };
    driver.ReadResult = c.readOk;
    driver.ReadCardNo = ReadNo;
    driver.EraseResult = c.eraseOk;
    driver.CardNoOnFailure = c.cardNoOnFailure;
    database->Stored = c.stored;
    if (c.noDriver)
        objects->Driver = nullptr;

    const std::string message = Utf8RequestToCp936(c.request);
    // The conversion gives an empty text for invalid UTF-8. Without this check a badly typed row
    // that expects a failure would pass as an empty request and test nothing of its own.
    ASSERT_EQ(message.empty(), c.request.empty()) << "the row's request is not valid UTF-8";
    if (c.throws)
        EXPECT_THROW(AnswerXmlRequest(connection, objects->Desk(), message), Exception);
    else
        EXPECT_NO_THROW(AnswerXmlRequest(connection, objects->Desk(), message));

    EXPECT_EQ(driver.Calls, c.driverCalls);
    EXPECT_EQ(database->Calls, c.databaseCalls);
    // A reply ends with a single zero byte. When no reply is expected, not even that byte may be
    // sent.
    EXPECT_EQ(connection.Sent, c.reply.empty() ? std::string() : c.reply + std::string(1, '\0'));
    EXPECT_EQ(Log(), ExpectedLog(c.request, c.log));
    EXPECT_FALSE(connection.Closed); // closing is ServeXmlConnection's part
}

INSTANTIATE_TEST_SUITE_P(Requests, HandlerTable, ::testing::ValuesIn(Cases()), RowName);

using HandlerFixture = ServiceFixture;

// A client that has gone away loses its reply, and the handling still finishes.
TEST_F(HandlerFixture, FailedReplyWriteIsSwallowed)
{
    connection.SendThrows = true;
    const std::string request = "<Request type=\"EraseCard\"/>";
    EXPECT_NO_THROW(AnswerXmlRequest(connection, objects->Desk(), Utf8RequestToCp936(request)));
    EXPECT_EQ(driver.Calls, std::vector<std::string>{"EraseCard"});
    // The piece is counted although the send threw, which shows that one attempt was made and not
    // repeated.
    EXPECT_EQ(connection.Pieces.size(), 1u);
    EXPECT_EQ(Log(), ExpectedLog(request, {"执行操作->", "注销卡成功", "完成一次操作"}));
}

// Without a log file (before start-up made one) requests are still answered.
TEST_F(HandlerFixture, WorksWithoutLogFile)
{
    // Only the reply is checked afterwards, because Log() would reach through the pointer that is
    // now null.
    objects->Log.reset();
    AnswerXmlRequest(connection, objects->Desk(), Utf8RequestToCp936("<Request type=\"ReadCard\"/>"));
    EXPECT_EQ(connection.Sent, Reply("200", "读卡成功", ReadNo) + std::string(1, '\0'));
}

// Each request is handled on its own: a failed request leaves nothing behind for the next.
TEST_F(HandlerFixture, OneHandlerPerRequestKeepsNoState)
{
    driver.ReadResult = false;
    driver.CardNoOnFailure = 5;
    AnswerXmlRequest(connection, objects->Desk(), Utf8RequestToCp936("<Request type=\"ReadCard\"/>"));
    driver.ReadResult = true;
    // A connection of its own keeps the second reply apart from the first.
    TMemoryConnection second;
    AnswerXmlRequest(second, objects->Desk(), Utf8RequestToCp936("<Request type=\"ReadCard\"/>"));
    EXPECT_EQ(connection.Sent, Reply("500", "读卡失败", 0) + std::string(1, '\0'));
    EXPECT_EQ(second.Sent, Reply("200", "读卡成功", ReadNo) + std::string(1, '\0'));
}

} // namespace

} // namespace doorlock
