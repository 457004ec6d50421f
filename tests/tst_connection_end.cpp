#include "served_window.h"
#include "event_wait.h"
#include "external_peer.h"
#include "full_listener.h"
#include "recording_relay.h"

#include <QElapsedTimer>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

namespace {

// Lines of 1 KiB, each numbered so a lost or cut one shows: as many as the
// message field takes in one paste.
constexpr int lines_per_paste = ChatClient::max_message_cost / 1024;

QString pasted_lines(int number)
{
    QString text;
    for (int line = 0; line < lines_per_paste; ++line) {
        const QString head = QStringLiteral("%1.%2 ").arg(number).arg(line);
        text += head + QString(1023 - head.size(), QLatin1Char('x'));
        if (line < lines_per_paste - 1)
            text += QLatin1Char('\n');
    }
    return text;
}

QByteArray wire_bytes(const QString& pasted)
{
    return pasted.toUtf8() + '\n';
}

} // namespace

// However a connection ends, the log says so once, the button offers Connect
// again, and lines that never left are not passed off as sent.
class TestConnectionEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void tls_closed_with_tcp_held_open_ends_the_connection_data();
    void tls_closed_with_tcp_held_open_ends_the_connection();
    void stuck_handshake_always_ends_data();
    void stuck_handshake_always_ends();
    void bad_certificate_reports_the_typed_line_unsent();
    void normal_session_reports_nothing_unsent();
    void disconnect_finishes_whatever_the_server_reads_data();
    void disconnect_finishes_whatever_the_server_reads();
    void connect_during_a_hanging_attempt_tries_the_new_target();
    void reconnecting_at_once_never_calls_a_read_line_unsent();
    void not_sent_count_matches_what_the_server_can_read_data();
    void not_sent_count_matches_what_the_server_can_read();

private:
    QSslSocket* client_socket() const { return fixture.driver->socket(); }
    QStringList entries_after(int count) const { return fixture.driver->entries().mid(count); }

    ServedWindow fixture;
};

void TestConnectionEnd::initTestCase()
{
    QString error;
    QVERIFY2(fixture.prepare(&error), qPrintable(error));
}

void TestConnectionEnd::init()
{
    QVERIFY(fixture.open());
}

void TestConnectionEnd::cleanup()
{
    fixture.close();
}

void TestConnectionEnd::tls_closed_with_tcp_held_open_ends_the_connection_data()
{
    QTest::addColumn<QString>("protocol");
    QTest::newRow("TLS 1.2") << "TLS1.2";
    QTest::newRow("TLS 1.3") << "TLS1.3";
}

// socat ends TLS with close_notify when the program behind it exits, then
// waits for the client to close TCP.
void TestConnectionEnd::tls_closed_with_tcp_held_open_ends_the_connection()
{
    QFETCH(QString, protocol);
    if (QStandardPaths::findExecutable(QStringLiteral("socat")).isEmpty())
        QFAIL("socat is not installed: install the Debian package socat (scripts/install-deps test installs it)");
    quint16 port = 0;
    ExternalPeer wrapper;
    const auto arguments = [&](quint16 port) {
        const QString listen = QStringLiteral(
                                   "OPENSSL-LISTEN:%1,bind=127.0.0.1,reuseaddr,verify=0,cert=%2,key=%3,"
                                   "openssl-min-proto-version=%4,openssl-max-proto-version=%4")
                                   .arg(port)
                                   .arg(fixture.certificates.server.certificate_path,
                                        fixture.certificates.server.key_path, protocol);
        return QStringList{"-d", "-d", listen, "SYSTEM:echo line from the wrapper; sleep 0.2"};
    };
    QVERIFY2(wrapper.start_listening(QStringLiteral("socat"), arguments, "listening on", &port),
             wrapper.output().constData());

    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), port));
    QVERIFY(fixture.driver->wait_for_entry(server_entry("line from the wrapper")));
    QVERIFY2(fixture.driver->wait_for_entry(disconnected_entry, 5000), qPrintable(fixture.driver->entries().join(" | ")));
    QVERIFY(fixture.driver->wait_until_ended());
    QCOMPARE(fixture.driver->entries().count(disconnected_entry), 1);
    QCOMPARE(fixture.driver->entries().last(), disconnected_entry);
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Connect"));
    QCOMPARE(client_socket()->state(), QAbstractSocket::UnconnectedState);

    fixture.driver->type_message(QStringLiteral("anyone?"));
    fixture.driver->press_return();
    QCOMPARE(fixture.driver->entries().last(), not_connected_entry);
    QCOMPARE(fixture.driver->message->text(), QStringLiteral("anyone?"));
}

