#include "entry_text.h"
#include "layout_cost.h"

#include <QFontMetricsF>
#include <QLocale>
#include <QTest>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QWidget>

namespace {

// Lays `layout` out as the log wraps its entries, at `width`.
void wrap_at(QTextLayout& layout, qreal width)
{
    QTextOption wrapping;
    wrapping.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(wrapping);
    layout.beginLayout();
    for (QTextLine row = layout.createLine(); row.isValid(); row = layout.createLine())
        row.setLineWidth(width);
    layout.endLayout();
}

// A letter with 100 combining marks: one character, 101 UTF-16 units.
QString heavy_letter()
{
    return QLatin1Char('a') + QString(100, QChar(0x0301));
}

QString words_and_a_run(int words_before, int run, int words_after)
{
    return QStringLiteral("[Server] ") + QStringLiteral("and more ").repeated(words_before)
        + QStringLiteral("https://example.com/") + QString(run, QLatin1Char('p')) + QLatin1Char(' ')
        + QStringLiteral("and more ").repeated(words_after).trimmed();
}

// Whether `position` ends a whole character of `text`, asked of all of it.
bool at_character_boundary(const QString& text, int position)
{
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    clusters.setPosition(position);
    return clusters.isAtBoundary();
}

} // namespace

// What the log shows of a line, without a log: whole and wrapping where it
// fits a turn, cut between two characters where it does not, and copied as
// it came.
class TestEntryText : public QObject
{
    Q_OBJECT

private slots:
    void a_line_of_words_with_long_tokens_wraps_whole_data();
    void a_line_of_words_with_long_tokens_wraps_whole();
    void a_long_run_fills_its_lines();
    void a_cut_ends_between_two_characters_data();
    void a_cut_ends_between_two_characters();
    void copying_leaves_out_the_wrap_points_data();
    void copying_leaves_out_the_wrap_points();
    void emoji_that_ask_for_colour_are_found_data();
    void emoji_that_ask_for_colour_are_found();

private:
    // The log's font is the application's.
    QWidget text_view;
    LayoutCost layout_cost{&text_view};
    EntryText entry_text{layout_cost};
};

void TestEntryText::a_line_of_words_with_long_tokens_wraps_whole_data()
{
    QTest::addColumn<QString>("line");
    QTest::newRow("5,013 characters with an address of 600") << words_and_a_run(200, 580, 291);
    QTest::newRow("a run of 501 characters") << words_and_a_run(1, 481, 1);
    QTest::newRow("a run of 4,097 characters") << words_and_a_run(10, 4077, 10);
    QTest::newRow("a run of 30,000 characters") << QStringLiteral("[Server] ") + QString(30000, QLatin1Char('x'));
    QTest::newRow("runs of 1,000 characters between words")
        << QStringLiteral("[Server] ") + (QString(1000, QLatin1Char('y')) + QStringLiteral(" and ")).repeated(20);
    QTest::newRow("a run of letters with combining marks") << QStringLiteral("[Server] ") + heavy_letter().repeated(120);
    QTest::newRow("a run of emoji sequences")
        << QStringLiteral("[Server] ") + QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467").repeated(20);
}

// Such a line is shown whole, as one paragraph that wraps, with a break
// opportunity at least every few hundred units, which keeps its layout in
// time linear in its length; the wrap points fall only between characters.
void TestEntryText::a_line_of_words_with_long_tokens_wraps_whole()
{
    QFETCH(QString, line);
    const EntryText::Shown shown = entry_text.shown(line);
    QVERIFY(shown.notice.isEmpty());
    QCOMPARE(EntryText::without_wrap_points(shown.text, shown.wrap_points), line);
    QVERIFY(shown.cost <= EntryText::max_entry_cost);

    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, shown.text);
    int longest = 0;
    for (int previous = 0, next = breaks.toNextBoundary(); next != -1; previous = next, next = breaks.toNextBoundary())
        longest = qMax(longest, next - previous);
    // A character that is longer than the interval comes whole.
    QVERIFY2(longest <= EntryText::longest_wrapped_run + 2 * heavy_letter().size(), qPrintable(QString::number(longest)));
    for (const int point : shown.wrap_points) {
        QCOMPARE(shown.text.at(point), QChar(EntryText::wrap_point));
        const QString without = EntryText::without_wrap_points(shown.text.left(point), shown.wrap_points);
        QVERIFY(at_character_boundary(line, int(without.size())));
    }

    QTextLayout layout(shown.text, text_view.font());
    wrap_at(layout, 300);
    QVERIFY(layout.lineCount() > 1);
    for (int i = 0; i < layout.lineCount(); ++i)
        QVERIFY(layout.lineAt(i).naturalTextWidth() <= 300);
}

