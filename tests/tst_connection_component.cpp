#include "chat_window_driver.h"
#include "connection.h"
#include "event_wait.h"
#include "full_listener.h"
#include "tls_test_server.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// The macro specialises a Qt template, so it has to stand at global scope, outside the namespace
// below.
Q_DECLARE_METATYPE(Connection::State)

namespace {

// What a connection says, in order, as whoever shows the log would get it:
// its entries, received lines among them, and its states. It takes received
// lines as soon as they are announced, unless told to wait.
class Recorder : public QObject
{
public:
    explicit Recorder(Connection& connection) : connection(connection)
    {
        connect(&connection, &Connection::report, this, [this](const QString& entry) { entries << entry; });
        // Lines handed over by this signal are recorded even while taking is false, unlike those
        // that readable merely announces.
        connect(&connection, &Connection::received, this, [this](const QStringList& lines) { entries << lines; });
        connect(&connection, &Connection::readable, this, [this] {
            // Inside the constructor the plain name means the parameter, which this lambda does
            // not capture, hence the explicit this.
            if (taking)
                entries << this->connection.take_received();
        });
        connect(&connection, &Connection::state_changed, this,
                [this](Connection::State state) { states << state; });
    }

    // Looks through everything recorded so far, so it succeeds at once if the same entry came
    // earlier; waiting for a repeat needs a count instead.
    bool wait_for(const QString& entry, int timeout_ms = 5000)
    {
        return wait_until([&] { return entries.contains(entry); }, timeout_ms);
    }

    Connection& connection;
    QStringList entries;
    QList<Connection::State> states;
    bool taking = true;
};

using State = Connection::State;

} // namespace

// The connection on its own, as the window uses it: open, send, close, and
// what it reports back, against a TLS server on loopback.
class TestConnectionComponent : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void opens_exchanges_and_closes();
    void lines_wait_until_the_reader_takes_them();
    void a_read_of_empty_lines_is_taken_as_much_as_asked();
    void unusable_targets_end_the_attempt_data();
    void unusable_targets_end_the_attempt();
    void opening_again_drops_what_is_under_way();
    void server_end_reports_received_lines_first();
    void reconnecting_on_closed_gets_a_working_connection_data();
    void reconnecting_on_closed_gets_a_working_connection();
    void connections_leave_no_descriptor_open();

private:
    TestCertificates certificates;
    std::unique_ptr<TlsTestServer> server;
    std::unique_ptr<Connection> connection;
    std::unique_ptr<Recorder> recorder;
};

void TestConnectionComponent::initTestCase()
{
    QString error;
    QVERIFY2(certificates.make(&error), qPrintable(error));
    certificates.trust_ca();
}

void TestConnectionComponent::init()
{
    server = std::make_unique<TlsTestServer>(certificates.server);
    QVERIFY(server->start());
    connection = std::make_unique<Connection>();
    recorder = std::make_unique<Recorder>(*connection);
}

void TestConnectionComponent::cleanup()
{
    if (QTest::currentTestFailed())
        qInfo("entries: %s", qPrintable(recorder->entries.join(QLatin1String(" | "))));
    // The recorder goes first because it refers to the connection, and so records nothing the
    // connection might signal while it is destroyed.
    recorder.reset();
    connection.reset();
    server.reset();
}

void TestConnectionComponent::opens_exchanges_and_closes()
{
    QVERIFY(!connection->is_open());
    // Leaves no trace: the comparisons at the end find neither these bytes at the server nor an
    // entry ahead of the connecting one.
    connection->send({QStringLiteral("before any connection")});
    connection->open(QStringLiteral("localhost"), server->serverPort());
    // Nothing is awaited between open and this check, so the state has to be signalled from within
    // open itself.
    QCOMPARE(recorder->states, QList<State>{State::Connecting});
    QVERIFY(recorder->wait_for(connected_entry));
    QVERIFY(connection->is_open());
    QVERIFY(server->wait_for_encrypted());

    // Both line endings count and neither is kept: the bytes give the entries "hello" and "second
    // line".
    server->send("hello\r\nsecond line\n");
    QVERIFY(recorder->wait_for(server_entry("second line")));
    connection->send({QStringLiteral("one"), QStringLiteral("two")});
    QVERIFY(server->wait_for_received("one\ntwo\n"));
    connection->close();
    // Closing only begins here: the connection already counts as not open, but Closed and the
    // disconnected entry come later, through the event loop.
    QCOMPARE(connection->state(), State::Closing);
    QVERIFY(!connection->is_open());
    QVERIFY(recorder->wait_for(disconnected_entry));
    QVERIFY(server->wait_for_peer_disconnected());

    QCOMPARE(server->received(), QByteArray("one\ntwo\n"));
    QCOMPARE(recorder->entries,
             (QStringList{connecting_entry(QStringLiteral("localhost"), server->serverPort()), connected_entry,
                          server_entry("hello"), server_entry("second line"), disconnected_entry}));
    QCOMPARE(recorder->states, (QList<State>{State::Connecting, State::Up, State::Closing, State::Closed}));
}