void TestConnectionEnd::stuck_handshake_always_ends_data()
{
    QTest::addColumn<bool>("typed");
    QTest::addColumn<bool>("server_hangs_up");
    QTest::newRow("Disconnect, nothing typed") << false << false;
    QTest::newRow("Disconnect, a line typed") << true << false;
    QTest::newRow("server hangs up, a line typed") << true << true;
}

// The server takes TCP and never answers the handshake.
void TestConnectionEnd::stuck_handshake_always_ends()
{
    QFETCH(bool, typed);
    QFETCH(bool, server_hangs_up);
    fixture.server->set_mode(TlsTestServer::Mode::Plain);
    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), fixture.server->serverPort()));
    QVERIFY(fixture.server->wait_for_peer());
    if (typed) {
        fixture.driver->type_message(QStringLiteral("typed too early"));
        fixture.driver->press_return();
        QCOMPARE(fixture.driver->entries().last(), QStringLiteral("[You] typed too early"));
    }
    // The client's hello (a TLS handshake record) has reached the silent
    // server: the handshake has gone as far as it can.
    QVERIFY(fixture.server->wait_for_received(QByteArray("\x16\x03", 2)));
    QVERIFY(!client_socket()->isEncrypted());

    if (server_hangs_up)
        fixture.server->close_peer();
    else
        fixture.driver->click(fixture.driver->connect_button);
    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry));
    QVERIFY(fixture.driver->wait_until_ended());
    // The server has all the client sent before its end.
    QVERIFY(fixture.server->wait_for_peer_disconnected());
    const QStringList entries = fixture.driver->entries();
    QCOMPARE(entries.count(disconnected_entry), 1);
    QCOMPARE(entries.last(), disconnected_entry);
    QCOMPARE(count_not_sent_entries(entries), typed ? 1 : 0);
    if (typed)
        QCOMPARE(entries.at(entries.size() - 2), not_sent_entry(1));
    QCOMPARE(client_socket()->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Connect"));
    QVERIFY(!fixture.server->received().contains("typed too early"));

    // The next attempt, to a server that answers, connects cleanly.
    TlsTestServer good(fixture.certificates.server);
    QVERIFY(good.start());
    const int before = fixture.driver->entry_count();
    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), good.serverPort()));
    QVERIFY(good.wait_for_encrypted());
    good.send("welcome\n");
    QVERIFY(fixture.driver->wait_for_entry(server_entry("welcome")));
    for (const QString& entry : entries_after(before))
        QVERIFY2(!entry.startsWith(QLatin1String("[Error] ")), qPrintable(entry));
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Disconnect"));
}

// The server's answer is held back, so the line is typed while the handshake
// is under way; then the certificate fails.
void TestConnectionEnd::bad_certificate_reports_the_typed_line_unsent()
{
    TlsTestServer impostor(fixture.certificates.self_signed);
    QVERIFY(impostor.start());
    RecordingRelay relay(impostor.serverPort());
    QVERIFY(relay.start());

    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), relay.serverPort()));
    const QByteArray secret = "password for the impostor 51c9";
    fixture.driver->type_message(QString::fromLatin1(secret));
    fixture.driver->press_return();
    QVERIFY(!client_socket()->isEncrypted());
    relay.release();
    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry, 10000));
    QVERIFY(fixture.driver->wait_until_ended());
    // Both sides of the relay have closed: all the client sent is recorded,
    // and what the relay passed on has reached the impostor.
    QVERIFY(relay.wait_for_client_disconnected());
    QVERIFY(impostor.wait_for_peer_disconnected());

    const QStringList entries = fixture.driver->entries();
    QCOMPARE(count_not_sent_entries(entries), 1);
    QCOMPARE(entries.at(entries.size() - 2), not_sent_entry(1));
    QCOMPARE(entries.last(), disconnected_entry);
    QVERIFY(!relay.client_bytes().isEmpty());
    QVERIFY(!relay.client_bytes().contains(secret));
    QVERIFY(!impostor.received().contains(secret));
}

void TestConnectionEnd::normal_session_reports_nothing_unsent()
{
    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), fixture.server->serverPort()));
    fixture.driver->type_message(QStringLiteral("first"));
    fixture.driver->press_return();
    QVERIFY(fixture.server->wait_for_encrypted());
    fixture.driver->type_message(QStringLiteral("second"));
    fixture.driver->press_return();
    QVERIFY(fixture.server->wait_for_received("first\nsecond\n"));
    fixture.driver->click(fixture.driver->connect_button);
    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry));
    QVERIFY(fixture.server->wait_for_peer_disconnected());
    QVERIFY(fixture.driver->wait_until_ended());
    const QStringList entries = fixture.driver->entries();
    QCOMPARE(count_not_sent_entries(entries), 0);
    QCOMPARE(entries.mid(2), (QStringList{QStringLiteral("[You] first"), QStringLiteral("[You] second"),
                                          disconnected_entry}));
}

