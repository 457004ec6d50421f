#include "line_delivery.h"
#include "undelivered_lines.h"

#include <QList>
#include <QPair>
#include <QTest>

using Placement = QPair<qint64, qint64>;  // bytes still plain, end of the stream
Q_DECLARE_METATYPE(QList<Placement>)

// Which typed lines count as not delivered, given where the kernel says the
// stream stands.
class TestUndeliveredLines : public QObject
{
    Q_OBJECT

private slots:
    void lines_count_until_acknowledged_past_their_end_data();
    void lines_count_until_acknowledged_past_their_end();
    void lines_are_taken_whole_data();
    void lines_are_taken_whole();
    void a_new_connection_starts_from_nothing();
    void the_end_tells_unsent_from_unconfirmed_data();
    void the_end_tells_unsent_from_unconfirmed();
    void a_refused_session_took_nothing_data();
    void a_refused_session_took_nothing();
};

namespace {

StreamProgress progress_of(qint64 written, qint64 sent, qint64 acknowledged)
{
    StreamProgress progress;
    progress.written = written;
    progress.sent = sent;
    progress.acknowledged = acknowledged;
    return progress;
}

// Three lines of 10 bytes typed and handed to the socket one at a time,
// each encrypted into 20 bytes of the stream after the SYN's place: they end
// at 21, 41 and 61, and at the least at 10, 31 and 51.
LineDelivery three_lines_in_the_stream()
{
    LineDelivery delivery;
    delivery.type({QStringLiteral("first 789"), QStringLiteral("second 89"), QStringLiteral("third 789")});
    for (qint64 end = 21; end <= 61; end += 20) {
        delivery.next_to_hand(10);
        delivery.track(0, end, progress_of(end, 1, 1));
    }
    return delivery;
}

} // namespace

void TestUndeliveredLines::lines_count_until_acknowledged_past_their_end_data()
{
    QTest::addColumn<QList<Placement>>("placements");
    QTest::addColumn<qint64>("acknowledged");
    QTest::addColumn<qint64>("kernel_sent");
    QTest::addColumn<qint64>("undelivered");
    // Of those, the lines that cannot have left whole: not yet encrypted, or
    // ending, at the least, past what the kernel has sent.
    QTest::addColumn<qint64>("never_sent");
    // Three lines of 10 bytes each are typed and handed to the socket first.
    QTest::newRow("none encrypted") << QList<Placement>() << qint64(1000) << qint64(1000) << qint64(3) << qint64(3);
    QTest::newRow("one encrypted, acknowledged to its place")
        << QList<Placement>{{20, 100}} << qint64(100) << qint64(100) << qint64(2) << qint64(2);
    QTest::newRow("one encrypted, acknowledged short of its place")
        << QList<Placement>{{20, 100}} << qint64(99) << qint64(100) << qint64(3) << qint64(2);
    QTest::newRow("one encrypted, in the socket's buffer")
        << QList<Placement>{{20, 100}} << qint64(0) << qint64(9) << qint64(3) << qint64(3);
    QTest::newRow("second line half encrypted")
        << QList<Placement>{{15, 100}} << qint64(100) << qint64(100) << qint64(2) << qint64(2);
    // The second step places the last two lines between 100 + 10 and 180,
    // and between 100 + 20 and 180.
    QTest::newRow("all encrypted in two steps, the first acknowledged")
        << QList<Placement>{{20, 100}, {0, 180}} << qint64(150) << qint64(180) << qint64(2) << qint64(0);
    QTest::newRow("all encrypted in two steps, the kernel short of the last")
        << QList<Placement>{{20, 100}, {0, 180}} << qint64(100) << qint64(115) << qint64(2) << qint64(1);
    QTest::newRow("all encrypted in two steps, all acknowledged")
        << QList<Placement>{{20, 100}, {0, 180}} << qint64(180) << qint64(180) << qint64(0) << qint64(0);
}

void TestUndeliveredLines::lines_count_until_acknowledged_past_their_end()
{
    QFETCH(QList<Placement>, placements);
    QFETCH(qint64, acknowledged);
    QFETCH(qint64, kernel_sent);
    QFETCH(qint64, undelivered);
    QFETCH(qint64, never_sent);
    UndeliveredLines lines;
    for (int line = 0; line < 3; ++line)
        lines.add(QByteArray(9, 'x') + '\n');
    lines.take(30);
    for (const Placement& placement : placements)
        lines.encrypted(placement.first, placement.second);
    lines.acknowledged(acknowledged);
    QCOMPARE(lines.count(), undelivered);
    QCOMPARE(lines.empty(), undelivered == 0);
    QCOMPARE(lines.count_never_sent(kernel_sent), never_sent);
}

