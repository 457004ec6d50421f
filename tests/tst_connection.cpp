/*
 * Drives a chat window through clicks and typed fields against a TLS server on the loopback
 * interface, then checks the log entries, the button caption and the socket's options. Qt Test
 * pairs a slot with its _data twin and runs it once per row, fetching values by column name. The
 * tests share one fixture holding window, driver and server; it is prepared once, then opened
 * before a row and closed after it. What a click must do at once is compared straight after it;
 * the rest is waited for, since the socket reports through the event loop.
 */
#include "served_window.h"
#include "stderr_capture.h"

#include <QApplication>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <cmath>
#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Opening and closing the TLS connection through the window, as a user does.
class TestConnection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void connect_shows_progress_and_moves_focus_data();
    void connect_shows_progress_and_moves_focus();
    void disconnect_click_restores_caption_at_once();
    void server_close_is_reported_then_disconnected();
    void unusable_targets_are_tried_and_reported_data();
    void unusable_targets_are_tried_and_reported();
    void port_above_range_uses_low_sixteen_bits();
    void host_text_is_used_as_typed();
    void second_click_during_attempt_starts_it_again();
    void bad_certificate_is_listed_and_refused_data();
    void bad_certificate_is_listed_and_refused();
    void close_ends_event_loop_with_zero_data();
    void close_ends_event_loop_with_zero();
    void destroying_window_is_safe_in_every_state_data();
    void destroying_window_is_safe_in_every_state();
    void dead_network_watch_spares_a_lossy_link();

private:
    // A member and not a local, because a data function reads its number and the rows built from
    // it are used later, in another function.
    ClosedLoopbackPort refused_port;
    ServedWindow fixture;
};

// Runs once, before the first test. A failure here makes Qt Test give up on the remaining tests,
// so the message from prepare() is passed on as the reason.
void TestConnection::initTestCase()
{
    QString error;
    QVERIFY2(fixture.prepare(&error), qPrintable(error));
}

// Runs before each data row, not just each test function, so a row may destroy the window and the
// next one still finds an open one.
void TestConnection::init()
{
    QVERIFY(fixture.open());
}

// Qt Test calls this even when a QVERIFY has returned early from the test, so tests need no
// closing code of their own for the fixture.
void TestConnection::cleanup()
{
    fixture.close();
}

void TestConnection::connect_shows_progress_and_moves_focus_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("listen_on");
    QTest::newRow("localhost") << QStringLiteral("localhost") << QStringLiteral("127.0.0.1");
    QTest::newRow("IPv4") << QStringLiteral("127.0.0.1") << QStringLiteral("127.0.0.1");
    QTest::newRow("IPv6") << QStringLiteral("::1") << QStringLiteral("::1");
}

void TestConnection::connect_shows_progress_and_moves_focus()
{
    QFETCH(QString, host);
    QFETCH(QString, listen_on);
    // A server of its own, since the address to listen on differs by row. It presents the
    // fixture's regular server certificate, so the connection is expected to succeed by name and
    // by either address.
    TlsTestServer local_server(fixture.certificates.server);
    if (!local_server.start(QHostAddress(listen_on)))
        QSKIP("this machine cannot listen on that loopback address");
    ChatWindowDriver& driver = *fixture.driver;

    QVERIFY(driver.connect_to(host, local_server.serverPort()));
    QCOMPARE(driver.entries(),
             (QStringList{connecting_entry(host, local_server.serverPort()), connected_entry}));
    QCOMPARE(driver.connect_button->text(), QStringLiteral("Disconnect"));
    QCOMPARE(fixture.window->focusWidget(), driver.message);
    // Waited for only after the entries, caption and focus are checked: those belong to the
    // connected entry and must not depend on the server having finished the handshake.
    QVERIFY(local_server.wait_for_encrypted());
    // Nothing more of the connection shows before the server's line.
    QVERIFY(fixture.receive_end_mark(local_server));
    QCOMPARE(driver.entries(), (QStringList{connecting_entry(host, local_server.serverPort()), connected_entry,
                                            end_mark_entry}));
}