void TestConnectionEnd::disconnect_finishes_whatever_the_server_reads_data()
{
    QTest::addColumn<int>("mebibytes");
    QTest::addColumn<bool>("connect_at_once");
    // When the server reads again after Disconnect, if ever, at full speed.
    QTest::addColumn<int>("resume_after_ms");
    // The kernel's buffers on loopback hold several megabytes; 16 MiB fills them.
    QTest::newRow("stops reading, the close is bounded") << 16 << false << -1;
    QTest::newRow("stops reading, Connect while closing") << 16 << true << -1;
    // The close waits a second for the server, and stays orderly.
    QTest::newRow("pauses, then reads") << 4 << false << 1000;
}

// The server completes the handshake, greets, then stops reading, for a
// while or for good, while the user pastes megabytes and clicks Disconnect.
void TestConnectionEnd::disconnect_finishes_whatever_the_server_reads()
{
    QFETCH(int, mebibytes);
    QFETCH(bool, connect_at_once);
    QFETCH(int, resume_after_ms);
    fixture.server->pace_reading(0, 0);
    QVERIFY(fixture.connect_window());
    fixture.server->send("welcome\n");
    QVERIFY(fixture.driver->wait_for_entry(server_entry("welcome")));

    QByteArray typed;
    for (int number = 0; number * lines_per_paste < mebibytes * 1024; ++number) {
        const QString pasted = pasted_lines(number);
        fixture.driver->paste_message(pasted);
        fixture.driver->press_return();
        QVERIFY(fixture.driver->message->text().isEmpty());
        typed += wire_bytes(pasted);
    }
    QCOMPARE(client_socket()->state(), QAbstractSocket::ConnectedState);

    TlsTestServer good(fixture.certificates.server);
    QVERIFY(good.start());
    QElapsedTimer clock;
    clock.start();
    fixture.driver->click(fixture.driver->connect_button);
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Connect"));
    if (resume_after_ms >= 0)
        QTimer::singleShot(resume_after_ms, fixture.server.get(), [this] { fixture.server->resume_reading(); });
    const int before_next = fixture.driver->entry_count();
    if (connect_at_once) {
        QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), good.serverPort()));
    } else {
        QVERIFY2(fixture.driver->wait_for_entry(disconnected_entry, Connection::close_bound_ms + 5000),
                 qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(client_socket()->state(), QAbstractSocket::UnconnectedState);
        QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), good.serverPort()));
    }

    const QStringList entries = fixture.driver->entries();
    QCOMPARE(entries.count(disconnected_entry), 1);
    const int disconnected_at = entries.indexOf(disconnected_entry);
    if (resume_after_ms < 0) {
        QCOMPARE(count_not_sent_entries(entries), 1);
        const qint64 unsent = lines_not_sent(entries.at(disconnected_at - 1));
        QVERIFY2(unsent > 0 && unsent <= typed.count('\n'), qPrintable(entries.at(disconnected_at - 1)));
        QVERIFY(fixture.server->received().size() < typed.size());
        QVERIFY(typed.startsWith(fixture.server->received()));
    } else {
        QCOMPARE(count_not_sent_entries(entries), 0);
        QVERIFY(fixture.server->wait_for_peer_disconnected());
        QCOMPARE(fixture.server->received(), typed);
    }
    QCOMPARE(entries.at(disconnected_at + 1),
             connecting_entry(QStringLiteral("localhost"), good.serverPort()));
    QCOMPARE(client_socket()->peerPort(), good.serverPort());
    QVERIFY(good.wait_for_encrypted());
    good.send("fresh start\n");
    QVERIFY(fixture.driver->wait_for_entry(server_entry("fresh start")));
    for (const QString& entry : entries.mid(before_next))
        QVERIFY2(!entry.startsWith(QLatin1String("[Error] ")), qPrintable(entry));
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Disconnect"));
}

// An attempt whose TCP connection never completes gives way to the next one,
// which goes where the log says.
void TestConnectionEnd::connect_during_a_hanging_attempt_tries_the_new_target()
{
    FullListener hanging;
    QVERIFY(hanging.start());
    fixture.driver->set_field(fixture.driver->port, QString::number(hanging.port));
    // localhost may be tried on ::1 first, which refuses at once: the
    // attempt hangs once the kernel holds its SYN to the listener unanswered.
    const int unanswered = hanging.unanswered_connections();
    QVERIFY2(unanswered >= 0, "/proc/net/tcp, the kernel's list of connections, cannot be read");
    fixture.driver->click(fixture.driver->connect_button);
    Connection* connection = fixture.driver->connection();
    QVERIFY(wait_until([&] {
        return connection->state() == Connection::State::Connecting && hanging.unanswered_connections() > unanswered;
    }));
    QCOMPARE(connection->state(), Connection::State::Connecting);
    QCOMPARE(fixture.driver->entries(), QStringList{connecting_entry(QStringLiteral("localhost"), hanging.port)});

    const int before = fixture.driver->entry_count();
    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), fixture.server->serverPort()));
    QCOMPARE(client_socket()->peerPort(), fixture.server->serverPort());
    QVERIFY(fixture.server->wait_for_encrypted());
    fixture.server->send("you made it\n");
    QVERIFY(fixture.driver->wait_for_entry(server_entry("you made it")));
    QCOMPARE(fixture.driver->entries().mid(before),
             (QStringList{connecting_entry(QStringLiteral("localhost"), fixture.server->serverPort()),
                          connected_entry, server_entry("you made it")}));
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Disconnect"));
}

