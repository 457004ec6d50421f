/*
 * Connects the chat window to servers that refuse, garble or ignore the TLS handshake, with one
 * good server for contrast, and checks which log entries follow. One peer is the fixture's
 * in-process server; the others are openssl and ncat processes, launched by start_peer with
 * arguments built from the fixture's certificates and a port. A test starts its peer, lets the
 * fixture's driver connect to localhost, waits for the entry or state it expects and then compares
 * the log. The fixture is prepared once, then opened and closed around every test row.
 */
#include "delaying_relay.h"
#include "event_wait.h"
#include "external_peer.h"
#include "served_window.h"

#include <QElapsedTimer>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>
#include <functional>

using PeerArguments = std::function<QStringList(const TestCertificates&, quint16)>;
// Qt Test keeps the cells of a data row as QVariant values, so the function type must be a
// metatype before it can be a column.
Q_DECLARE_METATYPE(PeerArguments)

// Secure connections that fail, or never complete, as users meet them: the
// log ends each one, and says in plain words what the socket's words mean.
class TestHandshakeFailures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void silent_server_ends_the_attempt_data();
    void silent_server_ends_the_attempt();
    void socket_words_are_explained_data();
    void socket_words_are_explained();
    void complete_chain_is_accepted();
    void lines_typed_into_a_refused_session_count_as_not_sent();

private:
    bool start_peer(ExternalPeer& peer, const QString& program, const PeerArguments& arguments,
                    const QByteArray& ready_marker, quint16* port);

    ServedWindow fixture;
};

namespace {

QStringList s_server(const TestCertificates::Identity& identity, quint16 port, const QStringList& more)
{
    return QStringList{"s_server", "-accept", QStringLiteral("127.0.0.1:%1").arg(port), "-cert",
                       identity.certificate_path, "-key", identity.key_path}
        + more;
}

// The -v matters: with it ncat prints the "Listening on" line that callers give start_peer as the
// ready marker.
QStringList ncat_listening(quint16 port, const QStringList& more)
{
    return QStringList{"-v", "-l", "127.0.0.1", QString::number(port)} + more;
}

} // namespace

