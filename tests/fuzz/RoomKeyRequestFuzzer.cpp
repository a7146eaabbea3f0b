// libFuzzer target: OPERA's call body on any bytes. The reader parses with the JSON library and
// checks every property itself, which is the part written here: it must give a request or a
// refusal of 400 or 413, never fail otherwise; a request it takes must decide into a job or an
// answer for the front desk, and build an answer.
#include "protocols/opera/RoomKeyAnswerUnit.h"
#include "protocols/opera/RoomKeyRequestUnit.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace doorlock;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::variant<TRoomKeyRequest, TOperaRefusal> read = ReadRoomKeyRequest(body);
    if (const TOperaRefusal* refusal = std::get_if<TOperaRefusal>(&read)) {
        if (refusal->Status != 400 && refusal->Status != 413)
            __builtin_trap();
        if (BuildExceptionDetail(*refusal).empty())
            __builtin_trap();
        return 0;
    }
    const TRoomKeyRequest& request = std::get<TRoomKeyRequest>(read);
    // 14 March 2025, 09:20.
    const TDateTime now = 45730.38888888889;
    (void)DecideRoomKeyJob(request, now);
    TRoomKeyOutcome outcome;
    outcome.Code = TOperaResponseCode::UR;
    outcome.ResponseText = "fuzz";
    if (BuildRoomKeyAnswer(request, outcome, now).empty())
        __builtin_trap();
    return 0;
}
