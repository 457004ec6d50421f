#include "entry_places.h"
#include "log_bound.h"

#include <QSet>
#include <QTest>

#include <vector>

namespace {

struct Removal {
    int first;
    int last;
    LogBound::Notice notice;
    bool notice_before;
};

bool operator==(const Removal& a, const Removal& b)
{
    return a.first == b.first && a.last == b.last && a.notice == b.notice && a.notice_before == b.notice_before;
}

using Removals = std::vector<Removal>;

// A log of `count` entries laid out `height` pixels tall, the entries at
// `notices` notices of removed entries.
struct Log {
    Log(int count, qreal height, QSet<int> notices = {}, int cost = 100) : notices(notices)
    {
        for (int entry = 0; entry < count; ++entry) {
            places.append(10, cost);
            places.show(entry, height, 10);
        }
    }
    Removals trims(int reader_top, qreal screen = 400) const
    {
        const LogBound bound(places, [this](int entry) { return notices.contains(entry); });
        Removals removals;
        for (const LogBound::Removal& removal : bound.trims(reader_top, screen))
            removals.push_back({removal.first, removal.last, removal.notice, removal.notice_before});
        return removals;
    }
    EntryPlaces places;
    QSet<int> notices;
};

constexpr auto older = LogBound::Notice::older_removed;
constexpr auto here = LogBound::Notice::removed_here;

} // namespace

Q_DECLARE_METATYPE(Removals)

namespace QTest {
template <>
char* toString(const Removals& removals)
{
    QByteArray text;
    for (const Removal& removal : removals)
        text += QByteArray("[") + QByteArray::number(removal.first) + ".." + QByteArray::number(removal.last)
            + (removal.notice == older ? " older" : " here") + (removal.notice_before ? " after a notice" : "") + "] ";
    return qstrdup(text.constData());
}
} // namespace QTest

// The bound on what the log keeps, on a picture of entries alone: what a
// trim removes, what stays, and when nothing can be removed.
class TestLogTrims : public QObject
{
    Q_OBJECT

private slots:
    void a_trim_removes_what_the_bound_says_data();
    void a_trim_removes_what_the_bound_says();
};

void TestLogTrims::a_trim_removes_what_the_bound_says_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<qreal>("height");
    QTest::addColumn<QSet<int>>("notices");
    QTest::addColumn<int>("cost");
    QTest::addColumn<int>("reader");
    QTest::addColumn<Removals>("removals");
    // 20 px entries: 20,000 fill the bound, a trim keeps the newest 15,000.
    QTest::newRow("under the bound") << 19999 << 20.0 << QSet<int>() << 100 << -1 << Removals{};
    QTest::newRow("following: the oldest go")
        << 20001 << 20.0 << QSet<int>() << 100 << -1 << Removals{{0, 5000, older, false}};
    QTest::newRow("following: the first notice stands for them")
        << 20001 << 20.0 << QSet<int>{0} << 100 << -1 << Removals{{1, 5000, older, true}};
    QTest::newRow("past the cost bound") << 1000 << 20.0 << QSet<int>() << 7000 << -1
                                         << Removals{{0, 357, older, false}};
    // The reader's context, 1,875 entries above and below the view of 20.
    QTest::newRow("reader among the newest: the oldest go")
        << 20001 << 20.0 << QSet<int>() << 100 << 15000 << Removals{{0, 5000, older, false}};
    QTest::newRow("reader further up: older entries first, then those after the reader's")
        << 20001 << 20.0 << QSet<int>() << 100 << 3000
        << Removals{{4895, 8770, here, false}, {0, 1124, older, false}};
    QTest::newRow("reader near the top: only those after the reader's")
        << 20001 << 20.0 << QSet<int>() << 100 << 100 << Removals{{1995, 6995, here, false}};
    QTest::newRow("a notice after the reader's stands for them")
        << 20001 << 20.0 << QSet<int>{1995} << 100 << 100 << Removals{{1996, 6995, here, true}};
    // The notice of an earlier trim where this one ends goes with the run,
    // and the run's own notice stands for both.
    QTest::newRow("a notice where the run ends goes with it")
        << 20001 << 20.0 << QSet<int>{6995} << 100 << 100 << Removals{{1995, 6995, here, false}};
    // What the reader keeps and the newest entry are past the bound alone:
    // once the rest has gone, nothing more can be removed.
    QTest::newRow("tall entries: the rest goes")
        << 4 << 300000.0 << QSet<int>() << 100 << 0 << Removals{{1, 2, here, false}};
    QTest::newRow("tall entries: nothing left to remove")
        << 3 << 300000.0 << QSet<int>{1} << 100 << 0 << Removals{};
    QTest::newRow("one tall entry") << 1 << 500000.0 << QSet<int>() << 100 << -1 << Removals{};
}

void TestLogTrims::a_trim_removes_what_the_bound_says()
{
    QFETCH(int, count);
    QFETCH(qreal, height);
    QFETCH(QSet<int>, notices);
    QFETCH(int, cost);
    QFETCH(int, reader);
    QFETCH(Removals, removals);
    const Log log(count, height, notices, cost);
    QCOMPARE(log.trims(reader), removals);
}

QTEST_APPLESS_MAIN(TestLogTrims)
#include "tst_log_trims.moc"
