#include "served_window.h"
#include "external_peer.h"
#include "recording_relay.h"

#include <QSslSocket>
#include <QStandardPaths>
#include <QTest>

#include <memory>

namespace {

const QString not_sent_entry = QStringLiteral("[System] Lines you typed were not sent: the connection ended first");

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

private:
    QSslSocket* client_socket() const { return fixture.window->findChild<QSslSocket*>(); }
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
        QSKIP("socat is not installed (scripts/install-deps test installs it)");
    const quint16 port = free_loopback_port();
    ExternalPeer wrapper;
    const QString listen = QStringLiteral(
                               "OPENSSL-LISTEN:%1,bind=127.0.0.1,reuseaddr,verify=0,cert=%2,key=%3,"
                               "openssl-min-proto-version=%4,openssl-max-proto-version=%4")
                               .arg(port)
                               .arg(fixture.certificates.server.certificate_path, fixture.certificates.server.key_path, protocol);
    QVERIFY2(wrapper.start(QStringLiteral("socat"),
                           {"-d", "-d", listen, "SYSTEM:echo line from the wrapper; sleep 0.2"},
                           "listening on"),
             wrapper.output().constData());

    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), port));
    QVERIFY(fixture.driver->wait_for_entry(server_entry("line from the wrapper")));
    QVERIFY2(fixture.driver->wait_for_entry(disconnected_entry, 5000), qPrintable(fixture.driver->entries().join(" | ")));
    QTest::qWait(100);
    QCOMPARE(fixture.driver->entries().count(disconnected_entry), 1);
    QCOMPARE(fixture.driver->entries().last(), disconnected_entry);
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Connect"));
    QCOMPARE(client_socket()->state(), QAbstractSocket::UnconnectedState);

    fixture.driver->type_message(QStringLiteral("anyone?"));
    fixture.driver->press_return();
    QCOMPARE(fixture.driver->entries().last(), QStringLiteral("[System] Not connected!"));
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
    QTest::qWait(200);
    QVERIFY(!client_socket()->isEncrypted());

    if (server_hangs_up)
        fixture.server->close_peer();
    else
        fixture.driver->click(fixture.driver->connect_button);
    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry));
    QTest::qWait(200);
    const QStringList entries = fixture.driver->entries();
    QCOMPARE(entries.count(disconnected_entry), 1);
    QCOMPARE(entries.last(), disconnected_entry);
    QCOMPARE(entries.count(not_sent_entry), typed ? 1 : 0);
    if (typed)
        QCOMPARE(entries.at(entries.size() - 2), not_sent_entry);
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
    RecordingRelay relay(impostor.serverPort(), 1000);
    QVERIFY(relay.start());

    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), relay.serverPort()));
    const QByteArray secret = "password for the impostor 51c9";
    fixture.driver->type_message(QString::fromLatin1(secret));
    fixture.driver->press_return();
    QVERIFY(!client_socket()->isEncrypted());
    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry, 10000));
    QTest::qWait(100);

    const QStringList entries = fixture.driver->entries();
    QCOMPARE(entries.count(not_sent_entry), 1);
    QCOMPARE(entries.at(entries.size() - 2), not_sent_entry);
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
    QTest::qWait(100);
    const QStringList entries = fixture.driver->entries();
    QCOMPARE(entries.count(not_sent_entry), 0);
    QCOMPARE(entries.mid(2), (QStringList{QStringLiteral("[You] first"), QStringLiteral("[You] second"),
                                          disconnected_entry}));
}

QTEST_MAIN(TestConnectionEnd)
#include "tst_connection_end.moc"