void TestHandshakeFailures::initTestCase()
{
    // A missing tool fails the run here, with the package to install. Qt Test then runs none of
    // the tests, which would otherwise fail one by one while starting a peer.
    for (const char* tool : {"openssl", "ncat"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QFAIL(qPrintable(QStringLiteral("%1 is not installed: install the Debian package %1 "
                                            "(scripts/install-deps test installs it)").arg(QLatin1String(tool))));
    }
    QString error;
    QVERIFY2(fixture.prepare(&error), qPrintable(error));
}

void TestHandshakeFailures::init()
{
    QVERIFY(fixture.open());
}

void TestHandshakeFailures::cleanup()
{
    fixture.close();
}

// Adds the fixture's certificates to the call, so that a test or data row has to supply just a
// function from certificates and port to arguments. Inside the lambda, port is the number handed
// in by the peer and hides the outer pointer, which is passed on as the last argument. When the
// start fails, the peer's output goes to the test log, as the caller's QVERIFY shows no more than
// a false.
bool TestHandshakeFailures::start_peer(ExternalPeer& peer, const QString& program, const PeerArguments& arguments,
                                       const QByteArray& ready_marker, quint16* port)
{
    const bool started = peer.start_listening(
        program, [&](quint16 port) { return arguments(fixture.certificates, port); }, ready_marker, port);
    if (!started)
        qWarning("%s", peer.output().constData());
    return started;
}

void TestHandshakeFailures::silent_server_ends_the_attempt_data()
{
    QTest::addColumn<bool>("external");
    QTest::addColumn<QStringList>("typed");
    QTest::newRow("in-process server, two lines typed")
        << false << QStringList{QStringLiteral("typed while waiting"), QStringLiteral("and again")};
    QTest::newRow("ncat, nothing typed") << true << QStringList();
}

// TCP is accepted and the handshake never answered: "Connected" comes at
// TCP connect, and the attempt ends within the handshake's bound.
void TestHandshakeFailures::silent_server_ends_the_attempt()
{
    QFETCH(bool, external);
    QFETCH(QStringList, typed);
    ExternalPeer ncat;
    // The in-process server's port, unless start_peer below overwrites it with the one ncat
    // listens on.
    quint16 port = fixture.server->serverPort();
    if (external) {
        QVERIFY(start_peer(ncat, QStringLiteral("ncat"),
                           [](const TestCertificates&, quint16 port) { return ncat_listening(port, {}); },
                           "Listening on", &port));
    } else {
        // Set before the window connects, so that the mode is in force when the connection
        // arrives.
        fixture.server->set_mode(TlsTestServer::Mode::Plain);
    }
    // Started before the click: the client's bound starts later, once TCP is
    // up, so the entry comes no earlier than the bound after this.
    QElapsedTimer since_click;
    since_click.start();
    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), port));
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Disconnect"));
    for (const QString& line : typed) {
        fixture.driver->type_message(line);
        fixture.driver->press_return();
    }
    // Typed lines are in the log at once, one entry for each, so stepping back by their number
    // gives the index of the first. With the connecting and connected entries and two typed lines
    // the count is 4 and before is 2.
    const int before = fixture.driver->entry_count() - typed.size();

    QVERIFY(fixture.driver->wait_for_entry(handshake_timeout_entry(), Connection::handshake_bound_ms + 5000));
    // The entry says the server had the whole bound.
    qInfo("given up %lld ms after the click", since_click.elapsed());
    // The lower limit catches a client that gives up early; the wait above has the upper one, the
    // bound plus five seconds for a slow machine.
    QVERIFY2(since_click.elapsed() >= Connection::handshake_bound_ms, qPrintable(QString::number(since_click.elapsed())));
    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry));
    QStringList expected;
    for (const QString& line : typed)
        expected << QStringLiteral("[You] ") + line;
    // The order is part of the check: the reason for the failure, then the count of unsent lines
    // if there were some, then the end of the connection.
    expected << handshake_timeout_entry();
    if (!typed.isEmpty())
        expected << not_sent_entry(typed.size());
    expected << disconnected_entry;
    QCOMPARE(fixture.driver->entries().mid(before), expected);
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Connect"));
    // With ncat as the peer the in-process server took no part, so its received bytes would prove
    // nothing.
    if (!external)
        QVERIFY(!fixture.server->received().contains("typed while waiting"));
}

void TestHandshakeFailures::socket_words_are_explained_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<PeerArguments>("arguments");
    QTest::addColumn<QByteArray>("ready_marker");
    QTest::addColumn<QString>("explanation");

    // TLS 1.2 answers a missing client certificate with a bare handshake
    // failure alert; TLS 1.3 has an alert of its own for it.
    QTest::newRow("client certificate asked for, TLS 1.2")
        << "openssl"
        << PeerArguments([](const TestCertificates& c, quint16 port) {
               // The capital -Verify makes s_server insist on a client certificate, where -verify
               // would let a client without one pass. The version is pinned because the two
               // versions refuse with different alerts.
               return s_server(c.server, port, {"-Verify", "1", "-tls1_2"});
           })
        << QByteArray("ACCEPT") << refused_handshake_entry;
    QTest::newRow("client certificate asked for, TLS 1.3")
        << "openssl"
        << PeerArguments([](const TestCertificates& c, quint16 port) {
               return s_server(c.server, port, {"-Verify", "1", "-tls1_3"});
           })
        << QByteArray("ACCEPT") << client_certificate_entry;
    QTest::newRow("plain TCP banner")
        << "ncat"
        << PeerArguments([](const TestCertificates&, quint16 port) {
               // The sleep holds the connection open after the banner. Without it the shell would
               // end at once, and the close could reach the client together with the text that is
               // under test.
               return ncat_listening(port, {"--sh-exec", "echo SSH-2.0-OpenSSH_9.2p1; sleep 5"});
           })
        << QByteArray("Listening on") << not_tls_entry;
    QTest::newRow("chain without its intermediate")
        << "openssl"
        << PeerArguments([](const TestCertificates& c, quint16 port) { return s_server(c.chained, port, {}); })
        << QByteArray("ACCEPT") << incomplete_chain_entry;
}

