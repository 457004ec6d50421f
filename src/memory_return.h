#pragma once

#include <QElapsedTimer>

// Gives the memory of removed entries back to the system (a few megabytes,
// in about a millisecond) instead of leaving it with the process: once
// lines pause, and during a flood at most once a second. New entries take
// it again while lines come, and every page handed back is faulted in
// again: after each trim, a flood on X took 13 % longer.
class MemoryReturn
{
public:
    static constexpr int interval_ms = 1000;

    // After a trim, which may have removed entries: what they held goes
    // back if the last return was long enough ago.
    void after_trim(bool removed);
    // Lines paused: what removed entries held goes back now.
    void give_back();

private:
    bool pending = false;
    QElapsedTimer last_return;
};
