#include "undelivered_lines.h"

void UndeliveredLines::add(qint64 bytes)
{
    typed_bytes += bytes;
    lines.push_back({typed_bytes, -1});
}

// A place may lie beyond the line's true end (the stream then holds more of
// the lines after it too): it errs towards undelivered, never the other way.
void UndeliveredLines::encrypted(qint64 still_plain, qint64 stream_end)
{
    const qint64 encrypted_end = typed_bytes - still_plain;
    while (placed < lines.size() && lines[placed].typed_end <= encrypted_end)
        lines[placed++].stream_end = stream_end;
}

void UndeliveredLines::acknowledged(qint64 stream_acknowledged)
{
    while (placed > 0 && lines.front().stream_end <= stream_acknowledged) {
        lines.pop_front();
        --placed;
    }
}

void UndeliveredLines::clear()
{
    typed_bytes = 0;
    lines.clear();
    placed = 0;
}
