#include "entry_places.h"

#include <QRandomGenerator>
#include <QTest>

#include <vector>

namespace {

// Guesses at a text width of 100 px, 10 px a character, 20 px a line.
EntryPlaces::Measures narrow_measures()
{
    EntryPlaces::Measures measures;
    measures.text_width = 100;
    measures.character_width = 10;
    measures.line_height = 20;
    measures.margin = 4;
    return measures;
}

} // namespace

// The picture of where every entry is, on its own: heights laid out or
// guessed, tops, the entry at a height, as entries come, go and are shown.
class TestEntryPlaces : public QObject
{
    Q_OBJECT

private slots:
    void a_hidden_entry_is_guessed_from_its_text_data();
    void a_hidden_entry_is_guessed_from_its_text();
    void guesses_follow_what_laid_out_entries_show();
    void an_entry_wrapped_once_is_guessed_as_laid_out_ones_are();
    void tops_and_the_entry_at_a_height_agree_with_every_height();
    void the_entry_at_a_height_at_the_edges();
};

void TestEntryPlaces::a_hidden_entry_is_guessed_from_its_text_data()
{
    QTest::addColumn<int>("characters");
    QTest::addColumn<qreal>("laid_out_width");
    QTest::addColumn<qreal>("line_advance");
    QTest::addColumn<qreal>("height");
    QTest::newRow("one line") << 10 << -1.0 << 0.0 << 20.0;
    QTest::newRow("empty") << 0 << -1.0 << 0.0 << 20.0;
    QTest::newRow("just over a line") << 11 << -1.0 << 0.0 << 40.0;
    // Once laid out, the width its lines took, not its length.
    QTest::newRow("laid out before, narrow characters") << 40 << 150.0 << 0.0 << 40.0;
    QTest::newRow("laid out before, wide characters") << 5 << 320.0 << 0.0 << 80.0;
    // A font whose leading is negative draws each next line closer than a
    // line is high.
    QTest::newRow("lines closer than their height") << 30 << -1.0 << 17.0 << 20.0 + 2 * 17;
}

void TestEntryPlaces::a_hidden_entry_is_guessed_from_its_text()
{
    QFETCH(int, characters);
    QFETCH(qreal, laid_out_width);
    QFETCH(qreal, line_advance);
    QFETCH(qreal, height);
    EntryPlaces places;
    EntryPlaces::Measures measures = narrow_measures();
    measures.line_advance = line_advance;
    places.set_measures(measures);
    places.append(characters, 100);
    if (laid_out_width >= 0) {
        places.show(0, 99, laid_out_width);
        QCOMPARE(places.height(0), 99.0);
        places.hide(0);
    }
    QCOMPARE(places.height(0), height);
    QCOMPARE(places.hidden_count(), 1);
    // A new width guesses again.
    EntryPlaces::Measures wider = measures;
    wider.text_width = 1000;
    places.set_measures(wider);
    QCOMPARE(places.height(0), 20.0);
    QCOMPARE(places.total_height(), 20.0 + 2 * 4);
}

// Words wrap before the end of a line, and a font's characters are not its
// average: once enough entries are laid out, the hidden ones are guessed as
// those show, and again from the start at new measures.
void TestEntryPlaces::guesses_follow_what_laid_out_entries_show()
{
    EntryPlaces places;
    places.set_measures(narrow_measures());
    for (int entry = 0; entry < 200; ++entry)
        places.append(30, 100);
    // 30 characters of 10 px at 100 px: three lines, as guessed.
    QCOMPARE(places.height(199), 60.0);
    // Laid out, they fill only 75 px of each line they wrap, and their
    // characters are 12 px wide: five lines.
    for (int entry = 0; entry < 100; ++entry)
        places.show(entry, 100, 360, 4, 4 * 75);
    QVERIFY(places.refine_guesses());
    QCOMPARE(places.height(199), 100.0);
    QCOMPARE(places.total_height(), 200 * 100.0 + 2 * 4);
    QVERIFY(!places.refine_guesses());
    // A new font: characters are as its average says until shown otherwise.
    EntryPlaces::Measures font = narrow_measures();
    font.character_width = 5;
    places.set_measures(font);
    QCOMPARE(places.height(199), 40.0);
}

