#include "event_wait.h"
#include "served_window.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <vector>

// What the screen reader is told, as the accessibility bridge would pass it
// on: run with the bridge active (an X server and an accessibility bus), the
// bridge itself replaced by a recorder.
namespace {

struct Utterance {
    QString text;
    qint64 at_ms;
};

QElapsedTimer clock_since_start;
std::vector<Utterance> heard;

void record_announcement(QAccessibleEvent* event)
{
    QAccessibleInterface* announcer = event->accessibleInterface();
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    if (event->type() == QAccessible::Announcement) {
        heard.push_back({static_cast<QAccessibleAnnouncementEvent*>(event)->message(), clock_since_start.elapsed()});
        return;
    }
#endif
    if (event->type() == QAccessible::ObjectShow && announcer && announcer->role() == QAccessible::Notification)
        heard.push_back({announcer->text(QAccessible::Name), clock_since_start.elapsed()});
}

QStringList heard_texts()
{
    QStringList texts;
    for (const Utterance& utterance : heard)
        texts << utterance.text;
    return texts;
}

} // namespace

class TestSpokenEntries : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void entries_are_spoken_at_once_but_own_lines_never_data();
    void entries_are_spoken_at_once_but_own_lines_never();
    void a_burst_is_gathered_into_one_utterance();
    void a_steady_stream_is_never_spoken_faster_than_the_interval();
    void a_long_entry_is_cut_data();
    void a_long_entry_is_cut();
    void the_announcer_has_no_focus_size_or_trace();

private:
    QString heard_log() const;
    void connect_and_fall_quiet();
    QTimer* speech_pace() const;
    void check_gaps_between_utterances() const;

    ServedWindow fixture;
};

enum class Event { ServerLine, ServerCloses, OwnLine, RefusedConnect };
Q_DECLARE_METATYPE(Event)

void TestSpokenEntries::initTestCase()
{
    QString error;
    QVERIFY2(fixture.prepare(&error), qPrintable(error));
    clock_since_start.start();
    QAccessible::installUpdateHandler(record_announcement);
    // The bridge waits for the accessibility bus, which starts when a client
    // (normally the screen reader) first asks for it.
    const int asked = QProcess::execute(QStringLiteral("dbus-send"),
        {"--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus", "org.a11y.Bus.GetAddress"});
    QVERIFY2(asked == 0, "dbus-send could not start the accessibility bus: install the packages dbus and at-spi2-core");
    std::unique_ptr<ChatClient> window = show_chat_window();
    QVERIFY(window);
    QTRY_VERIFY2_WITH_TIMEOUT(QAccessible::isActive(), "the accessibility bridge never turned on", 15000);
}

void TestSpokenEntries::init()
{
    QVERIFY(fixture.open());
    heard.clear();
}

void TestSpokenEntries::cleanup()
{
    if (QTest::currentTestFailed())
        qInfo().noquote() << "heard:\n" << heard_log();
    fixture.close();
}

QString TestSpokenEntries::heard_log() const
{
    QStringList lines;
    for (const Utterance& utterance : heard)
        lines << QStringLiteral("%1 ms: %2").arg(utterance.at_ms).arg(utterance.text);
    return lines.join(QLatin1Char('\n'));
}

// Connects, and waits until the connection's entries have been spoken and
// the window's pace has run out with nothing more to say: the next entry
// opens a turn of its own.
void TestSpokenEntries::connect_and_fall_quiet()
{
    QVERIFY(fixture.connect_window());
    QTRY_VERIFY_WITH_TIMEOUT(heard_texts().contains(connected_entry), ChatClient::speech_interval_ms + 5000);
    QTimer* pace = speech_pace();
    QVERIFY(pace);
    QVERIFY(wait_until([pace] { return !pace->isActive(); }, ChatClient::speech_interval_ms + 5000));
    heard.clear();
}

