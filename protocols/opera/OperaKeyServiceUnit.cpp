/*
 * Takes an OPERA room-key call from its JSON body to its answer. Prepare reads the body, decides
 * the card work and checks encoder and room, giving either a job or a finished answer. Carry then
 * runs the job on the local card desk or on a remote encoder station, while Busy and Stopping
 * answer a prepared job that is not carried out. Handle joins Prepare and Carry for one call.
 * Results of card work travel as response codes in the body under one HTTP status; a body that
 * cannot be read is answered with the refusal's own status.
 */
#include "protocols/opera/OperaKeyServiceUnit.h"

#include "cards/CardDeskUnit.h"
#include "encoder/CardNumberLayoutUnit.h"
#include "platform/CodePageUnit.h"
#include "platform/LogFileUnit.h"
#include "dispatch/StationUnit.h"
#include "protocols/opera/RoomKeyAnswerUnit.h"

#include <cstdlib>
#include <variant>

namespace doorlock {

namespace {

// OPERA's calls: outcome lines beginning "OPERA ", the delays applied as for any card; a fault
// inside the driver is logged and the call answered, never left without its answer.
const TCardCaller& OperaCaller()
{
    // Built at the first call and shared from then on; the language guarantees a single
    // initialisation even when several threads arrive together.
    static const TCardCaller caller{"OPERA ", true, true, Utf8ToCp936("OPERA 发卡器错误: ")};
    return caller;
}

// Shared by Stopping, by a desk that did not take the work and by a cancelled station request, so
// the client reads the same text for all of them.
const char* const NotStarted = "Server stopping, retry";

// Code and ResponseText of the outcome are overwritten here, so callers fill in only what they
// know of the card: its number, room and validity.
TOperaHttpAnswer Answer(const TOperaJob& job, TOperaResponseCode code, const std::string& text, TDateTime now,
                        TRoomKeyOutcome outcome = {})
{
    outcome.Code = code;
    outcome.ResponseText = text;
    return TOperaHttpAnswer{OperaAnswerStatus, BuildRoomKeyAnswer(job.Request, outcome, now)};
}

// Marks an answer whose cause lies with the encoder or its station. A card for another room is
// answered UR without this mark, since the encoder did its part.
TOperaHttpAnswer Failed(TOperaHttpAnswer answer)
{
    answer.EncoderOk = false;
    return answer;
}

// The room as the card desk and the records hold it: roomId as it stands, in the program's code
// page.
std::string DeskRoom(const TOperaJob& job)
{
    return Utf8ToCp936(job.Job.Room);
}

} // namespace

TOperaKeyService::TOperaKeyService(std::vector<TFiasEncoder> encoders, TCardDesk& desk, const TCardNumberLayout& layout,
                                   TLogFile* log, TClock clock, std::chrono::milliseconds stationConnect,
                                   std::chrono::milliseconds stationReply)
    : Encoders(std::move(encoders)), Desk(desk), Layout(layout), Log(log), Clock(std::move(clock)),
      StationConnect(stationConnect), StationReply(stationReply)
{
}

// Sets exactly one of Job and Answer on each path, which Handle relies on.
TOperaKeyService::TPrepared TOperaKeyService::Prepare(const std::string& body)
{
    TPrepared prepared;
    // A refused body yields no request to answer, so it gets an exception detail instead of a
    // room-key answer.
    std::variant<TRoomKeyRequest, TOperaRefusal> read = ReadRoomKeyRequest(body);
    if (const TOperaRefusal* refusal = std::get_if<TOperaRefusal>(&read)) {
        WriteLog(Log, "OPERA refused with " + std::to_string(refusal->Status) + ": " + Utf8ToCp936(refusal->Detail));
        prepared.Answer = TOperaHttpAnswer{refusal->Status, BuildExceptionDetail(*refusal)};
        return prepared;
    }
    TOperaJob job;
    job.Request = std::move(std::get<TRoomKeyRequest>(read));
    // One reading of the clock serves both the decision and the time in a UR answer.
    const TDateTime now = Clock();
    // Reads job by reference, so it may be used only before job is moved into prepared.
    const auto unprocessable = [&](const std::string& why) {
        WriteLog(Log, "OPERA " + std::string(OperaKeyTypeName(job.Request.KeyType)) + " for room " +
                          Utf8ToCp936(job.Request.RoomId.value_or("")) + " answered UR: " + Utf8ToCp936(why));
        prepared.Answer = Answer(job, TOperaResponseCode::UR, why, now);
        return prepared;
    };
    std::variant<TKeyJob, TKeyUnprocessable> decided = DecideRoomKeyJob(job.Request, now);
    if (const TKeyUnprocessable* refused = std::get_if<TKeyUnprocessable>(&decided))
        return unprocessable(refused->ResponseText);
    job.Job = std::get<TKeyJob>(decided);
    // The first encoder that matches wins, and is copied into the job.
    const std::optional<TFiasEncoder> encoder = [&]() -> std::optional<TFiasEncoder> {
        for (const TFiasEncoder& known : Encoders)
            if (SameFiasEncoder(known.Kc, job.Request.EncoderId))
                return known;
        return std::nullopt;
    }();
    if (!encoder)
        return unprocessable("Unknown encoder " + job.Request.EncoderId);
    job.Encoder = *encoder;
    // A read names no room to check beforehand; issuing and removing do. The layout is asked in
    // code page 936, while the answer's text keeps the UTF-8 room.
    if (job.Job.Kind != TKeyJob::TKind::Read && !Layout.AcceptsRoomNo(DeskRoom(job)))
        return unprocessable("Unknown room " + job.Job.Room);
    prepared.Job = std::move(job);
    return prepared;
}

TOperaHttpAnswer TOperaKeyService::Busy(const TOperaJob& job) const
{
    WriteLog(Log, "OPERA " + std::string(OperaKeyTypeName(job.Request.KeyType)) + " answered BY: encoder " +
                      job.Encoder.Name() + " still busy");
    return Answer(job, TOperaResponseCode::BY, "Encoder busy, try again", Clock());
}

TOperaHttpAnswer TOperaKeyService::Stopping(const TOperaJob& job) const
{
    return Answer(job, TOperaResponseCode::RY, NotStarted, Clock());
}

// stationCancel matters only to a remote encoder; the local path does not take it.
TOperaHttpAnswer TOperaKeyService::Carry(const TOperaJob& job, int stationCancel)
{
    return job.Encoder.Local ? CarryLocal(job) : CarryRemote(job, stationCancel);
}

TOperaHttpAnswer TOperaKeyService::Handle(const std::string& body)
{
    TPrepared prepared = Prepare(body);
    if (prepared.Job)
        return Carry(*prepared.Job);
    return *prepared.Answer;
}

TOperaHttpAnswer TOperaKeyService::CarryLocal(const TOperaJob& job)
{
    const TKeyJob& work = job.Job;
    if (work.Kind == TKeyJob::TKind::Issue) {
        TCardIssue issue;
        issue.RegisterId = Utf8ToCp936(work.RegisterId);
        issue.RoomNo = DeskRoom(job);
        issue.CheckInTime = work.Start;
        issue.CheckOutTime = work.End;
        issue.IsCopy = work.Copy;
        int64_t cardNo = 0;
        bool ok = false;
        // False from Serve is answered as work not started, so ok is looked at only after Serve
        // has returned true.
        if (!Desk.Serve(
                [&](TCardSession& session) { ok = session.IssueCard(OperaCaller(), issue, issue.RoomNo, cardNo); }))
            return Answer(job, TOperaResponseCode::RY, NotStarted, Clock());
        if (!ok)
            return Failed(Answer(job, TOperaResponseCode::RY, "The encoder did not write the card, retry", Clock()));
        TRoomKeyOutcome outcome;
        outcome.CardNumber = std::to_string(cardNo);
        return Answer(job, TOperaResponseCode::OK, work.Copy ? "Duplicate issued" : "Key issued", Clock(), outcome);
    }
    if (work.Kind == TKeyJob::TKind::Read) {
        TCardRead read;
        if (!Desk.Serve([&](TCardSession& session) { read = session.ReadCard(OperaCaller(), true); }))
            return Answer(job, TOperaResponseCode::RY, NotStarted, Clock());
        // A failed read is UR here because the card's content was the point of the call; a removal
        // below takes the same result as OK.
        if (!read.Ok)
            return Failed(Answer(job, TOperaResponseCode::UR, "No card on the encoder", Clock()));
        TRoomKeyOutcome outcome;
        outcome.CardNumber = std::to_string(read.CardNo);
        outcome.RoomId = Cp936ToUtf8(read.RoomNo);
        // A time of 0 counts as not set and leaves its field out of the outcome. A record with a
        // check-in but a check-out of 0 gives ValidFrom alone.
        if (read.Record && read.Record->CheckInTime != 0)
            outcome.ValidFrom = read.Record->CheckInTime;
        if (read.Record && read.Record->CheckOutTime != 0)
            outcome.ValidTo = read.Record->CheckOutTime;
        return Answer(job, TOperaResponseCode::OK, "Read OK", Clock(), outcome);
    }
    // Remove: the card is erased only when it is for the room the call names. Cards of an
    // offline lock run out at their end; with no card there is nothing to do.
    std::optional<TOperaHttpAnswer> answer;
    // Reading, comparing and erasing share one session of the desk. Each branch fills answer, so
    // it holds a value whenever Serve returns true.
    if (!Desk.Serve([&](TCardSession& session) {
            const TCardRead read = session.ReadCard(OperaCaller());
            if (!read.Ok)
                answer = Answer(job, TOperaResponseCode::OK, "No card on the encoder", Clock());
            else if (read.RoomNo != DeskRoom(job))
                answer = Answer(job, TOperaResponseCode::UR, "Card is for room " + Cp936ToUtf8(read.RoomNo), Clock());
            else if (session.EraseCard(OperaCaller()))
                answer = Answer(job, TOperaResponseCode::OK, "Card erased", Clock());
            else
                answer =
                    Failed(Answer(job, TOperaResponseCode::RY, "The encoder did not erase the card, retry", Clock()));
        }))
        return Answer(job, TOperaResponseCode::RY, NotStarted, Clock());
    return *answer;
}

// Gives the same answers as CarryLocal, but a station's reply carries only the card number: the
// room is worked out from it through the layout, and a read answer has no validity times.
TOperaHttpAnswer TOperaKeyService::CarryRemote(const TOperaJob& job, int stationCancel)
{
    const TKeyJob& work = job.Job;
    const std::string station = job.Encoder.Name();
    // The same waits go with each request. A removal makes two, a read and an erase, so it can
    // take longer than an issue.
    const TStationWaits waits{StationConnect, StationReply, stationCancel};
    const auto log = [&](const std::string& what, const TStationReply& reply) {
        WriteLog(Log, "OPERA " + what + " on " + station + ": " +
                          (reply.Kind == TStationReply::TKind::Done ? std::string("done") : reply.Message));
    };
    // Turns a reply other than Done into an RY answer. The text passed in is used when the station
    // did reply but the card work failed; the other kinds have their own texts. StationUnreachable
    // is set for that one kind, so the caller can tell it from a missing reply.
    const auto notDone = [&](const TStationReply& reply, const char* failed) {
        const char* text = failed;
        if (reply.Kind == TStationReply::TKind::Unreachable)
            text = "Encoder station not reachable, retry";
        else if (reply.Kind == TStationReply::TKind::NoReply)
            text = "No reply from encoder station, retry";
        else if (reply.Kind == TStationReply::TKind::Cancelled)
            text = NotStarted;
        TOperaHttpAnswer answer = Failed(Answer(job, TOperaResponseCode::RY, text, Clock()));
        answer.StationUnreachable = reply.Kind == TStationReply::TKind::Unreachable;
        return answer;
    };
    // Text without leading digits becomes 0, and the layout is then asked for the room of card
    // number 0.
    const auto roomOf = [this](const std::string& cardNo) {
        return Layout.RoomNoOfCardNo(std::strtoll(cardNo.c_str(), nullptr, 10));
    };
    if (work.Kind == TKeyJob::TKind::Issue) {
        TCardIssue issue;
        issue.RegisterId = Utf8ToCp936(work.RegisterId);
        issue.RoomNo = DeskRoom(job);
        issue.CheckInTime = work.Start;
        issue.CheckOutTime = work.End;
        issue.IsCopy = work.Copy;
        const TStationReply reply = StationIssueCard(job.Encoder, issue, waits);
        log("IssueCard " + issue.RoomNo, reply);
        if (reply.Kind != TStationReply::TKind::Done)
            return notDone(reply, "The encoder did not write the card, retry");
        TRoomKeyOutcome outcome;
        outcome.CardNumber = reply.CardNo;
        return Answer(job, TOperaResponseCode::OK, work.Copy ? "Duplicate issued" : "Key issued", Clock(), outcome);
    }
    // Reading and removing both start from the card on the encoder, so the read is sent before
    // they part.
    const TStationReply read = StationReadCard(job.Encoder, waits);
    log("ReadCard", read);
    if (work.Kind == TKeyJob::TKind::Read) {
        // Failed is dealt with before notDone, here and in the removal below, which is why the
        // empty text passed to it is never used.
        if (read.Kind == TStationReply::TKind::Failed)
            return Failed(Answer(job, TOperaResponseCode::UR, "No card on the encoder", Clock()));
        if (read.Kind != TStationReply::TKind::Done)
            return notDone(read, "");
        TRoomKeyOutcome outcome;
        outcome.CardNumber = read.CardNo;
        outcome.RoomId = Cp936ToUtf8(roomOf(read.CardNo));
        return Answer(job, TOperaResponseCode::OK, "Read OK", Clock(), outcome);
    }
    // With no card there is nothing to remove, so the call succeeds and the encoder is not marked
    // as failed.
    if (read.Kind == TStationReply::TKind::Failed)
        return Answer(job, TOperaResponseCode::OK, "No card on the encoder", Clock());
    if (read.Kind != TStationReply::TKind::Done)
        return notDone(read, "");
    // Both sides are in code page 936. If the card's number maps to room 305 and the call names
    // 306, the answer is UR with "Card is for room 305" and no erase is sent.
    if (const std::string roomNo = roomOf(read.CardNo); roomNo != DeskRoom(job))
        return Answer(job, TOperaResponseCode::UR, "Card is for room " + Cp936ToUtf8(roomNo), Clock());
    const TStationReply erase = StationEraseCard(job.Encoder, waits);
    log("EraseCard", erase);
    if (erase.Kind != TStationReply::TKind::Done)
        return notDone(erase, "The encoder did not erase the card, retry");
    return Answer(job, TOperaResponseCode::OK, "Card erased", Clock());
}

} // namespace doorlock
