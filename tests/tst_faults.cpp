/*
 * Runs a chat client window against servers that break off, stay silent or flood it, against
 * openssl and ncat, and through a recording relay, then checks what its log says. The shared
 * fixture is prepared once, then opened before and closed after each test or data row. A test
 * stages its server or peer first, connects through the driver, waits for log entries, and only
 * then compares the list. The waits matter because sockets report their progress through the event
 * loop, so an entry may come well after the action that caused it.
 */
#include "chat_log.h"
#include "color_picker_answer.h"
#include "event_wait.h"
#include "external_peer.h"
#include "recording_relay.h"
#include "served_window.h"

#include <QAbstractTextDocumentLayout>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <functional>
#include <memory>

using Staging = std::function<void(QSslSocket*)>;
// addColumn and QFETCH carry values in Qt's meta-type system. Without this declaration a
// std::function could not be a column of the data table.
Q_DECLARE_METATYPE(Staging)

// Servers that misbehave, peers written by others, and the window torn down
// at any moment: the client reports, recovers and never shows network text
// as anything but text.
class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void broken_server_ends_in_disconnect_data();
    void broken_server_ends_in_disconnect();
    void silent_server_can_be_disconnected();
    void old_protocol_only_peer_is_refused();
    void third_party_peers_exchange_lines_data();
    void third_party_peers_exchange_lines();
    void reconnecting_fifty_times_loses_nothing();
    void nothing_leaves_in_clear_before_handshake_data();
    void nothing_leaves_in_clear_before_handshake();
    void a_million_empty_lines_end_with_the_newest_kept();
    void window_destroyed_while_picker_open_and_lines_arrive();

private:
    // The external tools read the certificate and key from disk, so they are given paths to the
    // same identity's files rather than loaded objects.
    QString certificate_path() const { return fixture.certificates.server.certificate_path; }
    QString key_path() const { return fixture.certificates.server.key_path; }

    ServedWindow fixture;
};

void TestFaults::initTestCase()
{
    QString error;
    QVERIFY2(fixture.prepare(&error), qPrintable(error));
}

// QtTest calls this before each data row as well as before each plain test, so a row starts from
// its own opened fixture and a log without the previous row's entries.
void TestFaults::init()
{
    QVERIFY(fixture.open());
}

void TestFaults::cleanup()
{
    fixture.close();
}

void TestFaults::broken_server_ends_in_disconnect_data()
{
    QTest::addColumn<bool>("speaks_tls");
    QTest::addColumn<Staging>("staging");
    QTest::addColumn<QString>("shown_before_fault");
    // The plain words that follow the socket's own, if any.
    QTest::addColumn<QString>("explanation");

    // The two plain rows answer the client's handshake with readable bytes. The client must name
    // the cause in plain words after the socket's own error, hence not_tls_entry as the
    // explanation.
    QTest::newRow("plain TCP sends a text line")
        << false << Staging([](QSslSocket* peer) { peer->write("hello, plain text\n"); }) << QString()
        << not_tls_entry;
    QTest::newRow("plain TCP sends an HTTP response")
        << false
        << Staging([](QSslSocket* peer) {
               peer->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
           })
        << QString() << not_tls_entry;
    // Closing without sending a byte gives the client nothing to interpret, so this row expects
    // socket errors only and no explanation.
    QTest::newRow("closes during the handshake")
        << false << Staging([](QSslSocket* peer) { peer->disconnectFromHost(); }) << QString() << QString();
    QTest::newRow("TLS closes in the middle of a line")
        << true
        << Staging([](QSslSocket* peer) {
               // The staging runs on the accepted socket before its handshake is done, so the
               // write waits for encrypted. Only "whole" ends in a newline; the cut-off "half a
               // li" must not appear in the log, as the test allows nothing but errors between
               // "whole" and the disconnect.
               QObject::connect(peer, &QSslSocket::encrypted, peer, [peer] {
                   peer->write("whole\nhalf a li");
                   peer->flush();
                   peer->disconnectFromHost();
               });
           })
        << server_entry("whole") << QString();
    QTest::newRow("TLS resets in the middle of a line")
        << true
        << Staging([](QSslSocket* peer) {
               QObject::connect(peer, &QSslSocket::encrypted, peer, [peer] {
                   peer->write("whole\nhalf a li");
                   peer->flush();
                   // An abort drops the connection at once and discards what is unsent, so the
                   // delay gives the flushed bytes time to reach the client first. With peer as
                   // context object, the timer does not fire once the socket is gone.
                   QTimer::singleShot(100, peer, [peer] { peer->abort(); });
               });
           })
        << server_entry("whole") << QString();
}