void TestUndeliveredLines::lines_are_taken_whole_data()
{
    QTest::addColumn<QList<QByteArray>>("typed");
    QTest::addColumn<qint64>("max_bytes");
    QTest::addColumn<QList<QByteArray>>("taken");
    QTest::newRow("as many as fit") << QList<QByteArray>{"ab\n", "cd\n", "ef\n"} << qint64(7)
                                   << QList<QByteArray>{"ab\ncd\n", "ef\n"};
    QTest::newRow("exactly full") << QList<QByteArray>{"ab\n", "cd\n"} << qint64(3)
                                  << QList<QByteArray>{"ab\n", "cd\n"};
    QTest::newRow("a line longer than the bound goes alone")
        << QList<QByteArray>{"a\n", "long line\n", "b\n"} << qint64(4)
        << QList<QByteArray>{"a\n", "long line\n", "b\n"};
}

// What is handed to the socket, part by part, is the typed text unchanged.
void TestUndeliveredLines::lines_are_taken_whole()
{
    QFETCH(QList<QByteArray>, typed);
    QFETCH(qint64, max_bytes);
    QFETCH(QList<QByteArray>, taken);
    UndeliveredLines lines;
    for (const QByteArray& line : typed)
        lines.add(line);
    QList<QByteArray> parts;
    while (!lines.all_taken())
        parts << lines.take(max_bytes);
    QCOMPARE(parts, taken);
    QCOMPARE(lines.count(), qint64(typed.size()));
}

void TestUndeliveredLines::a_new_connection_starts_from_nothing()
{
    UndeliveredLines lines;
    lines.add("left over\n");
    lines.take(100);
    lines.encrypted(0, 50);
    lines.clear();
    QVERIFY(lines.empty());
    lines.add("fresh\n");
    QCOMPARE(lines.take(100), QByteArray("fresh\n"));
    // Nothing of the new connection's line is encrypted yet.
    lines.encrypted(6, 60);
    lines.acknowledged(60);
    QCOMPARE(lines.count(), qint64(1));
}

void TestUndeliveredLines::the_end_tells_unsent_from_unconfirmed_data()
{
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<qint64>("acknowledged");
    QTest::addColumn<qint64>("never_sent");
    QTest::addColumn<qint64>("unconfirmed");
    // A line left the client once the kernel has sent past its end; it
    // counts as delivered once acknowledged past it.
    QTest::newRow("none sent") << qint64(1) << qint64(1) << qint64(3) << qint64(0);
    QTest::newRow("one sent, none acknowledged") << qint64(21) << qint64(1) << qint64(2) << qint64(1);
    QTest::newRow("the second partly sent") << qint64(30) << qint64(1) << qint64(2) << qint64(1);
    QTest::newRow("all sent, the first acknowledged") << qint64(61) << qint64(21) << qint64(0) << qint64(2);
    QTest::newRow("all sent and acknowledged") << qint64(61) << qint64(61) << qint64(0) << qint64(0);
}

void TestUndeliveredLines::the_end_tells_unsent_from_unconfirmed()
{
    QFETCH(qint64, sent);
    QFETCH(qint64, acknowledged);
    QFETCH(qint64, never_sent);
    QFETCH(qint64, unconfirmed);
    LineDelivery delivery = three_lines_in_the_stream();
    const LineDelivery::Undelivered lost = delivery.at_end(progress_of(61, sent, acknowledged));
    QCOMPARE(lost.never_sent, never_sent);
    QCOMPARE(lost.unconfirmed, unconfirmed);
    QCOMPARE(delivery.all_acknowledged(), never_sent + unconfirmed == 0);

    // Where the kernel cannot be asked, nothing is known to have left.
    LineDelivery unknown = three_lines_in_the_stream();
    QCOMPARE(unknown.at_end(std::nullopt).never_sent, qint64(3));
}

void TestUndeliveredLines::a_refused_session_took_nothing_data()
{
    QTest::addColumn<bool>("server_spoke");
    QTest::addColumn<bool>("session_up");
    QTest::addColumn<qint64>("never_sent");
    // TLS 1.3: the client's handshake is done and its lines have gone out
    // when the server checks its certificate and refuses.
    QTest::newRow("refused once the client's handshake was done") << false << true << qint64(3);
    QTest::newRow("refused during the handshake") << false << false << qint64(3);
    QTest::newRow("an alert after the server spoke") << true << true << qint64(0);
}

void TestUndeliveredLines::a_refused_session_took_nothing()
{
    QFETCH(bool, server_spoke);
    QFETCH(bool, session_up);
    QFETCH(qint64, never_sent);
    LineDelivery delivery = three_lines_in_the_stream();
    if (server_spoke)
        delivery.server_spoke();
    delivery.server_alerted(session_up);
    const LineDelivery::Undelivered lost = delivery.at_end(progress_of(61, 61, 61));
    QCOMPARE(lost.never_sent, never_sent);
    QCOMPARE(lost.unconfirmed, qint64(0));
    delivery.reset();
    delivery.type({QStringLiteral("next")});
    QCOMPARE(delivery.at_end(progress_of(1, 1, 1)).never_sent, qint64(1));
}

QTEST_APPLESS_MAIN(TestUndeliveredLines)
#include "tst_undelivered_lines.moc"
