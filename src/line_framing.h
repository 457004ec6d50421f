#pragma once

#include <QByteArray>
#include <QStringList>

// What a server sends, as the lines it is made of: each ended by LF, a CR
// before the LF dropped with it, shown up to its first NUL, decoded from
// UTF-8 and trimmed at both ends. A line is held up to a bound; a longer one
// is shown cut there, followed by a notice, and the rest of it is skipped.
// The lines never depend on how the bytes were split in transit.
class LineFraming
{
public:
    // The most bytes of one line that are held.
    static constexpr int default_max_line_bytes = 1024 * 1024;

    explicit LineFraming(int max_line_bytes = default_max_line_bytes) : max_line_bytes(max_line_bytes) {}

    // Appends to `entries` the lines `bytes` completes, as [Server] entries;
    // the unfinished rest is held for the next bytes.
    void take(const QByteArray& bytes, QStringList& entries);
    // A new connection starts with a clean line: the unfinished end of the
    // last one is never shown.
    void reset();

private:
    bool only_cr_past_bound(const char* bytes, int length) const;

    const int max_line_bytes;
    // The unfinished line (never more than max_line_bytes, and a CR that may
    // end it), and whether the rest of an over-long line is being skipped.
    QByteArray partial_line;
    bool skipping_long_line = false;
};