void TestFaults::broken_server_ends_in_disconnect()
{
    QFETCH(bool, speaks_tls);
    QFETCH(Staging, staging);
    QFETCH(QString, shown_before_fault);
    QFETCH(QString, explanation);
    // Both the mode and the staging have to be in place before the client connects, because they
    // apply from the moment the connection is accepted.
    fixture.server->set_mode(speaks_tls ? TlsTestServer::Mode::Tls : TlsTestServer::Mode::Plain);
    fixture.server->set_on_accept(staging);

    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), fixture.server->serverPort()));
    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry, 10000));
    QVERIFY(fixture.driver->wait_until_ended());

    // The first two entries are the connecting and connected ones. Even a server that never speaks
    // TLS gets a connected entry, since that is logged at TCP connect, before the handshake.
    QStringList entries = fixture.driver->entries().mid(2);
    qInfo("%s", qPrintable(entries.join(QLatin1String(" | "))));
    // Taking the entry out leaves only errors, a possible explanation and the disconnect for the
    // checks below.
    if (!shown_before_fault.isEmpty())
        QCOMPARE(entries.takeFirst(), shown_before_fault);
    QCOMPARE(entries.last(), disconnected_entry);
    QCOMPARE(entries.count(disconnected_entry), 1);
    if (!explanation.isEmpty()) {
        const int explained_at = entries.indexOf(explanation);
        // Greater than zero covers two failures at once: -1 means the explanation is absent, and 0
        // means no error entry precedes it.
        QVERIFY(explained_at > 0);
        QVERIFY2(entries.at(explained_at - 1).startsWith(QLatin1String("[Error] ")), qPrintable(entries.at(explained_at - 1)));
        // Removed so that the loop below can demand the error prefix of all that remains before
        // the closing disconnect. For example, error, explanation, disconnect becomes error,
        // disconnect.
        entries.removeAt(explained_at);
    }
    for (const QString& entry : entries.mid(0, entries.size() - 1))
        QVERIFY2(entry.startsWith(QLatin1String("[Error] ")), qPrintable(entry));
    // With the explanation already removed, two entries mean at least one socket error plus the
    // disconnect. The TLS rows are exempt because a session closed in mid-line need not log an
    // error.
    if (!speaks_tls)
        QVERIFY2(entries.size() >= 2, "a failed handshake is reported as an error");
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Connect"));

    // The same window connects again afterwards.
    fixture.server->set_mode(TlsTestServer::Mode::Tls);
    // An empty staging replaces the faulty one; otherwise the reconnection would meet the same
    // fault again.
    fixture.server->set_on_accept({});
    QVERIFY(fixture.connect_window());
    fixture.server->send("back\n");
    QVERIFY(fixture.driver->wait_for_entry(server_entry("back")));
}

// The handshake never completes; the user can still leave.
void TestFaults::silent_server_can_be_disconnected()
{
    fixture.server->set_mode(TlsTestServer::Mode::Plain);
    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), fixture.server->serverPort()));
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Disconnect"));
    // The client's hello (a TLS handshake record) has reached the silent server.
    QVERIFY(fixture.server->wait_for_received(QByteArray("\x16\x03", 2)));
    // The click comes while the handshake is pending. The button must flip back without any wait,
    // while the log entry and the server's view of the closed connection may follow later.
    fixture.driver->click(fixture.driver->connect_button);
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Connect"));
    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry));
    QVERIFY(fixture.server->wait_for_peer_disconnected());
    QVERIFY(fixture.driver->wait_until_ended());
    QCOMPARE(fixture.driver->entries().count(disconnected_entry), 1);
    QCOMPARE(fixture.driver->entries().last(), disconnected_entry);
}