// The wrap points come often enough that a run's lines end near the width,
// at most 7 characters short, at every width.
void TestEntryText::a_long_run_fills_its_lines()
{
    const EntryText::Shown shown = entry_text.shown(QStringLiteral("[Server] ") + QString(4000, QLatin1Char('x')));
    const qreal character = QFontMetricsF(text_view.font()).horizontalAdvance(QLatin1Char('x'));
    for (int width = 200; width < 400; width += 10) {
        QTextLayout layout(shown.text, text_view.font());
        wrap_at(layout, width);
        // The first line starts with the category, the last ends the run.
        for (int i = 1; i + 1 < layout.lineCount(); ++i) {
            const qreal filled = layout.lineAt(i).naturalTextWidth();
            QVERIFY2(filled > width - 8 * character,
                     qPrintable(QStringLiteral("a line of %1 px at %2 px").arg(filled).arg(width)));
        }
    }
}

// Lines that cost more than an entry may, in which the cut falls at every
// offset inside a long character: a letter with 100 combining marks, an
// emoji sequence of three people, a flag.
void TestEntryText::a_cut_ends_between_two_characters_data()
{
    QTest::addColumn<QString>("line");
    const QString heavy = heavy_letter();
    // A combining mark costs two units, its letter one: moving the start by
    // a unit moves the cut by half a mark.
    for (int shift = 0; shift <= 2 * heavy.size(); ++shift) {
        QTest::addRow("combining marks, cut %d units into a character's cost", shift)
            << QStringLiteral("[Server] ") + QString(shift, QLatin1Char('s')) + heavy.repeated(300);
    }
    // A character far longer than the ones before: the cut goes back to its start.
    QTest::newRow("letters with 1,000 combining marks")
        << QStringLiteral("[Server] ") + (QLatin1Char('a') + QString(1000, QChar(0x0301))).repeated(30);
    const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const QString flag = QString::fromUtf8("\U0001F1EB\U0001F1F7");
    for (int shift = 0; shift <= 3 * LayoutCost::colour_glyph_cost; shift += LayoutCost::colour_glyph_cost / 4) {
        QTest::addRow("emoji sequences, moved by %d", shift)
            << QStringLiteral("[Server] ") + QString(shift, QLatin1Char('s')) + family.repeated(30);
        QTest::addRow("flags, moved by %d", shift)
            << QStringLiteral("[Server] ") + QString(shift, QLatin1Char('s')) + flag.repeated(50);
    }
}

void TestEntryText::a_cut_ends_between_two_characters()
{
    QFETCH(QString, line);
    const EntryText::Shown shown = entry_text.shown(line);
    QVERIFY(shown.text.endsWith(QChar(0x2026)));
    const QString kept = EntryText::without_wrap_points(shown.text.chopped(1), shown.wrap_points);
    QVERIFY(line.startsWith(kept));
    QVERIFY2(at_character_boundary(line, int(kept.size())),
             qPrintable(QStringLiteral("cut at %1, inside a character").arg(kept.size())));
    QVERIFY(shown.cost <= EntryText::max_entry_cost);
    const int category = int(QStringLiteral("[Server] ").size());
    QCOMPARE(shown.notice, QStringLiteral("[System] Line shown cut: its first %1 of %2 characters")
                               .arg(QLocale(QLocale::English).toString(int(kept.mid(category).toUcs4().size())),
                                    QLocale(QLocale::English).toString(int(line.mid(category).toUcs4().size()))));
}