// A flood's line wraps once before its long word, which leaves most of its
// first line empty: guessed from how full wrapped lines are alone, the
// hidden ones came out a line taller, and a line taller again once widened
// to where they fit. What a wrapped line leaves empty is about a word's
// part, whatever the width: a wider log's lines are fuller.
void TestEntryPlaces::an_entry_wrapped_once_is_guessed_as_laid_out_ones_are()
{
    EntryPlaces places;
    places.set_measures(narrow_measures());
    for (int entry = 0; entry < 100; ++entry)
        places.append(14, 100);
    // Laid out: 135 px of text on two lines, 40 px on the first.
    for (int entry = 0; entry < 40; ++entry)
        places.show(entry, 40, 135, 1, 40);
    places.refine_guesses();
    QCOMPARE(places.height(99), 40.0);
    // A long entry, laid out at this width too.
    places.show(50, 300, 1000);
    // Wider than the entries: each fits on one line again.
    EntryPlaces::Measures wider = narrow_measures();
    wider.text_width = 200;
    places.set_measures(wider);
    for (int entry = 0; entry <= 50; ++entry)
        places.hide(entry);
    QCOMPARE(places.height(0), 20.0);
    QCOMPARE(places.height(99), 20.0);
    // Wrapped lines were counted half empty (60 of 100 px, and never less
    // than half full), so 150 of 200 px are filled: 1000 px of text take
    // seven lines (ten at half full).
    QCOMPARE(places.height(50), 7 * 20.0);
}

// Entries appended, shown, hidden, removed and inserted at random: every
// top, the whole height and the entry at every height agree with the
// heights summed one by one.
void TestEntryPlaces::tops_and_the_entry_at_a_height_agree_with_every_height()
{
    QRandomGenerator random(20270102);
    EntryPlaces places;
    places.set_measures(narrow_measures());
    std::vector<qreal> heights;
    std::vector<int> costs;
    const auto guessed = [](int characters) { return std::max(1, (characters * 10 + 99) / 100) * 20.0; };
    for (int step = 0; step < 3000; ++step) {
        const int what = random.bounded(10);
        if (what < 5 || places.count() == 0) {
            const int length = random.bounded(40);
            const int cost = random.bounded(1000);
            places.append(length, cost);
            heights.push_back(guessed(length));
            costs.push_back(cost);
        } else if (what < 8) {
            const int entry = random.bounded(places.count());
            const qreal height = 1 + random.bounded(200) / 4.0;
            places.show(entry, height, -1);
            heights[size_t(entry)] = height;
        } else if (what < 9) {
            const int first = random.bounded(places.count());
            const int count = random.bounded(qMin(5, places.count() - first) + 1);
            places.remove(first, count);
            heights.erase(heights.begin() + first, heights.begin() + first + count);
            costs.erase(costs.begin() + first, costs.begin() + first + count);
        } else {
            const int entry = random.bounded(places.count() + 1);
            places.insert(entry, 12, 7);
            heights.insert(heights.begin() + entry, guessed(12));
            costs.insert(costs.begin() + entry, 7);
        }
        if (step % 100 != 0)
            continue;
        QCOMPARE(places.count(), int(heights.size()));
        qreal top = 4;
        qint64 cost = 0;
        for (int entry = 0; entry < places.count(); ++entry) {
            QCOMPARE(places.top(entry), top);
            QCOMPARE(places.height(entry), heights[size_t(entry)]);
            QCOMPARE(places.at(top).entry, entry);
            QCOMPARE(places.at(top + heights[size_t(entry)] / 2).offset, heights[size_t(entry)] / 2);
            top += heights[size_t(entry)];
            cost += costs[size_t(entry)];
        }
        QCOMPARE(places.total_height(), top + 4);
        QCOMPARE(places.total_cost(), cost);
    }
}

void TestEntryPlaces::the_entry_at_a_height_at_the_edges()
{
    EntryPlaces places;
    QCOMPARE(places.at(10).entry, -1);
    places.set_measures(narrow_measures());
    for (int entry = 0; entry < 3; ++entry)
        places.append(5, 1);
    // In the margin above the first entry, before it.
    QCOMPARE(places.at(0).entry, 0);
    QCOMPARE(places.at(0).offset, -4.0);
    // An entry's last pixel is its own; the next starts after it.
    QCOMPARE(places.at(4 + 19.5).entry, 0);
    QCOMPARE(places.at(4 + 20).entry, 1);
    // Past the end, the last entry.
    QCOMPARE(places.at(1000).entry, 2);
}

QTEST_APPLESS_MAIN(TestEntryPlaces)
#include "tst_entry_places.moc"