void TestFaults::old_protocol_only_peer_is_refused()
{
    quint16 port = 0;
    ExternalPeer peer;
    // The peer offers TLS 1.0 alone, and security level 0 is there because newer OpenSSL releases
    // refuse that version at higher levels. Some builds cannot serve it at all, so failing to
    // start skips the test instead of failing it.
    if (!peer.start_listening(QStringLiteral("openssl"),
                              [this](quint16 port) {
                                  return QStringList{"s_server", "-accept", QStringLiteral("127.0.0.1:%1").arg(port),
                                                     "-cert", certificate_path(), "-key", key_path(), "-tls1",
                                                     "-cipher", "DEFAULT:@SECLEVEL=0"};
                              },
                              "ACCEPT", &port))
        QSKIP(qPrintable("this OpenSSL cannot serve TLS 1.0 only: " + peer.output()));

    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), port));
    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry, 10000));
    const QStringList entries = fixture.driver->entries();
    qInfo("%s", qPrintable(entries.join(QLatin1String(" | "))));
    // Exactly four entries: connecting, connected, one error, disconnected. The wait above has
    // already seen the disconnect, so the error at index 2 is the only other addition.
    QCOMPARE(entries.size(), 4);
    QVERIFY2(entries.at(2).startsWith(QLatin1String("[Error] ")), qPrintable(entries.at(2)));
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Connect"));
}

void TestFaults::third_party_peers_exchange_lines_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("server_hangs_up");
    // Each tool appears twice because the end of a session takes a different path when the peer
    // closes than when the user clicks Disconnect. Both must log a single disconnected entry.
    QTest::newRow("openssl s_server, client disconnects") << "openssl" << false;
    QTest::newRow("openssl s_server, server hangs up") << "openssl" << true;
    QTest::newRow("ncat --ssl, client disconnects") << "ncat" << false;
    QTest::newRow("ncat --ssl, server hangs up") << "ncat" << true;
}

void TestFaults::third_party_peers_exchange_lines()
{
    QFETCH(QString, peer);
    QFETCH(bool, server_hangs_up);
    quint16 port = 0;
    ExternalPeer process;
    // The text passed after the argument builder is what the tool prints once it listens, and
    // connecting waits for it. With -naccept 1 s_server serves a single connection and then exits.
    if (peer == QLatin1String("openssl")) {
        QVERIFY2(process.start_listening(QStringLiteral("openssl"),
                                         [this](quint16 port) {
                                             return QStringList{"s_server", "-accept",
                                                                QStringLiteral("127.0.0.1:%1").arg(port), "-cert",
                                                                certificate_path(), "-key", key_path(), "-naccept", "1"};
                                         },
                                         "ACCEPT", &port),
                 process.output().constData());
    } else {
        // The -v option is required here: ncat prints its "Listening on" line only when verbose,
        // and start_listening looks for that text.
        QVERIFY2(process.start_listening(QStringLiteral("ncat"),
                                         [this](quint16 port) {
                                             return QStringList{"-v", "--ssl", "--ssl-cert", certificate_path(),
                                                                "--ssl-key", key_path(), "-l", "127.0.0.1",
                                                                QString::number(port)};
                                         },
                                         "Listening on", &port),
                 process.output().constData());
    }

    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), port));
    // The connected entry only proves that TCP is up, so encryption has to be awaited separately
    // before lines are exchanged.
    QTRY_VERIFY(fixture.window->findChild<QSslSocket*>()->isEncrypted());
    // The non-ASCII characters, one in each direction, show that text travels as UTF-8 both ways.
    // The client adds the newline itself, and the newline sent by the peer is not part of the log
    // entry.
    fixture.driver->type_message(QString::fromUtf8("hello from the client \u00e9"));
    fixture.driver->press_return();
    QVERIFY(process.wait_for_output(QString::fromUtf8("hello from the client \u00e9\n").toUtf8()));
    process.send(QString::fromUtf8("hello from the peer \u65e5\n").toUtf8());
    QVERIFY(fixture.driver->wait_for_entry(server_entry(QString::fromUtf8("hello from the peer \u65e5"))));

    if (server_hangs_up)
        process.stop();
    else
        fixture.driver->click(fixture.driver->connect_button);
    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry));
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Connect"));
    QCOMPARE(fixture.driver->entries().count(disconnected_entry), 1);
}