void TestEntryText::copying_leaves_out_the_wrap_points_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("a run between words") << QStringList{words_and_a_run(1, 300, 1)};
    QTest::newRow("entries around one with a run")
        << QStringList{QStringLiteral("[Server] before"), QStringLiteral("[Server] ") + QString(290, QLatin1Char('r')),
                       QStringLiteral("[Server] after")};
    QTest::newRow("zero-width spaces of its own")
        << QStringList{QStringLiteral("[Server] ") + QString(280, QLatin1Char('z')) + QChar(0x200B) + QLatin1Char('z')
                       + QString(270, QLatin1Char('w'))};
}

// The log's copy of any selection, from every offset to the end and from the
// start to every offset, is the received text, one entry a line: the wrap
// points are gone, the line's own zero-width spaces stay.
void TestEntryText::copying_leaves_out_the_wrap_points()
{
    QFETCH(QStringList, lines);
    QTextDocument log;
    QTextCursor cursor(&log);
    QString received;
    QVector<int> shown_to_received;
    for (const QString& line : lines) {
        const EntryText::Shown shown = entry_text.shown(line);
        QVERIFY(shown.notice.isEmpty());
        if (!log.isEmpty()) {
            cursor.insertBlock();
            shown_to_received << int(received.size());
            received += QLatin1Char('\n');
        }
        cursor.insertText(shown.text);
        if (!shown.wrap_points.isEmpty())
            cursor.block().setUserData(new EntryWrapPoints(shown.wrap_points));
        for (int at = 0; at < shown.text.size(); ++at) {
            shown_to_received << int(received.size());
            if (!shown.wrap_points.contains(at))
                received += shown.text.at(at);
        }
    }
    QVERIFY(received.size() < log.characterCount() - 1);
    shown_to_received << int(received.size());
    const int end = log.characterCount() - 1;
    for (int at = 0; at <= end; ++at) {
        for (const auto& [from, to] : {std::pair<int, int>{at, end}, std::pair<int, int>{0, at}}) {
            QTextCursor selection(&log);
            selection.setPosition(from);
            selection.setPosition(to, QTextCursor::KeepAnchor);
            QCOMPARE(selected_entries_text(selection),
                     received.mid(shown_to_received.at(from), shown_to_received.at(to) - shown_to_received.at(from)));
        }
    }
}

void TestEntryText::emoji_that_ask_for_colour_are_found_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("colour");
    QTest::newRow("a heart") << QString::fromUtf8("I \u2764\uFE0F it") << QString::fromUtf8("\u2764\uFE0F");
    QTest::newRow("a text heart") << QString::fromUtf8("I \u2764 it") << QString();
    QTest::newRow("a heart on fire")
        << QString::fromUtf8("\u2764\uFE0F\u200D\U0001F525!") << QString::fromUtf8("\u2764\uFE0F\u200D\U0001F525");
    QTest::newRow("a keycap") << QString::fromUtf8("press #\uFE0F\u20E3 now") << QString::fromUtf8("#\uFE0F\u20E3");
    QTest::newRow("a sun and a phone")
        << QString::fromUtf8("\u2600\uFE0F and \u260E\uFE0F") << QString::fromUtf8("\u2600\uFE0F\u260E\uFE0F");
    QTest::newRow("a selector after a letter") << QString::fromUtf8("a\uFE0F") << QString();
}

// A pictograph followed by the emoji presentation selector asks for colour,
// whole with the sequence it starts; the text itself is left as it is, and
// it counts as a colour glyph.
void TestEntryText::emoji_that_ask_for_colour_are_found()
{
    QFETCH(QString, text);
    QFETCH(QString, colour);
    const EntryText::Shown shown = entry_text.shown(text);
    QCOMPARE(shown.text, text);
    QString found;
    for (const TextSpan& span : shown.colour_emoji)
        found += text.mid(span.start, span.length);
    QCOMPARE(found, colour);
    QCOMPARE(shown.colour_glyphs > 0, !colour.isEmpty());
}

QTEST_MAIN(TestEntryText)
#include "tst_entry_text.moc"
