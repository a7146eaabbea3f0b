#pragma once
// The driver of the card encoder: the door-lock operations carried out through the encoder
// library, one log line per outcome.
#include "BaseDoorlockUnit.h"

#include <cstdint>
#include <string>
#include <vector>

namespace doorlock {

class TVardaneKX3Doorlock : public TBaseDoorlock {
public:
    // Opens the lock options dialog through ShowLockOptionsDialog, when one is set.
    void ShowOptions() override;
    // The port is named in every library call, so there is nothing to open or close.
    bool OpenPort() override;
    void Beep() override;
    bool ClosePort() override;
    bool WriteCard(const std::string& RegisterId, const std::string& BuildingCode, const std::string& FloorCode,
                   const std::string& RoomNo, const std::string& GuestName, TDateTime StartDate, TDateTime StartTime,
                   TDateTime EndDate, TDateTime EndTime, bool IsCopy, int64_t& CardNo) override;
    bool ReadCard(int64_t& CardNo) override;
    bool EraseCard() override;

    // The parts of the text between separators, in order; an empty text has no part.
    static std::vector<std::string> SplitString(const std::string& text, const std::string& separator);
};

// The copy counter passed with every card write: 1 for a new card, one more for each copy
// after it. It starts at 1 with every process and is kept nowhere.
extern int32_t CopyCounter;

// Shows the lock options dialog modally. The driver knows no window library, so the program
// entry sets this; while it is null ShowOptions does nothing.
extern void (*ShowLockOptionsDialog)();

} // namespace doorlock