void TestFaults::reconnecting_fifty_times_loses_nothing()
{
    QStringList expected;
    const QString progress = connecting_entry(QStringLiteral("localhost"), fixture.server->serverPort());
    // Only the port is filled in. The expected entries name localhost, so the host field must
    // already hold it.
    fixture.driver->set_field(fixture.driver->port, QString::number(fixture.server->serverPort()));
    for (int round = 0; round < 50; ++round) {
        const int before = fixture.driver->entry_count();
        fixture.driver->click(fixture.driver->connect_button);
        // A round adds five entries: connecting and connected (+2), the server's line (+3), the
        // user's line (+4), and the disconnect (+5). Waiting at these counts fixes the order that
        // the final comparison relies on; after round 49 the log holds 250 entries.
        QVERIFY(fixture.driver->wait_for_entry_count(before + 2));
        QVERIFY(fixture.server->wait_for_encrypted());
        fixture.server->send(QStringLiteral("server round %1\n").arg(round).toUtf8());
        QVERIFY(fixture.driver->wait_for_entry_count(before + 3));
        fixture.driver->type_message(QStringLiteral("client round %1").arg(round));
        fixture.driver->press_return();
        // The line must have arrived before the click below ends the session, since the test is
        // about losing nothing, not about a race between sending and leaving.
        QVERIFY(fixture.server->wait_for_received(QStringLiteral("client round %1\n").arg(round).toUtf8()));
        fixture.driver->click(fixture.driver->connect_button);
        QVERIFY(fixture.driver->wait_for_entry_count(before + 5));
        expected << progress << connected_entry << server_entry(QStringLiteral("server round %1").arg(round))
                 << QStringLiteral("[You] client round %1").arg(round) << disconnected_entry;
    }
    QVERIFY(fixture.server->wait_for_peer_disconnected());
    QVERIFY(fixture.driver->wait_until_ended());
    QCOMPARE(fixture.driver->entries(), expected);
    QCOMPARE(fixture.server->accepted_count(), 50);
}

void TestFaults::nothing_leaves_in_clear_before_handshake_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("sends_name");
    // TLS clients announce the server's name in the clear part of their hello, but the server_name
    // extension does not carry literal IP addresses. The relay should therefore see the name in
    // the first row only.
    QTest::newRow("by name") << "localhost" << true;
    QTest::newRow("by address") << "127.0.0.1" << false;
}

void TestFaults::nothing_leaves_in_clear_before_handshake()
{
    QFETCH(QString, host);
    QFETCH(bool, sends_name);
    // The relay sits between client and server, records the client's raw bytes, and holds the
    // handshake back until release. That gives the test time to type a line while nothing is
    // encrypted yet.
    RecordingRelay relay(fixture.server->serverPort());
    QVERIFY(relay.start());

    QVERIFY(fixture.driver->connect_to(host, relay.serverPort()));
    const QString secret = QStringLiteral("secret typed before the handshake 7f3a");
    fixture.driver->type_message(secret);
    fixture.driver->press_return();
    QCOMPARE(fixture.driver->entries().last(), QStringLiteral("[You] ") + secret);
    QVERIFY2(!fixture.window->findChild<QSslSocket*>()->isEncrypted(),
             "the handshake must still be under way when the line is sent");
    relay.release();

    // Proves that the line was delivered after the handshake, so its absence from the recorded
    // bytes below means it was encrypted and not merely lost.
    QVERIFY(fixture.server->wait_for_received(secret.toUtf8() + '\n', 10000));
    QVERIFY(!relay.client_bytes().isEmpty());
    QVERIFY(!relay.client_bytes().contains(secret.toUtf8()));
    // The shorter word also catches a line that was split or only partly sent in clear.
    QVERIFY(!relay.client_bytes().contains("secret"));
    // server_name extension: host_name type 0, length 9, then the name.
    QCOMPARE(relay.client_bytes().contains(QByteArray("\x00\x00\x09localhost", 12)), sends_name);
    QVERIFY(!relay.client_bytes().contains("127.0.0.1"));
}

