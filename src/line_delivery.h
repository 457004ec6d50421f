#pragma once

#include "kernel_socket.h"
#include "undelivered_lines.h"

#include <QByteArray>
#include <QStringList>

#include <optional>

// What is known of each line typed on one connection: acknowledged by the
// server's machine (sent), left the client and not acknowledged (it may or
// may not reach the server), or never left the client whole (not sent). A
// server that refuses the session before it has sent any application data
// took none of it, whatever its machine acknowledged: TLS 1.3 checks a
// client certificate only after the client has finished its handshake, and
// lines typed meanwhile have gone out.
class LineDelivery
{
public:
    struct Undelivered {
        qint64 never_sent = 0;
        qint64 unconfirmed = 0;
        qint64 total() const { return never_sent + unconfirmed; }
    };

    // Lines typed, each without its line break.
    void type(const QStringList& lines);
    // Whether every typed line has been handed to the socket, and the next
    // lines to hand it: whole lines, as many as fit in max_bytes, at least one.
    bool all_handed() const { return undelivered.all_taken(); }
    QByteArray next_to_hand(qint64 max_bytes) { return undelivered.take(max_bytes); }
    // The socket has encrypted all it was handed but its last still_plain
    // bytes, and the encrypted stream ends at stream_end; the kernel reports
    // `progress`.
    void track(qint64 still_plain, qint64 stream_end, const StreamProgress& progress);
    bool all_acknowledged() const { return undelivered.empty(); }

    // The server has sent application data: the session is its.
    void server_spoke() { heard_from_server = true; }
    // The server sent an alert; `session_up` if the handshake had completed.
    void server_alerted(bool session_up);

    // At the connection's end, with the kernel's last view of it (none if it
    // could not be read): the lines not known to be delivered.
    Undelivered at_end(const std::optional<StreamProgress>& progress);
    // A new connection starts from nothing.
    void reset();

private:
    UndeliveredLines undelivered;
    qint64 lines_typed = 0;
    bool heard_from_server = false;
    bool refused = false;
};
