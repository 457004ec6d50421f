#include "line_framing.h"

#include <cstring>

namespace {

// A received line as shown: the bytes before the first NUL, decoded from
// UTF-8 and trimmed at both ends.
QString server_entry(const char* bytes, int length)
{
    const int shown = static_cast<int>(qstrnlen(bytes, static_cast<size_t>(length)));
    return QStringLiteral("[Server] ") + QString::fromUtf8(bytes, shown).trimmed();
}

} // namespace

void LineFraming::take(const QByteArray& bytes, QStringList& entries)
{
    const char* data = bytes.constData();
    const int size = bytes.size();
    int pos = 0;
    while (pos < size) {
        const char* newline = static_cast<const char*>(std::memchr(data + pos, '\n', size - pos));
        const int end = newline ? static_cast<int>(newline - data) : size;

        if (skipping_long_line) {
            if (!newline)
                return;
            skipping_long_line = false;
            pos = end + 1;
            continue;
        }

        const int room = max_line_bytes - partial_line.size();
        if (end - pos > room && !only_cr_past_bound(data + pos, end - pos)) {
            // A CR held past the bound, with more after it, is no part of the line.
            partial_line.truncate(max_line_bytes);
            partial_line.append(data + pos, qMax(0, room));
            entries << server_entry(partial_line.constData(), partial_line.size())
                    << QStringLiteral("[System] Line too long: the rest of it was dropped");
            partial_line.clear();
            skipping_long_line = true;
            pos += qMax(0, room);
            continue;
        }

        if (!newline) {
            partial_line.append(data + pos, end - pos);
            return;
        }
        if (partial_line.isEmpty()) {
            entries << server_entry(data + pos, end - pos);
        } else {
            partial_line.append(data + pos, end - pos);
            entries << server_entry(partial_line.constData(), partial_line.size());
            partial_line.clear();
        }
        pos = end + 1;
    }
}

void LineFraming::reset()
{
    partial_line.clear();
    skipping_long_line = false;
}

// Whether the line so far, the held part and `length` more bytes, passes the
// bound by nothing but a CR at its end: the line's end, which the trim drops
// as it drops the LF, so the line is not too long. It is held until its LF
// (or more of the line) comes.
bool LineFraming::only_cr_past_bound(const char* bytes, int length) const
{
    if (partial_line.size() + length != max_line_bytes + 1)
        return false;
    return (length > 0 ? bytes[length - 1] : partial_line.back()) == '\r';
}
