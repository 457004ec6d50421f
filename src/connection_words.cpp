/*
 * Turns the way a connection ended into English text for the log. The functions share no state:
 * one builds its sentence from two line counts, the others search the socket's error text for
 * fixed English phrases. Those phrases are the TLS library's wording, so a reworded message simply
 * stops matching and raises no error.
 */
#include "connection_words.h"

#include <QSslError>
#include <QSslSocket>

namespace {

QString lines_of(qint64 lines)
{
    return lines == 1 ? QStringLiteral("1 line") : QStringLiteral("%1 lines").arg(lines);
}

} // namespace

// Expects at least one count above zero, since two zeros take the first branch and read "0 lines".
QString ConnectionWords::undelivered_entry(qint64 never_sent, qint64 unconfirmed)
{
    if (unconfirmed == 0)
        return QStringLiteral("[System] %1 you typed %2 not sent: the connection ended first")
            .arg(lines_of(never_sent), never_sent == 1 ? QStringLiteral("was") : QStringLiteral("were"));
    if (never_sent == 0)
        return QStringLiteral("[System] %1 you typed may not have reached the server: the connection ended "
                              "before the server's machine acknowledged %2")
            .arg(lines_of(unconfirmed), unconfirmed == 1 ? QStringLiteral("it") : QStringLiteral("them"));
    // The two-argument arg() fills %1 and %2 together, leaving %3 for the count: 1 and 3 give "1
    // line you typed was not sent, and 3 more may not...".
    return QStringLiteral("[System] %1 you typed %2 not sent, and %3 more may not have reached the server: the "
                          "connection ended first")
        .arg(lines_of(never_sent), never_sent == 1 ? QStringLiteral("was") : QStringLiteral("were"))
        .arg(unconfirmed);
}

bool ConnectionWords::is_alert(const QString& words)
{
    // The spaces on both sides keep longer words such as "alerts" from matching.
    return words.contains(QLatin1String(" alert "));
}

QString ConnectionWords::explanation_of(const QSslSocket& socket, QAbstractSocket::SocketError error)
{
    const QString words = socket.errorString();
    if (words.contains(QLatin1String("alert certificate required")))
        return QStringLiteral("[System] The server asks for a client certificate, which this client does not have");
    // TLS 1.2 sends this one alert for any refusal; a missing client
    // certificate is by far the most common.
    if (words.contains(QLatin1String("alert handshake failure")))
        return QStringLiteral("[System] The server refused the secure connection, most likely because it asks for "
                              "a client certificate, which this client does not have");
    if (words.contains(QLatin1String("wrong version number")))
        return QStringLiteral("[System] This port does not speak TLS: it may be a plain-text service, or not the "
                              "chat server's port");
    // From here the error code and the recorded certificate problems decide, not the message text.
    // Problems of other kinds are passed over and end in the empty string.
    if (error == QAbstractSocket::SslHandshakeFailedError) {
        for (const QSslError& problem : socket.sslHandshakeErrors()) {
            if (problem.error() == QSslError::UnableToGetLocalIssuerCertificate)
                return QStringLiteral("[System] The server sent an incomplete certificate chain: the certificate "
                                      "that vouches for its own was neither sent nor found among the authorities "
                                      "this system trusts");
        }
    }
    return QString();
}