void TestConnection::disconnect_click_restores_caption_at_once()
{
    ChatWindowDriver& driver = *fixture.driver;
    QVERIFY(driver.connect_to(QStringLiteral("localhost"), fixture.server->serverPort()));
    QVERIFY(fixture.server->wait_for_encrypted());

    driver.click(driver.connect_button);
    // No event loop runs between the click and this line, so the caption must change in the click
    // itself and not when the socket later reports the end.
    QCOMPARE(driver.connect_button->text(), QStringLiteral("Connect"));
    QVERIFY(driver.wait_for_entry(disconnected_entry));
    QVERIFY(fixture.server->wait_for_peer_disconnected());
    QVERIFY(driver.wait_until_ended());
    // Counted only once the connection has ended, so a second report of the same end would be
    // seen. The caption is compared again below for the same reason: late signals must not turn it
    // back.
    QCOMPARE(driver.entries().count(disconnected_entry), 1);
    QCOMPARE(driver.entries().last(), disconnected_entry);
    QCOMPARE(driver.connect_button->text(), QStringLiteral("Connect"));
}

void TestConnection::server_close_is_reported_then_disconnected()
{
    ChatWindowDriver& driver = *fixture.driver;
    QVERIFY(driver.connect_to(QStringLiteral("localhost"), fixture.server->serverPort()));
    QVERIFY(fixture.server->wait_for_encrypted());

    // The caption at the moment each later entry appears.
    QStringList captions;
    connect(driver.log->document(), &QTextDocument::contentsChanged, this,
            [&] { captions << driver.connect_button->text(); });
    fixture.server->close_peer();
    QVERIFY(driver.wait_for_entry(disconnected_entry));

    // Skips the connecting and connected entries at 0 and 1. What remains must be at least one
    // error followed by the disconnected entry, which comes last.
    const QStringList after = driver.entries().mid(2);
    QVERIFY2(after.size() >= 2, qPrintable(after.join('|')));
    QCOMPARE(after.last(), disconnected_entry);
    for (const QString& entry : after.mid(0, after.size() - 1))
        QVERIFY2(entry.startsWith(QLatin1String("[Error] ")), qPrintable(entry));
    QVERIFY(!captions.isEmpty());
    // Every caption recorded must still be "Disconnect", the one taken at the last entry included:
    // the button changes back only after the disconnected entry is in the log. The check before
    // this one keeps an empty list from passing.
    QVERIFY(captions.count(QStringLiteral("Disconnect")) == captions.size());
    QCOMPARE(driver.connect_button->text(), QStringLiteral("Connect"));
}

void TestConnection::unusable_targets_are_tried_and_reported_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    // The exact entry expected at the click. Port text that is no number, or is missing, reads as
    // 0 there, while the host is shown as it stands, even when empty.
    QTest::addColumn<QString>("progress");
    const QString refused = refused_port.text();
    QTest::newRow("refused port") << QStringLiteral("localhost") << refused
                                  << connecting_entry(QStringLiteral("localhost"), refused.toInt());
    QTest::newRow("port text abc") << QStringLiteral("localhost") << QStringLiteral("abc")
                                   << QStringLiteral("[System] Connecting to localhost:0...");
    QTest::newRow("empty port") << QStringLiteral("127.0.0.1") << QString()
                                << QStringLiteral("[System] Connecting to 127.0.0.1:0...");
    QTest::newRow("empty host") << QString() << refused
                                << QStringLiteral("[System] Connecting to :%1...").arg(refused);
}

// Nothing is rejected before the attempt; the socket's own failure is shown.
void TestConnection::unusable_targets_are_tried_and_reported()
{
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, progress);
    ChatWindowDriver& driver = *fixture.driver;
    driver.set_field(driver.host, host);
    driver.set_field(driver.port, port);
    driver.click(driver.connect_button);
    // Compared before any waiting: the click adds the progress entry alone, and the failure must
    // arrive later through the event loop.
    QCOMPARE(driver.entries(), QStringList{progress});
    QVERIFY(driver.wait_for_entry_count(2));
    QVERIFY(driver.wait_until_ended());
    const QStringList entries = driver.entries();
    // Checked again after the attempt has ended, since waiting for two entries would not notice a
    // third. An attempt that never connected must therefore leave no disconnected entry.
    QCOMPARE(entries.size(), 2);
    QVERIFY2(entries.at(1).startsWith(QLatin1String("[Error] ")), qPrintable(entries.at(1)));
    // The prefix "[Error] " is 8 characters long, so a longer entry has some text after it.
    QVERIFY(entries.at(1).size() > 8);
    QCOMPARE(driver.connect_button->text(), QStringLiteral("Connect"));
}

