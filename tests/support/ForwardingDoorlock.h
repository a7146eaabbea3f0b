#pragma once
// A driver that passes every call to a driver the test owns, so that a server, which owns its
// driver, can work on a test's recording driver.
#include "encoder/BaseDoorlockUnit.h"

#include <memory>

namespace doorlock {

class TForwardingDoorlock : public TBaseDoorlock {
public:
    explicit TForwardingDoorlock(TBaseDoorlock& target) : Target(target) {}

    void ShowOptions() override { Target.ShowOptions(); }
    bool OpenPort() override { return Target.OpenPort(); }
    void Beep() override { Target.Beep(); }
    bool ClosePort() override { return Target.ClosePort(); }
    bool WriteCard(const TCardWrite& Card, int64_t& CardNo) override { return Target.WriteCard(Card, CardNo); }
    bool ReadCard(int64_t& CardNo) override { return Target.ReadCard(CardNo); }
    bool EraseCard() override { return Target.EraseCard(); }
    bool AcceptsRoomNo(const std::string& RoomNo) const override { return Target.AcceptsRoomNo(RoomNo); }
    std::string RoomNoOfCardNo(int64_t CardNo) const override { return Target.RoomNoOfCardNo(CardNo); }

private:
    TBaseDoorlock& Target;
};

// A server's driver maker that hands out a forwarder to target, or no driver when it is null.
inline std::unique_ptr<TBaseDoorlock> ForwardTo(TBaseDoorlock* target)
{
    if (!target)
        return nullptr;
    return std::make_unique<TForwardingDoorlock>(*target);
}

} // namespace doorlock
