#include "event_wait.h"
#include "process_tools.h"
#include "served_window.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTest>

#include <linux/sockios.h>
#include <sys/ioctl.h>

// A network that dies under an open connection, staged with a firewall rule
// in a private network namespace (tests/support/in_network_namespace.sh):
// the window notices within its bounds and says which typed lines the
// server's machine never acknowledged. The product's timings are its own,
// so each case takes up to a minute or so; CTest runs them side by side.
class TestDeadNetwork : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void network_dies_under_the_connection_data();
    void network_dies_under_the_connection();
    void disconnect_after_typing_into_a_dead_network_counts_them_lost();
    void server_that_pauses_reading_keeps_its_connection();
    void line_goes_out_while_the_one_before_waits_for_its_acknowledgement();
    void server_that_never_answers_is_given_up();
    void dead_first_address_gives_way_to_the_next();

private:
    bool connect_and_exchange();
    bool cut_network();
    bool drop(const QString& tool, const QStringList& match);
    QSslSocket* client_socket() const { return fixture.window->findChild<QSslSocket*>(); }
    int kernel_queue() const;
    QStringList entries_after(int count) const { return fixture.driver->entries().mid(count); }

    ServedWindow fixture;
};

void TestDeadNetwork::initTestCase()
{
    // The firewall rules must never reach the machine's own network.
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& interface : interfaces) {
        if (!interface.flags().testFlag(QNetworkInterface::IsLoopBack))
            QFAIL(qPrintable("this test changes the firewall: run it only inside a private network namespace "
                             "(tests/support/in_network_namespace.sh), not beside the interface "
                             + interface.name()));
    }
    if (QStandardPaths::findExecutable(QStringLiteral("iptables")).isEmpty())
        QFAIL("iptables is not installed: install the Debian package iptables (scripts/install-deps test installs it)");
    QString error;
    QVERIFY2(fixture.prepare(&error), qPrintable(error));
}

void TestDeadNetwork::init()
{
    QVERIFY(fixture.open());
}

void TestDeadNetwork::cleanup()
{
    fixture.close();
}

// Connected by address, so the firewall's IPv4 rules cover the connection;
// a line each way has been exchanged.
bool TestDeadNetwork::connect_and_exchange()
{
    if (!fixture.driver->connect_to(QStringLiteral("127.0.0.1"), fixture.server->serverPort())
        || !fixture.server->wait_for_encrypted())
        return false;
    fixture.server->send("welcome\n");
    fixture.driver->type_message(QStringLiteral("hello"));
    fixture.driver->press_return();
    // The server's machine may acknowledge the line after its program has
    // read it (a delayed ACK): the cut must come after that.
    return fixture.server->wait_for_received("hello\n") && fixture.driver->wait_for_entry(server_entry("welcome"))
        && wait_until([this] { return kernel_queue() == 0; });
}

// What the client's kernel holds that the server's machine has not
// acknowledged, in bytes; -1 if it cannot tell.
int TestDeadNetwork::kernel_queue() const
{
    int queued = 0;
    return ::ioctl(int(client_socket()->socketDescriptor()), SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Packets that match are dropped from now on (iptables, or ip6tables).
bool TestDeadNetwork::drop(const QString& tool, const QStringList& match)
{
    const ToolRun run = run_tool(tool, QStringList{"-w", "-A", "INPUT", "-p", "tcp"} + match + QStringList{"-j", "DROP"});
    if (!run.ok)
        qWarning("%s", qPrintable(run.output));
    return run.ok;
}

// Every packet to or from the server's port is dropped from now on, as a
// network that has died drops them.
bool TestDeadNetwork::cut_network()
{
    const QString port = QString::number(fixture.server->serverPort());
    return drop(QStringLiteral("iptables"), {"--dport", port}) && drop(QStringLiteral("iptables"), {"--sport", port});
}

void TestDeadNetwork::network_dies_under_the_connection_data()
{
    QTest::addColumn<QStringList>("typed");
    QTest::addColumn<int>("bound_ms");
    // Keepalive notices an idle connection within a minute, the user
    // timeout lines typed into a dead one within a minute and a half. The
    // lines exchanged before the cut were acknowledged: only the ones typed
    // after it count, as lines that left and may not have arrived.
    QTest::newRow("idle") << QStringList() << 60000;
    QTest::newRow("lines typed") << QStringList{"first lost", "second lost", "third lost"} << 90000;
}

void TestDeadNetwork::network_dies_under_the_connection()
{
    QFETCH(QStringList, typed);
    QFETCH(int, bound_ms);
    QVERIFY(connect_and_exchange());
    QVERIFY(cut_network());
    const int before = fixture.driver->entry_count();
    if (!typed.isEmpty()) {
        fixture.driver->paste_message(typed.join(QLatin1Char('\n')));
        fixture.driver->press_return();
    }
    QElapsedTimer clock;
    clock.start();

    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry, bound_ms));
    qInfo("the dead network was noticed after %lld ms", clock.elapsed());
    QStringList after = entries_after(before);
    for (const QString& line : typed)
        QCOMPARE(after.takeFirst(), QStringLiteral("[You] ") + line);
    QVERIFY2(!after.isEmpty() && after.takeFirst().startsWith(QLatin1String("[Error] ")),
             qPrintable(entries_after(before).join(QLatin1String(" | "))));
    if (!typed.isEmpty())
        QCOMPARE(after.takeFirst(), unconfirmed_entry(typed.size()));
    QCOMPARE(after, QStringList{disconnected_entry});
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Connect"));
}

