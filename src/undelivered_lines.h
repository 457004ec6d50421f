#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <deque>

// The lines typed on the current connection that the server's machine has
// not acknowledged yet, and the text of those not yet handed to the socket.
// Each line is known by where it ends: first in the text typed, then, once
// it is encrypted, in the TCP stream (places counted as the kernel counts
// them, kernel_socket.h). A line counts as delivered only when
// the stream is acknowledged past its end, so a line partly sent is still
// undelivered.
class UndeliveredLines
{
public:
    // A typed line, newline included, to be handed to the socket in turn.
    void add(const QByteArray& line);
    // The oldest lines not yet handed to the socket: as many whole ones as
    // fit in max_bytes, and at least one.
    QByteArray take(qint64 max_bytes);
    bool all_taken() const { return taken_lines == lines.size(); }
    // Everything taken but the last still_plain bytes is now encrypted and
    // lies in the stream before stream_end.
    void encrypted(qint64 still_plain, qint64 stream_end);
    // The server's machine has acknowledged the stream up to this byte.
    void acknowledged(qint64 stream_acknowledged);

    qint64 count() const { return qint64(lines.size()); }
    // Of those, the lines that never left the client whole: not yet
    // encrypted, or ending, at the least, past the place up to which the
    // kernel has sent the stream. The others left, and may or may not have
    // reached the server's machine.
    qint64 count_never_sent(qint64 kernel_sent) const;
    bool empty() const { return lines.empty(); }
    void clear();

private:
    // Where a line ends in the stream, at the most and at the least: the
    // text after the last look is encrypted after what that look placed,
    // and takes at least as many bytes encrypted as plain.
    struct Line {
        qint64 typed_end;
        qint64 stream_end;
        qint64 stream_end_at_least;
    };

    // Oldest first: the first `placed` have their place in the stream, the
    // first `taken_lines` have been handed to the socket.
    std::deque<Line> lines;
    std::size_t placed = 0;
    std::size_t taken_lines = 0;
    qint64 typed_bytes = 0;
    qint64 taken_bytes = 0;
    // What the last look found encrypted: the typed text up to here, and
    // the stream up to there.
    qint64 encrypted_typed_end = 0;
    qint64 encrypted_stream_end = 0;
    // The text from taken_bytes on starts at untaken_from.
    QByteArray untaken;
    int untaken_from = 0;
};
