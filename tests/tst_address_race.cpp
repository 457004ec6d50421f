#include "address_race.h"
#include "chat_window_driver.h"
#include "event_wait.h"
#include "full_listener.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>

#include <unistd.h>

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
Q_DECLARE_METATYPE(QHostAddress)
#endif

// A name's further addresses, tried beside one another a moment apart, on
// loopback listeners that answer, refuse or never answer.
class TestAddressRace : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qRegisterMetaType<QHostAddress>();
        qRegisterMetaType<qintptr>("qintptr");
    }
    void an_address_that_never_answers_costs_the_delay();
    void dropped_attempts_close_their_descriptors();
};

// ::1 never answers and 127.0.0.1 does, on the same port: the race starts
// ::1 after the delay and 127.0.0.1 one delay later, and 127.0.0.1 wins at
// once, however long ::1 would take.
void TestAddressRace::an_address_that_never_answers_costs_the_delay()
{
    std::unique_ptr<FullListener> never_answers;
    QTcpServer answers;
    for (int attempt = 0; attempt < 20 && !answers.isListening(); ++attempt) {
        never_answers = std::make_unique<FullListener>();
        if (never_answers->start(QHostAddress(QHostAddress::LocalHostIPv6)))
            answers.listen(QHostAddress(QHostAddress::LocalHost), never_answers->port);
    }
    QVERIFY2(answers.isListening(), "no port free on both 127.0.0.1 and ::1");
    const quint16 port = never_answers->port;

    AddressRace race;
    QSignalSpy won(&race, &AddressRace::won);
    QSignalSpy lost(&race, &AddressRace::lost);
    QElapsedTimer clock;
    clock.start();
    race.start({QHostAddress(QHostAddress::LocalHostIPv6), QHostAddress(QHostAddress::LocalHost)}, port);
    QVERIFY(wait_until([&] { return !won.isEmpty() || !lost.isEmpty(); }, 5000));
    const qint64 elapsed = clock.elapsed();
    qInfo("won after %lld ms", elapsed);
    QCOMPARE(lost.count(), 0);
    QCOMPARE(won.first().at(1).value<QHostAddress>(), QHostAddress(QHostAddress::LocalHost));
    const int descriptor = int(won.first().at(0).value<qintptr>());
    QVERIFY(descriptor > 2);
    ::close(descriptor);
    // The second address starts two delays after the race: never earlier
    // (the timers are precise), and well within a second.
    QVERIFY2(elapsed >= 2 * AddressRace::next_attempt_delay_ms, qPrintable(QString::number(elapsed)));
    QVERIFY2(elapsed < 1000, qPrintable(QString::number(elapsed)));
    QVERIFY(!race.running());
}

// Every attempt the race drops, whether it failed or was given up, closes
// its descriptor.
void TestAddressRace::dropped_attempts_close_their_descriptors()
{
    FullListener never_answers;
    QVERIFY(never_answers.start(QHostAddress(QHostAddress::LocalHost)));
    const QHostAddress local(QHostAddress::LocalHost);
    ClosedLoopbackPort refusing;
    const int before = open_descriptors();
    QVERIFY(before > 0);

    AddressRace race;
    race.start({local, local, local}, never_answers.port);
    race.hurry();
    race.hurry();
    QVERIFY(wait_until([&] { return open_descriptors() >= before + 3; }));
    race.abort();
    QVERIFY(wait_for_posted_events());
    QCOMPARE(open_descriptors(), before);

    // Refused at once, one after another, until none is left: each refusal
    // starts the next address then, not a delay later.
    QSignalSpy lost(&race, &AddressRace::lost);
    QElapsedTimer clock;
    clock.start();
    race.start({local, local, local}, refusing.port());
    race.hurry();
    QVERIFY(wait_until([&] { return !lost.isEmpty(); }));
    QVERIFY2(clock.elapsed() < AddressRace::next_attempt_delay_ms, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(lost.first().at(0).toString(), QStringLiteral("Connection refused"));
    QVERIFY(wait_for_posted_events());
    QCOMPARE(open_descriptors(), before);
}

QTEST_GUILESS_MAIN(TestAddressRace)
#include "tst_address_race.moc"