// The reader decides when lines are taken (the log takes them a turn at a
// time); the socket stops reading ahead meanwhile.
void TestConnectionComponent::lines_wait_until_the_reader_takes_them()
{
    recorder->taking = false;
    connection->open(QStringLiteral("127.0.0.1"), server->serverPort());
    QVERIFY(server->wait_for_encrypted());
    // The spy exists before the server sends, so it cannot miss the announcement.
    QSignalSpy readable(connection.get(), &Connection::readable);
    server->send("first\nsecond\nunfinished");
    QVERIFY(wait_until([&] { return readable.count() > 0; }));
    QVERIFY(connection->has_unread());
    // The two entries are the connecting and connected ones; the received lines are still with the
    // connection.
    QCOMPARE(recorder->entries.size(), 2);
    QCOMPARE(connection->take_received(), (QStringList{server_entry("first"), server_entry("second")}));
    // The text "unfinished" has arrived without its newline, and does not count as unread until "
    // line\n" completes it.
    QVERIFY(!connection->has_unread());
    server->send(" line\n");
    QVERIFY(wait_until([&] { return connection->has_unread(); }));
    QCOMPARE(connection->take_received(), QStringList{server_entry("unfinished line")});
}

// A read of 128 KiB of empty lines is 131,072 entries: the reader takes no
// more than it asks for (a little more at most), and every line comes, in
// order, over the takes.
void TestConnectionComponent::a_read_of_empty_lines_is_taken_as_much_as_asked()
{
    recorder->taking = false;
    connection->open(QStringLiteral("127.0.0.1"), server->serverPort());
    QVERIFY(server->wait_for_encrypted());
    const int empty_lines = 300000;
    server->send(QByteArray(empty_lines, '\n') + "last\n");
    const int asked = 10000;
    QStringList taken;
    QVERIFY(wait_until([&] {
        const QStringList entries = connection->take_received(asked);
        if (entries.size() > 2 * asked)
            return true;
        taken << entries;
        return !taken.isEmpty() && taken.last() == server_entry("last");
    }, 20000));
    QCOMPARE(taken.size(), empty_lines + 1);
    QCOMPARE(taken.count(server_entry(QString())), empty_lines);
}

void TestConnectionComponent::unusable_targets_end_the_attempt_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("refused_port");
    QTest::newRow("refused by name") << QStringLiteral("localhost") << true;
    QTest::newRow("refused by address") << QStringLiteral("::1") << true;
    QTest::newRow("no host") << QString() << false;
}

// Nothing of a connection came up: the socket's words end the attempt, and
// no Disconnected follows.
void TestConnectionComponent::unusable_targets_end_the_attempt()
{
    QFETCH(QString, host);
    QFETCH(bool, refused_port);
    ClosedLoopbackPort closed;
    // With no host, the port is one that does listen, so the missing host alone must make the
    // attempt fail.
    const quint16 port = refused_port ? closed.port() : server->serverPort();
    connection->open(host, port);
    QVERIFY(wait_until([&] { return connection->state() == State::Closed; }));
    // Gives a late extra entry the chance to appear before the entries are counted.
    QVERIFY(wait_for_posted_events());
    QCOMPARE(recorder->entries.size(), 2);
    QCOMPARE(recorder->entries.first(), connecting_entry(host, port));
    if (refused_port)
        QCOMPARE(recorder->entries.last(), QStringLiteral("[Error] Connection refused"));
    else
        QVERIFY2(recorder->entries.last().startsWith(QLatin1String("[Error] ")), qPrintable(recorder->entries.last()));
    QCOMPARE(recorder->states, (QList<State>{State::Connecting, State::Closed}));
}

