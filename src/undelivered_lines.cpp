#include "undelivered_lines.h"

void UndeliveredLines::add(const QByteArray& line)
{
    untaken += line;
    typed_bytes += line.size();
    lines.push_back({typed_bytes, -1, -1});
}

QByteArray UndeliveredLines::take(qint64 max_bytes)
{
    qint64 end = taken_bytes;
    while (taken_lines < lines.size() && (end == taken_bytes || lines[taken_lines].typed_end - taken_bytes <= max_bytes))
        end = lines[taken_lines++].typed_end;
    const int size = int(end - taken_bytes);
    const QByteArray text = untaken.mid(untaken_from, size);
    taken_bytes = end;
    untaken_from += size;
    // What was taken is dropped once it is half of what is held, so each
    // byte is moved at most about once.
    if (untaken_from > untaken.size() / 2) {
        untaken.remove(0, untaken_from);
        untaken_from = 0;
    }
    return text;
}

// A place may lie beyond the line's true end (the stream then holds more of
// the lines after it too): it errs towards undelivered, never the other way.
void UndeliveredLines::encrypted(qint64 still_plain, qint64 stream_end)
{
    const qint64 encrypted_end = taken_bytes - still_plain;
    while (placed < taken_lines && lines[placed].typed_end <= encrypted_end) {
        Line& line = lines[placed++];
        line.stream_end = stream_end;
        line.stream_end_at_least = encrypted_stream_end + (line.typed_end - encrypted_typed_end);
    }
    encrypted_typed_end = encrypted_end;
    encrypted_stream_end = stream_end;
}

qint64 UndeliveredLines::count_never_sent(qint64 kernel_sent) const
{
    std::size_t first_never_sent = placed;
    while (first_never_sent > 0 && lines[first_never_sent - 1].stream_end_at_least > kernel_sent)
        --first_never_sent;
    return qint64(lines.size() - first_never_sent);
}

void UndeliveredLines::acknowledged(qint64 stream_acknowledged)
{
    while (placed > 0 && lines.front().stream_end <= stream_acknowledged) {
        lines.pop_front();
        --placed;
        --taken_lines;
    }
}

void UndeliveredLines::clear()
{
    lines.clear();
    placed = 0;
    taken_lines = 0;
    typed_bytes = 0;
    taken_bytes = 0;
    encrypted_typed_end = 0;
    encrypted_stream_end = 0;
    untaken.clear();
    untaken_from = 0;
}