void TestConnection::port_above_range_uses_low_sixteen_bits()
{
    ChatWindowDriver& driver = *fixture.driver;
    // With a server on port 40000 this types 105536, and 105536 - 65536 is 40000 again, so the
    // connection reaches the server. The entry still shows 105536, the number as typed.
    const qint64 typed = 65536 + fixture.server->serverPort();
    driver.set_field(driver.port, QString::number(typed));
    driver.click(driver.connect_button);
    QVERIFY(driver.wait_for_entry(connected_entry));
    QCOMPARE(driver.entries().first(), connecting_entry(QStringLiteral("localhost"), typed));
}

// Spaces around an address are kept in the entry and in the request; the
// address itself needs no name lookup.
void TestConnection::host_text_is_used_as_typed()
{
    ChatWindowDriver& driver = *fixture.driver;
    const QString host = QStringLiteral(" 127.0.0.1 ");
    driver.set_field(driver.host, host);
    driver.set_field(driver.port, QString::number(fixture.server->serverPort()));
    driver.click(driver.connect_button);
    QCOMPARE(driver.entries().first(), connecting_entry(host, fixture.server->serverPort()));
    QVERIFY(fixture.server->wait_for_peer());
    QVERIFY(driver.wait_for_entry(connected_entry));
}

void TestConnection::second_click_during_attempt_starts_it_again()
{
    ChatWindowDriver& driver = *fixture.driver;
    driver.set_field(driver.port, QString::number(fixture.server->serverPort()));
    driver.click(driver.connect_button);
    driver.click(driver.connect_button);
    const QString progress = connecting_entry(QStringLiteral("localhost"), fixture.server->serverPort());
    QCOMPARE(driver.entries(), (QStringList{progress, progress}));
    // The caption stays "Connect" until the connection is made, which is why the second click
    // means another attempt and not a disconnect.
    QCOMPARE(driver.connect_button->text(), QStringLiteral("Connect"));
    QVERIFY(driver.wait_for_entry(connected_entry));
    QVERIFY(fixture.server->wait_for_encrypted());
    // A line sent and shown proves that the surviving connection carries data, and gives the
    // dropped attempt time to show up in the log before the full list is compared.
    fixture.server->send("hello\n");
    QVERIFY(driver.wait_for_entry(server_entry("hello")));
    // The first attempt was dropped for the second: nothing of it shows.
    QCOMPARE(driver.entries(), (QStringList{progress, progress, connected_entry, server_entry("hello")}));
    QCOMPARE(driver.connect_button->text(), QStringLiteral("Disconnect"));
}

void TestConnection::bad_certificate_is_listed_and_refused_data()
{
    // Index into the identities array of the test below, so the rows and that array must keep the
    // same order.
    QTest::addColumn<int>("which");
    // The complete list of lines expected on stderr, in order; a missing, extra or swapped line
    // fails the row.
    QTest::addColumn<QStringList>("ssl_errors");
    // The plain words that follow the socket's own, if any.
    QTest::addColumn<QString>("explanation");
    QTest::newRow("self-signed") << 0
                                 << QStringList{"SSL Error: The certificate is self-signed, and untrusted"} << QString();
    QTest::newRow("expired") << 1 << QStringList{"SSL Error: The certificate has expired"} << QString();
    QTest::newRow("other host name")
        << 2
        << QStringList{"SSL Error: The host name did not match any of the valid hosts for this certificate"}
        << QString();
    // Nothing links the certificate to an authority this system trusts.
    QTest::newRow("untrusted CA")
        << 3
        << QStringList{"SSL Error: The issuer certificate of a locally looked up certificate could not be found",
                       "SSL Error: No certificates could be verified"}
        << incomplete_chain_entry;
}