// Disconnect, then Connect at once (a double click): the server had read
// the typed line, though its machine's acknowledgement may not have come
// back yet. Whatever the log says of the line, it never says it was not sent.
void TestConnectionEnd::reconnecting_at_once_never_calls_a_read_line_unsent()
{
    QVERIFY(fixture.connect_window());
    for (int round = 0; round < 5; ++round) {
        const QByteArray line = "read by the server " + QByteArray::number(round);
        fixture.driver->type_message(QString::fromLatin1(line));
        fixture.driver->press_return();
        QVERIFY(fixture.server->wait_for_received(line + '\n'));
        const int before = fixture.driver->entry_count();
        fixture.driver->click(fixture.driver->connect_button);
        fixture.driver->click(fixture.driver->connect_button);
        QVERIFY(fixture.driver->wait_for_entry_count(before + 3));
        QVERIFY(wait_until([this, before] { return entries_after(before).contains(connected_entry); }));
        QVERIFY(fixture.server->wait_for_encrypted());
        for (const QString& entry : entries_after(before))
            QVERIFY2(undelivered_count(entry).never_sent <= 0, qPrintable(entry));
    }
}

void TestConnectionEnd::not_sent_count_matches_what_the_server_can_read_data()
{
    QTest::addColumn<int>("read_bytes");
    QTest::addColumn<int>("mebibytes");
    QTest::newRow("stops reading") << 0 << 16;
    // About 640 KB a second: Disconnect runs out of time while it reads.
    QTest::newRow("reads slowly") << 16 * 1024 << 6;
}

// Disconnect runs out of time with lines in the client's kernel; once the
// server has read all it can, it has every line counted as sent, and none
// of those counted as never sent, whole.
void TestConnectionEnd::not_sent_count_matches_what_the_server_can_read()
{
    QFETCH(int, read_bytes);
    QFETCH(int, mebibytes);
    fixture.server->pace_reading(read_bytes, 25);
    QVERIFY(fixture.connect_window());
    QString pasted;
    for (int number = 0; number * lines_per_paste < mebibytes * 1024; ++number) {
        const QString lines = pasted_lines(number);
        fixture.driver->paste_message(lines);
        fixture.driver->press_return();
        pasted += (pasted.isEmpty() ? QString() : QStringLiteral("\n")) + lines;
    }
    const qint64 typed_lines = pasted.count(QLatin1Char('\n')) + 1;
    fixture.driver->click(fixture.driver->connect_button);
    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry, Connection::close_bound_ms + 5000));
    const QStringList entries = fixture.driver->entries();
    const UndeliveredCount count = undelivered_count(entries.at(entries.size() - 2));
    QVERIFY2(count.never_sent >= 0 && count.never_sent + count.unconfirmed > 0,
             qPrintable(entries.at(entries.size() - 2)));

    if (read_bytes == 0)
        fixture.server->resume_reading();
    // Once the server's side has ended too, all that will ever arrive has.
    QVERIFY(fixture.server->wait_for_peer_disconnected(20000));
    const qint64 arrived = fixture.server->received().count('\n');
    qInfo("typed %lld, counted never sent %lld and unconfirmed %lld, arrived %lld", typed_lines, count.never_sent,
          count.unconfirmed, arrived);
    QCOMPARE(fixture.server->accepted_count(), 1);
    // What the client's kernel still held unsent counts as not sent; only
    // what was on its way may not have reached the server (here, on
    // loopback, lines of the last records, whose ends are known to within a
    // record).
    QVERIFY2(count.unconfirmed <= 256, qPrintable(QString::number(count.unconfirmed)));
    QVERIFY(wire_bytes(pasted).startsWith(fixture.server->received()));
    QVERIFY(arrived >= typed_lines - count.never_sent - count.unconfirmed);
    // Lines counted as not sent were dropped with the connection: none
    // arrives after the entry, so typing them again sends them once.
    QVERIFY(arrived <= typed_lines - count.never_sent);
}

QTEST_MAIN(TestConnectionEnd)
#include "tst_connection_end.moc"
