#pragma once

#include <QtGlobal>

#include <deque>

// The lines typed on the current connection that the server's machine has
// not acknowledged yet. Each is known by where it ends: first in the text
// typed, then, once it is encrypted, in the TCP stream. A line counts as
// delivered only when the stream is acknowledged past its end, so a line
// partly sent is still undelivered.
class UndeliveredLines
{
public:
    // A typed line of this many bytes, newline included, handed to the socket.
    void add(qint64 bytes);
    // Everything typed but the last still_plain bytes is now encrypted and
    // lies in the stream before stream_end.
    void encrypted(qint64 still_plain, qint64 stream_end);
    // The server's machine has acknowledged the stream up to this byte.
    void acknowledged(qint64 stream_acknowledged);

    qint64 count() const { return qint64(lines.size()); }
    bool empty() const { return lines.empty(); }
    void clear();

private:
    struct Line {
        qint64 typed_end;
        qint64 stream_end;
    };

    qint64 typed_bytes = 0;
    std::deque<Line> lines;
    // How many lines, from the oldest, have their place in the stream.
    std::size_t placed = 0;
};