// Disconnect waits for the acknowledgement that never comes, then drops the
// connection within its bound.
void TestDeadNetwork::disconnect_after_typing_into_a_dead_network_counts_them_lost()
{
    QVERIFY(connect_and_exchange());
    QVERIFY(cut_network());
    const int before = fixture.driver->entry_count();
    fixture.driver->paste_message(QStringLiteral("lost one\nlost two"));
    fixture.driver->press_return();
    // The kernel has taken both lines: only its acknowledgement is missing.
    QVERIFY(wait_until([this] { return client_socket()->bytesToWrite() == 0
                                       && client_socket()->encryptedBytesToWrite() == 0; }));

    QElapsedTimer clock;
    clock.start();
    fixture.driver->click(fixture.driver->connect_button);
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Connect"));
    // While the close waits, the connection takes no more lines.
    fixture.driver->type_message(QStringLiteral("too late"));
    fixture.driver->press_return();
    QCOMPARE(fixture.driver->message->text(), QStringLiteral("too late"));
    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry, Connection::close_bound_ms + 5000));
    QVERIFY2(clock.elapsed() >= Connection::close_bound_ms - 500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(entries_after(before), (QStringList{QStringLiteral("[You] lost one"), QStringLiteral("[You] lost two"),
                                                 not_connected_entry, unconfirmed_entry(2), disconnected_entry}));
}

// The server's machine answers the kernel's probes of its closed receive
// window for longer than the kernel's own bound on unacknowledged data.
void TestDeadNetwork::server_that_pauses_reading_keeps_its_connection()
{
    constexpr int pause_ms = 45000;
    QVERIFY(pause_ms > Connection::user_timeout_ms);
    fixture.server->pace_reading(0, 0);
    QVERIFY(fixture.connect_window());

    // 400,000 characters, in the pastes the message field takes.
    QString paste;
    for (int part = 0; part < 16; ++part) {
        QString lines;
        for (int line = part * 25; line < (part + 1) * 25; ++line)
            lines += QStringLiteral("%1 ").arg(line, 3, 10, QLatin1Char('0')) + QString(995, QLatin1Char('p'))
                     + QLatin1Char('\n');
        fixture.driver->paste_message(lines);
        fixture.driver->press_return();
        paste += lines;
    }
    QCOMPARE(paste.size(), 400000);
    QVERIFY(fixture.driver->wait_for_entry(QStringLiteral("[You] ") + paste.section(QLatin1Char('\n'), -2, -2)));
    const int before = fixture.driver->entry_count();

    // Part of the paste still waits in the client's kernel for the window.
    const auto kernel_holds_data = [this] { return kernel_queue() > 0; };
    QVERIFY(wait_until(kernel_holds_data));
    QTest::qWait(pause_ms);
    QCOMPARE(entries_after(before), QStringList());
    QCOMPARE(client_socket()->state(), QAbstractSocket::ConnectedState);
    QVERIFY(kernel_holds_data());

    fixture.server->resume_reading();
    QVERIFY(fixture.server->wait_for_received(paste.toUtf8().right(1000), 10000));
    QCOMPARE(fixture.server->received(), paste.toUtf8());
    fixture.driver->click(fixture.driver->connect_button);
    QVERIFY(fixture.driver->wait_for_entry(disconnected_entry));
    QCOMPARE(entries_after(before), QStringList{disconnected_entry});
}