// More than the log keeps: it ends with the newest of them, one entry each.
void TestFaults::a_million_empty_lines_end_with_the_newest_kept()
{
    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), fixture.server->serverPort()));
    QVERIFY(fixture.server->wait_for_encrypted());
    const int lines = 1000000;
    const QByteArray block(64 * 1024, '\n');
    // Blocks hold 65536 newlines, so fifteen full ones make 983040 and the sixteenth is cut to
    // 16960, giving exactly one million empty lines before "end".
    for (int sent = 0; sent < lines; sent += block.size())
        fixture.server->send(block.left(qMin(block.size(), lines - sent)));
    fixture.server->send("end\n");
    QVERIFY(wait_until([&] { return fixture.driver->log->document()->lastBlock().text() == server_entry("end"); },
                            120000));
    // Laid out a slice per turn in the background: on Qt 6 that takes the
    // full log about 24 s here, past the usual wait.
    QVERIFY(fixture.driver->wait_until_all_shown(120000));
    const QStringList entries = fixture.driver->entries();
    QCOMPARE(entries.first(), trimmed_notice_entry);
    QCOMPARE(entries.last(), server_entry("end"));
    const int kept = entries.count(server_entry(""));
    // Two entries are not empty lines: the trimming notice at the top and "end" at the bottom.
    // Equality shows that nothing else is in the log.
    QCOMPARE(kept, entries.size() - 2);
    // One line each: as many as fit in the log.
    const qreal entry_height = fixture.driver->log->document()->documentLayout()->blockBoundingRect(
        fixture.driver->log->document()->findBlockByNumber(1)).height();
    // Block 1, the first after the notice, supplies the height. The lower bound allows three
    // entries of slack: were an entry 20 high and the trimmed height 10000, at least 497 would
    // have to be kept.
    QVERIFY2(kept * entry_height >= ChatLog::trimmed_log_height - 3 * entry_height,
             qPrintable(QString::number(kept)));
    QVERIFY(fixture.driver->log->document()->size().height() <= ChatLog::max_log_height);
}

// Lines keep arriving while the modal picker runs its own event loop, and the
// window goes away from inside that loop.
void TestFaults::window_destroyed_while_picker_open_and_lines_arrive()
{
    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), fixture.server->serverPort()));
    QVERIFY(fixture.server->wait_for_encrypted());
    // The timer sends through the server, not the window, so it can go on firing after the window
    // has been destroyed.
    QTimer flood;
    connect(&flood, &QTimer::timeout, this, [this] { fixture.server->send(QByteArray(2000, 'f') + "\n"); });

    // Checked after the picker's loop: a failed check in here would only
    // leave the lambda.
    bool lines_arrived_while_open = false;
    bool end_seen_while_open = false;
    ColorPickerAnswer answer(QColor(Qt::red), [&] {
        flood.start(1);
        // Six entries are the connecting and connected ones plus four flooded lines, which proves
        // that the log grows while the picker is open.
        lines_arrived_while_open = fixture.driver->wait_for_entry_count(6);
        // The driver works on the window's widgets, so it is released before the window that owns
        // them.
        fixture.driver.reset();
        fixture.window.reset();
        // The picker's loop runs on until the server has seen the client's
        // end, with lines still sent to it.
        end_seen_while_open = fixture.server->wait_for_peer_disconnected();
    });
    // Queued, so the click runs from the event loop inside wait_until. The call returns at once,
    // and no statement of the test is in the middle of using the driver when the callback resets
    // it.
    QMetaObject::invokeMethod(fixture.driver->bg_button, "click", Qt::QueuedConnection);
    QVERIFY(wait_until([&] { return answer.answered; }, 5000));
    QVERIFY(lines_arrived_while_open);
    QVERIFY(end_seen_while_open);
    QVERIFY(!fixture.window);
    // What was queued while the picker's loop ran is handled outside it.
    QVERIFY(wait_for_posted_events());
    flood.stop();
    QVERIFY(fixture.server->wait_for_peer_disconnected());
}

// The test class is defined in a source file, so its moc output has to be included here for the
// Q_OBJECT code to be compiled and linked.
QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