// The timer that keeps utterances an interval apart: the window's precise
// one of that interval.
QTimer* TestSpokenEntries::speech_pace() const
{
    for (QTimer* timer : fixture.window->findChildren<QTimer*>()) {
        if (timer->interval() == ChatClient::speech_interval_ms && timer->timerType() == Qt::PreciseTimer)
            return timer;
    }
    return nullptr;
}

// The pace holds however the entries arrive: the timer never fires early.
void TestSpokenEntries::check_gaps_between_utterances() const
{
    for (size_t i = 1; i < heard.size(); ++i) {
        QVERIFY2(heard[i].at_ms - heard[i - 1].at_ms >= ChatClient::speech_interval_ms,
                 qPrintable(QStringLiteral("utterance %1 came %2 ms after the one before")
                                .arg(i).arg(heard[i].at_ms - heard[i - 1].at_ms)));
    }
}

void TestSpokenEntries::entries_are_spoken_at_once_but_own_lines_never_data()
{
    QTest::addColumn<Event>("event");
    QTest::addColumn<QStringList>("spoken");
    QTest::newRow("a server line") << Event::ServerLine << QStringList{server_entry("<user5> hello")};
    QTest::newRow("the server stops")
        << Event::ServerCloses
        << QStringList{QStringLiteral("[Error] The TLS/SSL connection has been closed"), disconnected_entry};
    QTest::newRow("a refused connection")
        << Event::RefusedConnect << QStringList{QStringLiteral("[Error] Connection refused")};
    QTest::newRow("the user's own line") << Event::OwnLine << QStringList{};
}

// Each event comes after a quiet interval, so its first entry is spoken as
// it is shown, and the next one in the following turn.
void TestSpokenEntries::entries_are_spoken_at_once_but_own_lines_never()
{
    QFETCH(Event, event);
    QFETCH(QStringList, spoken);
    ChatWindowDriver& driver = *fixture.driver;

    if (event == Event::RefusedConnect) {
        const ClosedLoopbackPort refused;
        driver.set_field(driver.port, refused.text());
        driver.click(driver.connect_button);
        QVERIFY(driver.wait_for_entry(spoken.last()));
        // "Connecting" is spoken at once and the failure in the next turn.
        QTRY_COMPARE_WITH_TIMEOUT(heard_texts().size(), 2, ChatClient::speech_interval_ms + 5000);
        QCOMPARE(heard_texts().last(), spoken.last());
        return;
    }
    connect_and_fall_quiet();
    QString last_entry;
    switch (event) {
    case Event::ServerLine:
        fixture.server->send("<user5> hello\n");
        last_entry = spoken.last();
        break;
    case Event::ServerCloses:
        fixture.server->close_peer();
        last_entry = spoken.last();
        break;
    case Event::OwnLine:
        driver.type_message(QStringLiteral("typed by me"));
        driver.press_return();
        last_entry = QStringLiteral("[You] typed by me");
        break;
    case Event::RefusedConnect:
        break;
    }
    QVERIFY(driver.wait_for_entry(last_entry));
    if (spoken.isEmpty()) {
        // A server line after it is spoken at once, and alone, only if
        // nothing was spoken for the own line.
        fixture.server->send("<user5> after you\n");
        QTRY_VERIFY_WITH_TIMEOUT(!heard.empty(), ChatClient::speech_interval_ms + 5000);
        QCOMPARE(heard_texts(), QStringList{server_entry("<user5> after you")});
        return;
    }
    QVERIFY2(!heard.empty() && heard.front().text == spoken.first(), qPrintable(heard_log()));
    QTRY_COMPARE_WITH_TIMEOUT(heard_texts(), spoken, ChatClient::speech_interval_ms + 5000);
}