void TestConnection::bad_certificate_is_listed_and_refused()
{
    QFETCH(int, which);
    QFETCH(QStringList, ssl_errors);
    QFETCH(QString, explanation);
    const TestCertificates::Identity* identities[] = {&fixture.certificates.self_signed, &fixture.certificates.expired,
                                                      &fixture.certificates.wrong_host, &fixture.certificates.untrusted};
    TlsTestServer bad_server(*identities[which]);
    QVERIFY(bad_server.start());
    ChatWindowDriver& driver = *fixture.driver;

    // Must exist before the click, because the SSL error lines are written to stderr while the
    // handshake runs.
    StderrCapture captured;
    driver.set_field(driver.port, QString::number(bad_server.serverPort()));
    driver.click(driver.connect_button);
    QVERIFY(driver.wait_for_entry(disconnected_entry));
    QVERIFY(driver.wait_until_ended());

    QCOMPARE(captured.lines_starting_with(QStringLiteral("SSL Error: ")), ssl_errors);
    QStringList entries = driver.entries();
    if (!explanation.isEmpty()) {
        // With an explanation the log reads connecting, connected, error, explanation,
        // disconnected. Taking out the entry at 3 leaves the same four as in the other rows, so
        // the checks below serve both cases.
        QCOMPARE(entries.size(), 5);
        QCOMPARE(entries.takeAt(3), explanation);
    }
    QCOMPARE(entries.size(), 4);
    QCOMPARE(entries.at(0), connecting_entry(QStringLiteral("localhost"), bad_server.serverPort()));
    // The connected entry appears even though the certificate is refused: it marks the network
    // connection, which comes before the TLS handshake.
    QCOMPARE(entries.at(1), connected_entry);
    QVERIFY2(entries.at(2).startsWith(QLatin1String("[Error] ")), qPrintable(entries.at(2)));
    QCOMPARE(entries.at(3), disconnected_entry);
    QCOMPARE(driver.connect_button->text(), QStringLiteral("Connect"));
}

void TestConnection::close_ends_event_loop_with_zero_data()
{
    QTest::addColumn<bool>("while_connected");
    QTest::newRow("connected, server sending") << true;
    QTest::newRow("while connecting") << false;
}

void TestConnection::close_ends_event_loop_with_zero()
{
    QFETCH(bool, while_connected);
    ChatWindowDriver& driver = *fixture.driver;
    QTimer flood;
    // Runs on a 1 ms timer once started, so the server keeps sending lines of 4000 characters
    // while the window is being closed.
    connect(&flood, &QTimer::timeout, this, [this] { fixture.server->send(QByteArray(4000, 'x') + "\n"); });
    if (while_connected) {
        QVERIFY(driver.connect_to(QStringLiteral("localhost"), fixture.server->serverPort()));
        QVERIFY(fixture.server->wait_for_encrypted());
        flood.start(1);
        // Two entries come from connecting, so four means that flood lines have begun to reach the
        // log.
        QVERIFY(driver.wait_for_entry_count(4));
    } else {
        driver.set_field(driver.port, QString::number(fixture.server->serverPort()));
        driver.click(driver.connect_button);
    }

    // Queued and not called directly, so that the close happens inside exec() below. Closing the
    // last window is what ends the loop, with code 0.
    QTimer::singleShot(0, fixture.window.get(), &QWidget::close);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // If closing does not end the loop, this does so after 10 seconds with 99, and the comparison
    // with 0 fails instead of the test hanging.
    connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    watchdog.start(10000);
    QCOMPARE(QApplication::exec(), 0);

    // The driver must not be used from here on, as the controls it works on are gone. The
    // fixture's server lives on and is used for the last waits.
    fixture.window.reset();
    // Whatever the socket had under way when it went has answered or been
    // dropped by then: its lookup, and the server's side of its connection.
    if (!while_connected)
        QVERIFY(wait_for_host_lookup(QStringLiteral("localhost")));
    QVERIFY(fixture.server->wait_for_peer_disconnected());
    flood.stop();
}

void TestConnection::destroying_window_is_safe_in_every_state_data()
{
    QTest::addColumn<QString>("moment");
    QTest::newRow("resolving") << QStringLiteral("resolving");
    QTest::newRow("handshake") << QStringLiteral("handshake");
    QTest::newRow("connected, idle") << QStringLiteral("idle");
    QTest::newRow("server sending") << QStringLiteral("sending");
    QTest::newRow("server closing") << QStringLiteral("closing");
}

