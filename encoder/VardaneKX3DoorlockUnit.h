#pragma once
// The driver of the card encoder: the door-lock operations carried out through the encoder
// library, one log line per outcome.
#include "encoder/BaseDoorlockUnit.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace doorlock {

class TLogFile;
class TOption;

class TVardaneKX3Doorlock : public TBaseDoorlock {
public:
    // option gives the port and the lock system code at every call (none: port 0 and no
    // code); log receives the outcome lines (none: nothing is logged); clock gives the minute
    // a card is written, which its number carries.
    TVardaneKX3Doorlock(const TOption* option, TLogFile* log, TClock clock = Now);

    // The copy counter passed with every card write: 1 for a new card, one more for each copy
    // after it. It starts at 1 with every driver and is kept nowhere.
    int32_t CopyCounter = 1;
    // The first line of the card data file as last read; empty until a read succeeds.
    std::string CardData;
    // Shows the lock options dialog modally. The driver knows no window library, so the
    // program entry sets this; while it is empty ShowOptions does nothing.
    std::function<void()> ShowLockOptionsDialog;

    // Opens the lock options dialog through ShowLockOptionsDialog, when one is set.
    void ShowOptions() override;
    // The port is named in every library call, so there is nothing to open or close.
    bool OpenPort() override;
    void Beep() override;
    bool ClosePort() override;
    bool WriteCard(const TCardWrite& Card, int64_t& CardNo) override;
    bool ReadCard(int64_t& CardNo) override;
    bool EraseCard() override;
    bool AcceptsRoomNo(const std::string& RoomNo) const override;
    std::string RoomNoOfCardNo(int64_t CardNo) const override;
    // The encoder library loaded with the program is the project's simulator.
    bool SimulatedEncoder() const override;

    // The card number's layout: the twelve-digit minute the card was written, then the room
    // number's digits, within 64 bits: at most seven digits, and digits only.
    static bool CardNoCanCarry(const std::string& roomNo);
    static std::string RoomNoInCardNo(int64_t cardNo);

    // The parts of the text between separators, in order; an empty text has no part.
    static std::vector<std::string> SplitString(const std::string& text, const std::string& separator);

private:
    const TOption* const Settings;
    TLogFile* const Log;
    const TClock Clock;

    // Asked anew at every call, so a port changed in the options dialog is used at once.
    std::string PortNoText() const;
};

} // namespace doorlock