void TestSpokenEntries::a_burst_is_gathered_into_one_utterance()
{
    QVERIFY(fixture.connect_window());
    QByteArray burst;
    for (int i = 1; i <= 200; ++i)
        burst += "burst line " + QByteArray::number(i) + '\n';
    fixture.server->send(burst);
    const QString newest = server_entry("burst line 200");
    QVERIFY(fixture.driver->wait_for_entry(newest));
    QTRY_VERIFY_WITH_TIMEOUT(!heard.empty() && heard.back().text.endsWith(QLatin1String("Latest: ") + newest),
                             ChatClient::speech_interval_ms * 3);
    // "Connecting" at once; the connection and the whole burst in the next turn.
    QVERIFY2(heard.size() <= 3, qPrintable(heard_log()));
    QVERIFY2(heard.back().text.contains(QLatin1String(" new entries. Latest: ")), qPrintable(heard_log()));
    check_gaps_between_utterances();
}

// A line every 100 ms for four seconds: far more lines than utterances, the
// newest always heard in the end.
void TestSpokenEntries::a_steady_stream_is_never_spoken_faster_than_the_interval()
{
    QVERIFY(fixture.connect_window());
    int sent = 0;
    QTimer sender;
    sender.setInterval(100);
    connect(&sender, &QTimer::timeout, this, [&] {
        fixture.server->send("stream line " + QByteArray::number(++sent) + '\n');
        if (sent == 40)
            sender.stop();
    });
    sender.start();
    const QString last = server_entry("stream line 40");
    QVERIFY(fixture.driver->wait_for_entry(last, 20000));
    QTRY_VERIFY_WITH_TIMEOUT(!heard.empty() && heard.back().text.endsWith(last), ChatClient::speech_interval_ms * 3);
    check_gaps_between_utterances();
    const qint64 span_ms = heard.back().at_ms - heard.front().at_ms;
    QVERIFY2(heard.size() <= static_cast<size_t>(span_ms / ChatClient::speech_interval_ms + 1), qPrintable(heard_log()));
    QVERIFY2(heard.size() < 40, qPrintable(heard_log()));
}

void TestSpokenEntries::a_long_entry_is_cut_data()
{
    QTest::addColumn<QString>("line");
    QTest::newRow("plain text") << QStringLiteral("words ").repeated(1000) + QStringLiteral("end");
    // 9 characters of "[Server] " and then pairs: the cut falls inside one.
    QString emoji;
    for (int i = 0; i < 2000; ++i)
        emoji += QString::fromUtf8("\xF0\x9F\x98\x80");
    QTest::newRow("a pair of UTF-16 units at the cut") << emoji;
}

void TestSpokenEntries::a_long_entry_is_cut()
{
    QFETCH(QString, line);
    connect_and_fall_quiet();
    fixture.server->send(line.toUtf8() + '\n');
    QVERIFY(fixture.driver->wait_for_entry(server_entry(line)));
    QCOMPARE(heard.size(), size_t(1));
    const QString spoken = heard.front().text;
    QVERIFY2(spoken.size() <= ChatClient::max_spoken_characters + 1, qPrintable(QString::number(spoken.size())));
    QVERIFY(spoken.size() >= ChatClient::max_spoken_characters - 1);
    QVERIFY(server_entry(line).startsWith(spoken.chopped(1)));
    QCOMPARE(spoken.back(), QChar(0x2026));
    QVERIFY2(QString::fromUtf8(spoken.toUtf8()) == spoken, "the cut left half of a character");
}

void TestSpokenEntries::the_announcer_has_no_focus_size_or_trace()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    QSKIP("the toolkit announces by itself");
#endif
    QWidget* announcer = nullptr;
    for (QWidget* child : fixture.window->findChildren<QWidget*>()) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(child);
        if (face && face->role() == QAccessible::Notification)
            announcer = child;
    }
    QVERIFY2(announcer, "no object is a notification to the screen reader");
    QVERIFY(fixture.connect_window());
    fixture.server->send("<user5> hello\n");
    QVERIFY(fixture.driver->wait_for_entry(server_entry("<user5> hello")));
    QVERIFY(!announcer->isVisible());
    QCOMPARE(announcer->focusPolicy(), Qt::NoFocus);
    QVERIFY(announcer->geometry().isEmpty());
    QVERIFY(!announcer->hasFocus());
}

QTEST_MAIN(TestSpokenEntries)
#include "tst_spoken_entries.moc"
