#pragma once

#include <QAbstractSocket>
#include <QString>

class QSslSocket;

// What the connection says in the log of its ends, in plain words.
namespace ConnectionWords {

// What is known of the typed lines the server's machine never acknowledged:
// some never left the client whole, the others were handed to the network
// and may or may not have arrived.
QString undelivered_entry(qint64 never_sent, qint64 unconfirmed);
// Whether the socket's words name a TLS alert from the server.
bool is_alert(const QString& words);
// Plain words for the socket's own in the failures that users meet most;
// an empty string where the socket's words are all there is to say.
QString explanation_of(const QSslSocket& socket, QAbstractSocket::SocketError error);

} // namespace ConnectionWords
