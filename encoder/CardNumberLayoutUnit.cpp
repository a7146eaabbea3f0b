#include "encoder/CardNumberLayoutUnit.h"

#include "encoder/BaseDoorlockUnit.h"

namespace doorlock {

bool TDriverCardNumberLayout::AcceptsRoomNo(const std::string& roomNo) const
{
    return Driver && Driver->AcceptsRoomNo(roomNo);
}

std::string TDriverCardNumberLayout::RoomNoOfCardNo(int64_t cardNo) const
{
    return Driver ? Driver->RoomNoOfCardNo(cardNo) : std::string();
}

} // namespace doorlock
