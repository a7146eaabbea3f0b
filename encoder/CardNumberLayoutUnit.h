#pragma once
// The layout of card numbers, which only the encoder driver knows: which room numbers a card
// can carry, and the room a card number stands for. Front ends that check a room before any
// card operation, or decode a number another station read, ask it here rather than the driver.
#include <cstdint>
#include <string>

namespace doorlock {

class TBaseDoorlock;

class TCardNumberLayout {
public:
    virtual ~TCardNumberLayout() = default;
    // Whether a room number can be written on a card at all.
    virtual bool AcceptsRoomNo(const std::string& roomNo) const = 0;
    // The room number a card number carries; empty when it carries none.
    virtual std::string RoomNoOfCardNo(int64_t cardNo) const = 0;
};

// The layout of a driver's cards. Without a driver no room is accepted and no number carries a
// room. The driver must outlive the layout.
class TDriverCardNumberLayout final : public TCardNumberLayout {
public:
    explicit TDriverCardNumberLayout(const TBaseDoorlock* driver) : Driver(driver) {}
    bool AcceptsRoomNo(const std::string& roomNo) const override;
    std::string RoomNoOfCardNo(int64_t cardNo) const override;

private:
    const TBaseDoorlock* const Driver;
};

} // namespace doorlock
