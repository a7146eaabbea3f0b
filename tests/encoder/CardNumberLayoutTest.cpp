// The card-number layout over a driver: the driver's answers, and none without a driver.
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/CardNumberLayoutUnit.h"
#include "tests/support/RowName.h"

#include <gtest/gtest.h>

#include <string>

namespace doorlock {
namespace {

// A driver whose cards carry only room "0412", in numbers from 1000 on.
class TRoomDriver : public TBaseDoorlock {
public:
    bool AcceptsRoomNo(const std::string& RoomNo) const override { return RoomNo == "0412"; }
    std::string RoomNoOfCardNo(int64_t CardNo) const override { return CardNo >= 1000 ? "0412" : ""; }
};

struct LayoutCase {
    const char* name;
    bool withDriver;
    std::string roomNo;
    bool accepted;
    int64_t cardNo;
    std::string roomOfCard;
};

class CardNumberLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(CardNumberLayout, AnswersAsTheDriverDoesAndNothingWithoutOne)
{
    const LayoutCase& c = GetParam();
    const TRoomDriver driver;
    const TDriverCardNumberLayout layout(c.withDriver ? &driver : nullptr);
    EXPECT_EQ(layout.AcceptsRoomNo(c.roomNo), c.accepted);
    EXPECT_EQ(layout.RoomNoOfCardNo(c.cardNo), c.roomOfCard);
}

INSTANTIATE_TEST_SUITE_P(Cases, CardNumberLayout,
                         ::testing::Values(LayoutCase{"DriversRoom", true, "0412", true, 1234, "0412"},
                                           LayoutCase{"OtherRoom", true, "0413", false, 999, ""},
                                           LayoutCase{"NoDriverAcceptsNoRoom", false, "0412", false, 1234, ""}),
                         RowName);

} // namespace
} // namespace doorlock
