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
    void a_new_connection_starts_from_nothing();
};

void TestUndeliveredLines::lines_count_until_acknowledged_past_their_end_data()
{
    QTest::addColumn<QList<Placement>>("placements");
    QTest::addColumn<qint64>("acknowledged");
    QTest::addColumn<qint64>("undelivered");
    // Three lines of 10 bytes each are typed first.
    QTest::newRow("none encrypted") << QList<Placement>() << qint64(1000) << qint64(3);
    QTest::newRow("one encrypted, acknowledged to its place")
        << QList<Placement>{{20, 100}} << qint64(100) << qint64(2);
    QTest::newRow("one encrypted, acknowledged short of its place")
        << QList<Placement>{{20, 100}} << qint64(99) << qint64(3);
    QTest::newRow("second line half encrypted") << QList<Placement>{{15, 100}} << qint64(100) << qint64(2);
    QTest::newRow("all encrypted in two steps, the first acknowledged")
        << QList<Placement>{{20, 100}, {0, 180}} << qint64(150) << qint64(2);
    QTest::newRow("all encrypted in two steps, all acknowledged")
        << QList<Placement>{{20, 100}, {0, 180}} << qint64(180) << qint64(0);
}

void TestUndeliveredLines::lines_count_until_acknowledged_past_their_end()
{
    QFETCH(QList<Placement>, placements);
    QFETCH(qint64, acknowledged);
    QFETCH(qint64, undelivered);
    UndeliveredLines lines;
    for (int line = 0; line < 3; ++line)
        lines.add(10);
    for (const Placement& placement : placements)
        lines.encrypted(placement.first, placement.second);
    lines.acknowledged(acknowledged);
    QCOMPARE(lines.count(), undelivered);
    QCOMPARE(lines.empty(), undelivered == 0);
}

void TestUndeliveredLines::a_new_connection_starts_from_nothing()
{
    UndeliveredLines lines;
    lines.add(10);
    lines.encrypted(0, 50);
    lines.clear();
    QVERIFY(lines.empty());
    lines.add(10);
    // Nothing of the new connection's line is encrypted yet.
    lines.encrypted(10, 60);
    lines.acknowledged(60);
    QCOMPARE(lines.count(), qint64(1));
}

QTEST_APPLESS_MAIN(TestUndeliveredLines)
#include "tst_undelivered_lines.moc"
