#pragma once
// The card desk: the one owner of card operations. Every front end (the XML requests of the
// hotel system, the FIAS key link, the operator's test dialog) issues, reads and erases cards
// here and keeps only its own protocol. The desk takes the request lock, applies the start
// rules and the delays, calls the driver, keeps the room times and the card records, and
// writes the outcome lines from one table of texts. It does not know its front ends: each
// brings its own TCardCaller.
#include "cards/CardIssueUnit.h"
#include "records/DoorlockRecordManagerUnit.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace doorlock {

class TBaseDoorlock;
class TDoorlockRecordManager;
class TLogFile;
class TSysOption;

// What the desk needs to know of the one who asks; each front end keeps its own next to its code.
struct TCardCaller {
    // Begins every outcome line of the caller's.
    std::string LinePrefix;
    // Whether outcome lines are written at all.
    bool WritesOutcome = true;
    // Whether the desk moves a card's start earlier by DelayMinutes and its end later by
    // DelayMinutes2; a caller whose times are to be used as given says no.
    bool AppliesDelays = true;
    // Empty: an error inside the driver passes through to the caller. Otherwise the error is
    // logged, this text before its own, and the operation counts as failed: for a caller that
    // must answer whatever the driver did.
    std::optional<std::string> DriverErrorLine;
};

// The desk's texts (CP936): the outcome lines of the log, which every caller writes with its own prefix.
struct TCardDeskTexts {
    const std::string RoomOpen;
    const std::string RoomIssued;
    const std::string RoomNotIssued;
    const std::string ReadLog;
    const std::string NotRead;
    const std::string Erased;
    const std::string NotErased;
};
const TCardDeskTexts& CardDeskTexts();

// What a read found.
struct TCardRead {
    bool Ok = false;
    // The card's number; 0 unless the read succeeded.
    int64_t CardNo = 0;
    // The room number the card carries, as the driver decodes it from the number.
    std::string RoomNo;
    // The card's issue record, when asked for and the site keeps card records.
    std::optional<TIssueCardRecord> Record;
};

class TCardDesk;

// The request lock, held: card operations are made through a session, so none runs without
// the lock. Only the desk makes one, for the length of one Serve.
class TCardSession {
public:
    TCardSession(const TCardSession&) = delete;
    TCardSession& operator=(const TCardSession&) = delete;

    // Issues one card. The check-in and check-out are as the front end read them; the desk
    // applies the delays when the caller asks for them. logRoom names the room in the outcome
    // line. cardNo is set only when the card was written.
    bool IssueCard(const TCardCaller& caller, TCardIssue issue, const std::string& logRoom, int64_t& cardNo);
    // Reads the card on the encoder. withRecord: also look up the card's issue record at a site
    // that keeps card records.
    TCardRead ReadCard(const TCardCaller& caller, bool withRecord = false);
    bool EraseCard(const TCardCaller& caller);
    // The driver itself, for the test dialog's port and beep buttons; an error without one.
    TBaseDoorlock& Driver();
    // The log, for the front ends' own lines between the desk's.
    TLogFile* Log() const;

private:
    friend class TCardDesk;
    explicit TCardSession(TCardDesk& owner) : Owner(owner) {}
    TCardDesk& Owner;
    bool failed = false; // a card operation of the session did not succeed
};

class TCardDesk {
public:
    // Any collaborator may be null: no driver writes or reads no card, no record manager keeps
    // no database, no settings gives every setting its default, no log logs nothing. They
    // must outlive the desk, and so must the request lock. The clock gives "now" to the
    // card-issue rules.
    TCardDesk(TBaseDoorlock* driver, TDoorlockRecordManager* records, const TSysOption* settings, TLogFile* log,
              std::mutex& requestLock, TClock clock = Now);
    TCardDesk(const TCardDesk&) = delete;
    TCardDesk& operator=(const TCardDesk&) = delete;

    // Runs work(TCardSession&) with the request lock held and returns true. Work that was still
    // waiting for the lock when the stop began is not run (false): its front end has been
    // stopped, so no answer could reach the one who asked, and a card begun now could still be
    // inside the encoder when the program ends. Errors from work pass through; the lock is
    // released.
    template <class Work>
    bool Serve(Work&& work)
    {
        std::unique_lock<std::mutex> lock(RequestLock);
        if (stopping.load())
            return false;
        TBusy busy(*this);
        TCardSession session(*this);
        work(session);
        busy.Failed = session.failed;
        return true;
    }

    // Told on the serving thread when a Serve begins its work (serving true) and when the work
    // has ended (serving false; ok false when a card operation of it failed or it ended with an
    // error). Set before the first Serve; it must be quick.
    using TServeObserver = std::function<void(bool serving, bool ok)>;
    void SetServeObserver(TServeObserver observer) { serveObserver = std::move(observer); }

    // From now on, work that has not yet had the lock is not run; work in hand finishes.
    void BeginStop() { stopping.store(true); }
    bool Stopping() const { return stopping.load(); }

    // How long the work in hand has held the lock; zero when none holds it. Read by the
    // watchdog from another thread.
    std::chrono::steady_clock::duration BusyFor() const;

private:
    friend class TCardSession;

    // The one lock of card operations. The options dialog's change of the port and the
    // record retention's batches take it too, so neither runs inside a card operation.
    std::mutex& RequestLock;
    TBaseDoorlock* const Doorlock;
    TDoorlockRecordManager* const RecordManager;
    const TSysOption* const Settings;
    TLogFile* const LogFile;
    // Gives "now" to the card-issue rules.
    const TClock Clock;

    struct TBusy {
        explicit TBusy(TCardDesk& desk);
        ~TBusy();
        TCardDesk& Desk;
        const int Exceptions; // in flight when the work began
        bool Failed = false;
    };
    TServeObserver serveObserver;
    std::atomic<bool> stopping{false};
    // steady_clock ticks at which the work in hand began; 0: none.
    std::atomic<std::chrono::steady_clock::rep> busySince{0};
};

} // namespace doorlock