// An attempt under way is dropped without a word; a connection that came up
// reports its end before the next attempt starts.
void TestConnectionComponent::opening_again_drops_what_is_under_way()
{
    TlsTestServer other(certificates.server);
    QVERIFY(other.start());
    connection->open(QStringLiteral("localhost"), server->serverPort());
    // The test waits for nothing between the two calls, so the first attempt is still connecting
    // when the second replaces it.
    connection->open(QStringLiteral("localhost"), other.serverPort());
    QVERIFY(recorder->wait_for(connected_entry));
    QVERIFY(other.wait_for_encrypted());
    connection->send({QStringLiteral("to the other")});
    QVERIFY(other.wait_for_received("to the other\n"));
    QCOMPARE(connection->state(), State::Up);

    connection->open(QStringLiteral("localhost"), server->serverPort());
    QVERIFY(server->wait_for_encrypted());
    // The entry is already in the list from the other server, so only a count of 2 shows that the
    // new connection is up.
    QVERIFY(wait_until([&] { return recorder->entries.count(connected_entry) == 2; }));
    const QStringList expected{connecting_entry(QStringLiteral("localhost"), server->serverPort()),
                               connecting_entry(QStringLiteral("localhost"), other.serverPort()),
                               connected_entry,
                               disconnected_entry,
                               connecting_entry(QStringLiteral("localhost"), server->serverPort()),
                               connected_entry};
    QVERIFY(wait_for_posted_events());
    // The line to the other server may or may not have been acknowledged yet.
    QStringList entries;
    for (const QString& entry : recorder->entries) {
        // Drops a report of lines that are merely unconfirmed, whose never_sent is 0. A report
        // with never_sent of 1 would stay and fail the comparison, rightly, since the other server
        // has read the line.
        if (undelivered_count(entry).never_sent != 0)
            entries << entry;
    }
    QCOMPARE(entries, expected);
}

// Each end, the second connection's too: the lines received before it, one
// [Error] that says why, then Disconnected.
void TestConnectionComponent::server_end_reports_received_lines_first()
{
    recorder->taking = false;
    for (int round = 1; round <= 2; ++round) {
        const int before = recorder->entries.size();
        connection->open(QStringLiteral("localhost"), server->serverPort());
        QVERIFY(wait_until([&] { return server->accepted_count() == round; }));
        QVERIFY(server->wait_for_encrypted());
        server->send("last words\nand half a li");
        QVERIFY(wait_until([&] { return connection->has_unread(); }));
        server->close_peer();
        QVERIFY(wait_until([&] { return recorder->entries.count(disconnected_entry) == round; }));
        const QStringList entries = recorder->entries.mid(before + 2);
        QCOMPARE(entries.size(), 3);
        QCOMPARE(entries.first(), server_entry("last words"));
        QVERIFY2(entries.at(1).startsWith(QLatin1String("[Error] ")), qPrintable(entries.at(1)));
        QCOMPARE(entries.last(), disconnected_entry);
        QCOMPARE(connection->state(), State::Closed);
    }
}

void TestConnectionComponent::reconnecting_on_closed_gets_a_working_connection_data()
{
    QTest::addColumn<QString>("end");
    // What the first connection reports after its Connecting (and, if it
    // came up, Connected): an entry ending in * stands for any it starts.
    QTest::addColumn<QStringList>("first_end");
    QTest::newRow("refused") << "refused" << QStringList{QStringLiteral("[Error] Connection refused")};
    // Ended by the lookup's answer, not while the socket reports: the new
    // attempt starts at once, and nothing of the old one's end may undo it.
    QTest::newRow("no host") << "no host" << QStringList{QStringLiteral("[Error] *")};
    QTest::newRow("server closes") << "server closes"
                                   << QStringList{QStringLiteral("[Error] *"), disconnected_entry};
    QTest::newRow("Disconnect") << "Disconnect" << QStringList{disconnected_entry};
}

