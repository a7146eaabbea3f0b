#include "protocols/fias/FiasFramerUnit.h"

namespace doorlock {

void TFiasFramer::FlushJunk(std::vector<TFiasFrameEvent>& events)
{
    if (junk == 0)
        return;
    events.push_back({TFiasFrameEvent::TKind::Junk, {}, junk});
    junk = 0;
}

std::vector<TFiasFrameEvent> TFiasFramer::Feed(std::string_view bytes)
{
    std::vector<TFiasFrameEvent> events;
    for (const char c : bytes) {
        if (c == FiasStx) {
            FlushJunk(events);
            if (state == TState::Inside)
                events.push_back({TFiasFrameEvent::TKind::Abandoned, {}, frame.size()});
            else if (state == TState::Skipping)
                events.push_back({TFiasFrameEvent::TKind::TooLong, {}, skipped});
            frame.clear();
            skipped = 0;
            state = TState::Inside;
            continue;
        }
        switch (state) {
        case TState::Outside: ++junk; break;
        case TState::Inside:
            if (c == FiasEtx) {
                events.push_back({TFiasFrameEvent::TKind::Record, std::move(frame), 0});
                frame.clear();
                state = TState::Outside;
            } else if (frame.size() == limit) {
                // The frame is already too long: stop keeping its bytes, only count them.
                skipped = frame.size() + 1;
                frame.clear();
                state = TState::Skipping;
            } else {
                frame += c;
            }
            break;
        case TState::Skipping:
            if (c == FiasEtx) {
                events.push_back({TFiasFrameEvent::TKind::TooLong, {}, skipped});
                skipped = 0;
                state = TState::Outside;
            } else {
                ++skipped;
            }
            break;
        }
    }
    FlushJunk(events);
    return events;
}

size_t TFiasFramer::Reset()
{
    const size_t unfinished = state == TState::Inside ? frame.size() : state == TState::Skipping ? skipped : 0;
    frame.clear();
    skipped = 0;
    junk = 0;
    state = TState::Outside;
    return unfinished;
}

std::string FrameFiasRecord(std::string_view record)
{
    std::string framed;
    framed.reserve(record.size() + 2);
    framed += FiasStx;
    framed += record;
    framed += FiasEtx;
    return framed;
}

} // namespace doorlock