// The server's acknowledgements stop coming back for a while, and the kernel
// waits 3 s before it sends anything again, as on a link with a round trip
// of seconds: a line typed meanwhile still goes out on its own at once,
// rather than waiting for the one before it to be acknowledged (Nagle's
// algorithm).
void TestDeadNetwork::line_goes_out_while_the_one_before_waits_for_its_acknowledgement()
{
    const ToolRun slow_link = run_tool(QStringLiteral("ip"), {"route", "replace", "local", "127.0.0.1", "dev", "lo",
                                                              "table", "local", "proto", "kernel", "scope", "host",
                                                              "src", "127.0.0.1", "rto_min", "3s"});
    QVERIFY2(slow_link.ok, qPrintable(slow_link.output));
    QVERIFY(connect_and_exchange());
    QVERIFY(drop(QStringLiteral("iptables"), {"--sport", QString::number(fixture.server->serverPort())}));
    fixture.driver->type_message(QStringLiteral("first"));
    fixture.driver->press_return();
    QVERIFY(fixture.server->wait_for_received("first\n"));
    QVERIFY(kernel_queue() > 0);
    fixture.driver->type_message(QStringLiteral("second"));
    QElapsedTimer clock;
    clock.start();
    fixture.driver->press_return();
    // Held back, it would wait the kernel's 3 s.
    const bool arrived = fixture.server->wait_for_received("second\n", 1500);
    qInfo("the second line reached the server after %lld ms", clock.elapsed());
    QVERIFY(arrived);
}

// Nothing answers the connection's SYN: the attempt ends within its bound,
// saying so, and the next one starts clean.
void TestDeadNetwork::server_that_never_answers_is_given_up()
{
    const quint16 port = fixture.server->serverPort();
    QVERIFY(drop(QStringLiteral("iptables"), {"--dport", QString::number(port)}));
    fixture.driver->set_field(fixture.driver->port, QString::number(port));
    fixture.driver->set_field(fixture.driver->host, QStringLiteral("127.0.0.1"));
    QElapsedTimer clock;
    clock.start();
    fixture.driver->click(fixture.driver->connect_button);
    const QString gave_up = QStringLiteral("[Error] The server did not answer within %1 seconds")
                                .arg(Connection::connect_bound_ms / 1000);
    QVERIFY2(fixture.driver->wait_for_entry(gave_up, Connection::connect_bound_ms + 5000),
             qPrintable(fixture.driver->entries().join(QLatin1String(" | "))));
    qInfo("given up after %lld ms", clock.elapsed());
    QVERIFY(clock.elapsed() >= Connection::connect_bound_ms);
    QVERIFY(fixture.driver->wait_until_ended());
    QCOMPARE(fixture.driver->entries(), (QStringList{connecting_entry(QStringLiteral("127.0.0.1"), port), gave_up}));
    QCOMPARE(fixture.driver->connect_button->text(), QStringLiteral("Connect"));
}

// Here localhost names ::1 first, then 127.0.0.1
// (tests/support/with_localhost_on_both_families.sh), and ::1 never
// answers: the connection goes to 127.0.0.1 a moment later, and the log
// names the target as typed.
void TestDeadNetwork::dead_first_address_gives_way_to_the_next()
{
    const QList<QHostAddress> addresses = QHostInfo::fromName(QStringLiteral("localhost")).addresses();
    QVERIFY2(addresses.size() == 2 && addresses.first() == QHostAddress(QHostAddress::LocalHostIPv6),
             "run this where localhost names ::1, then 127.0.0.1");
    const quint16 port = fixture.server->serverPort();
    QVERIFY(drop(QStringLiteral("ip6tables"), {"--dport", QString::number(port)}));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(fixture.driver->connect_to(QStringLiteral("localhost"), port));
    const qint64 connected_ms = clock.elapsed();
    qInfo("connected after %lld ms", connected_ms);
    // The next address is tried a moment later, not once the first has
    // failed (the kernel's SYN retries would take a minute).
    QVERIFY2(connected_ms < 1000, qPrintable(QString::number(connected_ms)));
    QVERIFY(fixture.server->wait_for_encrypted());
    QCOMPARE(fixture.driver->socket()->peerAddress(), QHostAddress(QHostAddress::LocalHost));
    fixture.server->send("over IPv4\n");
    QVERIFY(fixture.driver->wait_for_entry(server_entry("over IPv4")));
    QCOMPARE(fixture.driver->entries(), (QStringList{connecting_entry(QStringLiteral("localhost"), port),
                                                     connected_entry, server_entry("over IPv4")}));
}

QTEST_MAIN(TestDeadNetwork)
#include "tst_dead_network.moc"
