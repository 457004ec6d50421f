/*
 * Applies the same random edits to a HeightSums and to a plain list of heights, and checks that
 * both give the same answers. NaiveSums adds the heights up from the start for each question,
 * which is slow but easy to see as right. The seed comes from the data row, so a failing sequence
 * of edits can be repeated.
 */
#include "height_sums.h"

#include <QRandomGenerator>
#include <QTest>

#include <numeric>
#include <vector>

namespace {

// What the tree must answer, the long way.
struct NaiveSums {
    std::vector<HeightSums::Height> heights;

    // Takes 0 up to the number of heights, which gives the total. The qint64 start value makes
    // accumulate add in 64 bits.
    qint64 before(int item) const
    {
        return std::accumulate(heights.begin(), heights.begin() + item, qint64(0));
    }
    // Passes whole items while their height fits into y, and returns how many it passed and what
    // is left. Empty items at the boundary are passed too: with heights 10, 0, 5, a y of 9 gives 0
    // items and 9 left, 10 gives 2 and 0, and 20 gives 3 and 5.
    HeightSums::Within within(qint64 y) const
    {
        int items = 0;
        while (items < int(heights.size()) && heights[size_t(items)] <= y)
            y -= heights[size_t(items++)];
        return {items, y};
    }
};

} // namespace

// The sums of the heights on their own, against a plain list of heights, as
// heights change, come and go at the end and elsewhere, empty ones among
// them (a hidden paragraph is 0 high).
class TestHeightSums : public QObject
{
    Q_OBJECT

private slots:
    void sums_agree_with_every_height_data();
    void sums_agree_with_every_height();
};

void TestHeightSums::sums_agree_with_every_height_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("empty_percent");
    QTest::newRow("heights of every size") << 1u << 0;
    QTest::newRow("some empty") << 2u << 30;
    QTest::newRow("nearly all empty") << 3u << 95;
    QTest::newRow("all empty") << 4u << 100;
}

void TestHeightSums::sums_agree_with_every_height()
{
    QFETCH(quint32, seed);
    QFETCH(int, empty_percent);
    QRandomGenerator random(seed);
    const auto any_height = [&] {
        // bounded(100) yields 0 to 99, so 0 percent gives no empty height and 100 percent gives
        // nothing else. The other heights run from 1 to 4999.
        return HeightSums::Height(int(random.bounded(100)) < empty_percent ? 0 : random.bounded(1, 5000));
    };
    // May return an empty list, which turns the replace it is used for into a plain removal.
    const auto some_heights = [&](int most) {
        std::vector<HeightSums::Height> heights(size_t(random.bounded(most + 1)));
        for (HeightSums::Height& height : heights)
            height = any_height();
        return heights;
    };
    HeightSums sums;
    NaiveSums naive;
    for (int step = 0; step < 2000; ++step) {
        const int count = int(naive.heights.size());
        const int first = count == 0 ? 0 : int(random.bounded(count + 1));
        // Keeps first + old_count within the list: with 10 items and first at 7, old_count is 0 to
        // 3.
        const int old_count = int(random.bounded(qMin(8, count - first) + 1));
        switch (random.bounded(5)) {
        case 0:
        // Two of five steps append, so the list tends to grow over the run.
        case 1: {
            const HeightSums::Height height = any_height();
            sums.append(height);
            naive.heights.push_back(height);
            break;
        }
        case 2:
            if (count > 0) {
                const int item = int(random.bounded(count));
                const HeightSums::Height height = any_height();
                sums.set(item, height);
                naive.heights[size_t(item)] = height;
            }
            break;
        case 3: {
            // At the end, where the tree grows and shrinks in place.
            const std::vector<HeightSums::Height> replacement = some_heights(8);
            const int at = count - old_count;
            sums.replace(at, old_count, replacement);
            naive.heights.erase(naive.heights.begin() + at, naive.heights.end());
            naive.heights.insert(naive.heights.end(), replacement.begin(), replacement.end());
            break;
        }
        default: {
            const std::vector<HeightSums::Height> replacement = some_heights(8);
            sums.replace(first, old_count, replacement);
            naive.heights.erase(naive.heights.begin() + first, naive.heights.begin() + first + old_count);
            naive.heights.insert(naive.heights.begin() + first, replacement.begin(), replacement.end());
            break;
        }
        }
        // The full comparison adds up long prefixes for every item, so it runs on each 50th step
        // and on the last.
        if (step % 50 != 0 && step != 1999)
            continue;
        QCOMPARE(sums.count(), int(naive.heights.size()));
        QCOMPARE(sums.total(), naive.before(int(naive.heights.size())));
        for (int item = 0; item <= sums.count(); ++item) {
            const qint64 top = naive.before(item);
            QCOMPARE(sums.before(item), top);
            if (item < sums.count())
                QCOMPARE(sums.height(item), naive.heights[size_t(item)]);
            // Just above an item's top, at it and just into it.
            for (const qint64 y : {top - 1, top, top + 1}) {
                // Arises for items whose top is 0, where top - 1 is no valid position. At the
                // other end, the item equal to count asks about the total and one past it.
                if (y < 0)
                    continue;
                const HeightSums::Within expected = naive.within(y);
                const HeightSums::Within found = sums.within(y);
                QCOMPARE(found.items, expected.items);
                QCOMPARE(found.left, expected.left);
            }
        }
    }
}

QTEST_APPLESS_MAIN(TestHeightSums)
#include "tst_height_sums.moc"
