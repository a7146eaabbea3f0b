#pragma once
// Cuts a byte stream into FIAS frames: STX (0x02), the record, ETX (0x03). Bytes outside a
// frame are discarded; a new STX inside a frame abandons the unfinished one; a frame that
// grows beyond the limit is dropped whole, up to its ETX. Reads may split or join frames
// anywhere, so the framer keeps the unfinished frame between calls.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace doorlock {

constexpr char FiasStx = '\x02';
constexpr char FiasEtx = '\x03';

struct TFiasFrameEvent {
    enum class TKind {
        Record,    // Bytes holds one complete record, without STX and ETX
        Junk,      // Count bytes outside any frame were discarded
        TooLong,   // a frame longer than the limit was dropped; Count is its length so far
        Abandoned, // an unfinished frame (Count bytes) was cut off by a new STX
    };
    TKind Kind = TKind::Record;
    std::string Bytes;
    size_t Count = 0;
};

class TFiasFramer {
public:
    explicit TFiasFramer(size_t maxRecordBytes) : limit(maxRecordBytes) {}

    // Takes the bytes of one read; returns what they completed, in order.
    std::vector<TFiasFrameEvent> Feed(std::string_view bytes);
    // Forgets an unfinished frame (a new connection starts clean); the count of its bytes.
    size_t Reset();

private:
    enum class TState { Outside, Inside, Skipping };
    const size_t limit;
    TState state = TState::Outside;
    std::string frame;
    size_t junk = 0;    // discarded bytes not yet reported
    size_t skipped = 0; // length of the over-long frame being dropped

    void FlushJunk(std::vector<TFiasFrameEvent>& events);
};

// STX + record + ETX.
std::string FrameFiasRecord(std::string_view record);

} // namespace doorlock