// A receiver that opens a new connection as soon as the last one is Closed
// gets one that works: nothing of the old one's end comes after it, nor
// undoes it.
void TestConnectionComponent::reconnecting_on_closed_gets_a_working_connection()
{
    QFETCH(QString, end);
    QFETCH(QStringList, first_end);
    ClosedLoopbackPort refused;
    TlsTestServer next(certificates.server);
    QVERIFY(next.start());
    bool reopened = false;
    connect(connection.get(), &Connection::state_changed, this, [&](State state) {
        if (state != State::Closed || reopened)
            return;
        reopened = true;
        // By address: the socket connects at once, with no lookup between.
        connection->open(QStringLiteral("127.0.0.1"), next.serverPort());
    });
    const bool came_up = end != QLatin1String("refused") && end != QLatin1String("no host");
    const QString first_host = end == QLatin1String("no host") ? QString() : QStringLiteral("localhost");
    const quint16 first_port = end == QLatin1String("refused") ? refused.port() : server->serverPort();
    connection->open(first_host, first_port);
    if (came_up) {
        QVERIFY(recorder->wait_for(connected_entry));
        QVERIFY(server->wait_for_encrypted());
        if (end == QLatin1String("server closes"))
            server->close_peer();
        else
            connection->close();
    }
    // Well within the attempt's bound: the new attempt was not dropped.
    QVERIFY(next.wait_for_encrypted());
    QVERIFY(wait_until([&] { return connection->state() == State::Up; }));
    connection->send({QStringLiteral("on the new connection")});
    QVERIFY(next.wait_for_received("on the new connection\n"));
    next.send("welcome\n");
    QVERIFY(recorder->wait_for(server_entry("welcome")));
    QVERIFY(wait_for_posted_events());

    QStringList expected{connecting_entry(first_host, first_port)};
    if (came_up)
        expected << connected_entry;
    expected << first_end << connecting_entry(QStringLiteral("127.0.0.1"), next.serverPort()) << connected_entry
             << server_entry("welcome");
    const QStringList entries = recorder->entries;
    QCOMPARE(entries.size(), expected.size());
    for (int i = 0; i < entries.size(); ++i) {
        const QString& wanted = expected.at(i);
        const bool matches = wanted.endsWith(QLatin1Char('*')) ? entries.at(i).startsWith(wanted.chopped(1))
                                                               : entries.at(i) == wanted;
        QVERIFY2(matches, qPrintable(QStringLiteral("entry %1: %2").arg(i).arg(entries.at(i))));
    }
    QCOMPARE(recorder->states.last(), State::Up);
    QCOMPARE(recorder->states.count(State::Closed), 1);
    QCOMPARE(connection->state(), State::Up);
    QCOMPARE(next.accepted_count(), 1);
}

// Every connection and attempt gives back its descriptors when it ends: the
// socket's and the kernel's view's (the race runs only where localhost has
// two addresses; tst_address_race counts its descriptors).
void TestConnectionComponent::connections_leave_no_descriptor_open()
{
    FullListener never_answers;
    QVERIFY(never_answers.start(QHostAddress(QHostAddress::LocalHost)));
    const auto one_of_each = [&] {
        connection->open(QStringLiteral("localhost"), server->serverPort());
        if (!recorder->wait_for(connected_entry) || !server->wait_for_encrypted())
            return false;
        connection->send({QStringLiteral("a line")});
        if (!server->wait_for_received("a line\n"))
            return false;
        connection->close();
        if (!wait_until([&] { return connection->state() == State::Closed; }))
            return false;
        // An attempt that hangs, dropped by the next.
        connection->open(QStringLiteral("127.0.0.1"), never_answers.port);
        QTest::qWait(100);
        connection->open(QStringLiteral("localhost"), server->serverPort());
        if (!wait_until([&] { return connection->is_open(); }))
            return false;
        server->abort_peer();
        return wait_until([&] { return connection->state() == State::Closed; }) && wait_for_posted_events();
    };
    // The first round opens what stays open for good (the toolkit's own).
    QVERIFY(one_of_each());
    const int before = open_descriptors();
    for (int round = 0; round < 3; ++round)
        QVERIFY(one_of_each());
    QCOMPARE(open_descriptors(), before);
}

// Runs on a QCoreApplication, so this test needs no display.
QTEST_GUILESS_MAIN(TestConnectionComponent)
#include "tst_connection_component.moc"