// The socket's own [Error] text stays, and the plain words follow it once:
// one refusal is one [Error], however the server ends the connection after it.
void TestHandshakeFailures::socket_words_are_explained()
{
    QFETCH(QString, program);
    QFETCH(PeerArguments, arguments);
    QFETCH(QByteArray, ready_marker);
    QFETCH(QString, explanation);
    ExternalPeer peer;
    quint16 port = 0;
    QVERIFY(start_peer(peer, program, arguments, ready_marker, &port));

    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), port));
    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry, 10000));
    const QStringList entries = fixture.driver->entries();
    qInfo("%s", qPrintable(entries.join(QLatin1String(" | "))));
    QCOMPARE(entries.count(explanation), 1);
    QCOMPARE(int(std::count_if(entries.begin(), entries.end(),
                               [](const QString& entry) { return entry.startsWith(QLatin1String("[Error] ")); })),
             1);
    // The explanation was counted once above, so indexOf finds it. The entry before it is the
    // single [Error] one, which also means that the explanation itself does not begin with
    // [Error].
    const int explained_at = entries.indexOf(explanation);
    QVERIFY2(entries.at(explained_at - 1).startsWith(QLatin1String("[Error] ")),
             qPrintable(entries.at(explained_at - 1)));
    // Leaves out the connecting and connected entries in front and the disconnected one at the
    // end. Of five entries, mid(2, 2) keeps the error and its explanation, and a stray entry
    // between them and the ends fails here.
    for (const QString& entry : entries.mid(2, entries.size() - 3)) {
        QVERIFY2(entry == explanation || entry.startsWith(QLatin1String("[Error] ")), qPrintable(entry));
    }
    QCOMPARE(entries.last(), disconnected_entry);
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Connect"));
}

// The same certificate with its intermediate sent along: the chain was all
// that the failure above lacked.
void TestHandshakeFailures::complete_chain_is_accepted()
{
    ExternalPeer peer;
    quint16 port = 0;
    QVERIFY(start_peer(peer, QStringLiteral("openssl"),
                       [](const TestCertificates& c, quint16 port) {
                           return s_server(c.chained, port, {"-cert_chain", c.intermediate.certificate_path});
                       },
                       "ACCEPT", &port));
    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), port));
    // The line is sent after encryption is up, so its arrival in the log shows a session that
    // works and not just a handshake that ended.
    QTRY_VERIFY(fixture.window->findChild<QSslSocket*>()->isEncrypted());
    peer.send("chained hello\n");
    QVERIFY(fixture.driver->wait_for_entry(server_entry("chained hello")));
    QCOMPARE(fixture.driver->entries(),
             (QStringList{connecting_entry(QStringLiteral("localhost"), port), connected_entry,
                          server_entry("chained hello")}));
}

// TLS 1.3 lets the client finish its handshake before the server has checked
// it: a server that demands a client certificate refuses the session a round
// trip later, after its machine has acknowledged what was typed meanwhile.
// The server took none of it.
void TestHandshakeFailures::lines_typed_into_a_refused_session_count_as_not_sent()
{
    ExternalPeer peer;
    quint16 port = 0;
    QVERIFY(start_peer(peer, QStringLiteral("openssl"),
                       [](const TestCertificates& c, quint16 port) {
                           return s_server(c.server, port, {"-Verify", "1", "-tls1_3"});
                       },
                       "ACCEPT", &port));
    // The window connects to the relay's port and not to the server's. The longer way round leaves
    // time to paste and press Return between the client's end of the handshake and the refusal.
    DelayingRelay link(port, 1000);
    QVERIFY(link.start());
    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), link.serverPort()));
    QVERIFY(wait_until([this] { return fixture.driver->socket()->isEncrypted(); }, 10000));
    fixture.driver->paste_message(QStringLiteral("typed into a refused session\nand another"));
    fixture.driver->press_return();

    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry, 10000));
    const QStringList entries = fixture.driver->entries();
    QCOMPARE(entries.count(client_certificate_entry), 1);
    // Counts not-sent entries whatever their number, so two entries for one line each would fail,
    // as would a second report of the same lines.
    QCOMPARE(count_not_sent_entries(entries), 1);
    QCOMPARE(entries.at(entries.size() - 2), not_sent_entry(2));
    QCOMPARE(entries.last(), disconnected_entry);
}

QTEST_MAIN(TestHandshakeFailures)
#include "tst_handshake_failures.moc"