// The socket outlives the controls while the window is torn down; nothing it
// reports then may reach them (a sanitizer build turns any such slot into a
// failure), and the connection is dropped.
void TestConnection::destroying_window_is_safe_in_every_state()
{
    QFETCH(QString, moment);
    ChatWindowDriver& driver = *fixture.driver;
    QTimer flood;
    connect(&flood, &QTimer::timeout, this, [this] { fixture.server->send(QByteArray(4000, 'y') + "\n"); });

    driver.set_field(driver.port, QString::number(fixture.server->serverPort()));
    driver.click(driver.connect_button);
    // The moments build on each other: "resolving" goes on straight after the click, "handshake"
    // waits for the connected entry alone, and the others also wait until the server is encrypted.
    if (moment != QLatin1String("resolving")) {
        QVERIFY(driver.wait_for_entry(connected_entry));
        if (moment != QLatin1String("handshake"))
            QVERIFY(fixture.server->wait_for_encrypted());
    }
    if (moment == QLatin1String("sending")) {
        flood.start(1);
        QVERIFY(driver.wait_for_entry_count(4));
    }
    // The window is destroyed right after this without waiting for any entry, so the end of the
    // connection may still be on its way to the socket.
    if (moment == QLatin1String("closing"))
        fixture.server->close_peer();

    fixture.window.reset();
    // The events the socket had coming when it went have been handled by
    // then: the answer to its lookup, or the server's side of the end.
    if (moment == QLatin1String("resolving"))
        QVERIFY(wait_for_host_lookup(QStringLiteral("localhost")));
    else
        QVERIFY(fixture.server->wait_for_peer_disconnected());
    flood.stop();
}

namespace {

// Reads one int-sized option. A failed call gives -1, which none of the checks on the results
// below accepts, so it needs no separate error path.
int socket_option(qintptr descriptor, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(int(descriptor), level, name, &value, &length) == 0 ? value : -1;
}

} // namespace

// What the kernel was told for the connection: an idle one is probed after
// a silence, then at an interval, until an answer comes or the user timeout
// runs out. At 30 % loss each way half the probes' round trips fail, so the
// probes that fit decide whether a healthy idle connection lasts: over 10
// minutes it must in all but one in a thousand, while a dead network is
// still noticed within a minute idle (and a minute and a half with lines
// waiting, which the user timeout alone bounds). The lossy link itself is
// measured by bench/lossy_idle.sh.
void TestConnection::dead_network_watch_spares_a_lossy_link()
{
    QVERIFY(fixture.connect_window());
    // Read only after connecting, because a socket that is not open has no descriptor and Qt
    // returns -1 for it.
    const qintptr descriptor = fixture.driver->socket()->socketDescriptor();
    QCOMPARE(socket_option(descriptor, SOL_SOCKET, SO_KEEPALIVE), 1);
    const int idle_s = socket_option(descriptor, IPPROTO_TCP, TCP_KEEPIDLE);
    const int interval_s = socket_option(descriptor, IPPROTO_TCP, TCP_KEEPINTVL);
    const int user_timeout_ms = socket_option(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT);
    // Also guards the arithmetic below: it rules out a division by zero and makes sure that some
    // time is left for probes after the idle period. The idle time and interval are in seconds,
    // the user timeout in milliseconds.
    QVERIFY(idle_s > 0 && interval_s > 0 && user_timeout_ms > idle_s * 1000);
    // Division rounded up: the first probe goes out when the idle time ends, and others follow
    // while the timeout has not run out. For 10 s idle, 5 s interval and 60000 ms this is 54999 /
    // 5000 = 10, the probes at 10, 15 and so on up to 55 s.
    const int probes = (user_timeout_ms - idle_s * 1000 + interval_s * 1000 - 1) / (interval_s * 1000);
    // A probe counts only if both it and its answer get through: 0.7 * 0.7 = 0.49, so 0.51 are
    // lost.
    const double probe_lost = 1 - 0.7 * 0.7;
    const double silences = 600.0 / idle_s;
    // A silence kills the connection only if all its probes are lost, and every silence in the 10
    // minutes must be survived. With 10 s idle there are 60 silences: 17 probes give about 0.9994
    // and pass, 16 give about 0.9987 and fail.
    const double survives = std::pow(1 - std::pow(probe_lost, probes), silences);
    qInfo("probes after %d s every %d s within %d ms: %d fit, a healthy idle connection lasts 10 minutes at 30 %% "
          "loss with probability %.6f", idle_s, interval_s, user_timeout_ms, probes, survives);
    QVERIFY2(survives >= 0.999, qPrintable(QString::number(survives)));
    // The opposite limit: a longer timeout would fit more probes but leave a dead network
    // unnoticed for longer, so the two checks must be met together.
    QVERIFY(user_timeout_ms <= 60000);
}

// Supplies main() with the application object that widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestConnection)
#include "tst_connection.moc"
