/*
 * Feeds byte streams to LineFraming and compares the entries it appends with the expected list.
 * The table of streams is run whole, cut in two at each position and byte by byte, and must give
 * the same entries each time. The remaining tests keep one framing across several calls, since
 * what it holds between calls, and what reset() drops, is what they check.
 */
#include "line_framing.h"

#include <QTest>

namespace {

const QString too_long = QStringLiteral("[System] Line too long: the rest of it was dropped");
const QString replacement(QChar::ReplacementCharacter);

// An empty line still makes an entry: the bare prefix with its trailing space.
QString server(const QString& text)
{
    return QStringLiteral("[Server] ") + text;
}

// Parts go in order into the caller's framing, which keeps an unfinished line between calls. The
// list starts empty here, so a second call on the same framing returns only the new entries.
QStringList framed(LineFraming& framing, const QList<QByteArray>& parts)
{
    QStringList entries;
    for (const QByteArray& part : parts)
        framing.take(part, entries);
    return entries;
}

} // namespace

// The bytes a server sends, as lines, however they were split in transit.
// Framed with a bound of 8 bytes, so that every split of a line past the
// bound is tried.
class TestLineFraming : public QObject
{
    Q_OBJECT

private slots:
    void lines_do_not_depend_on_splits_data();
    void lines_do_not_depend_on_splits();
    void a_new_connection_starts_with_a_clean_line();
    void the_bound_is_a_mebibyte();
};

void TestLineFraming::lines_do_not_depend_on_splits_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("lines") << QByteArray("one\ntwo\n") << QStringList{server("one"), server("two")};
    QTest::newRow("an empty line") << QByteArray("\n\n") << QStringList{server(""), server("")};
    QTest::newRow("CR LF") << QByteArray("a\r\nb\r\n") << QStringList{server("a"), server("b")};
    QTest::newRow("a lone CR stays in its line") << QByteArray("a\rb\n") << QStringList{server("a\rb")};
    QTest::newRow("spaces trimmed") << QByteArray(" \t sp  \n") << QStringList{server("sp")};
    // The length is given because QByteArray would otherwise stop at the first NUL and lose the
    // rest of the stream.
    QTest::newRow("NUL ends what is shown") << QByteArray("nu\0cut\nok\n", 10)
                                          << QStringList{server("nu"), server("ok")};
    QTest::newRow("NUL first") << QByteArray("\0ab\n", 4) << QStringList{server("")};
    QTest::newRow("UTF-8 split anywhere") << QString::fromUtf8("\u00e9\u65e5\n").toUtf8()
                                          << QStringList{server(QString::fromUtf8("\u00e9\u65e5"))};
    QTest::newRow("unfinished line held") << QByteArray("done\nhalf") << QStringList{server("done")};
    QTest::newRow("exactly the bound") << QByteArray("12345678\nnext\n")
                                       << QStringList{server("12345678"), server("next")};
    // The CR arrives as a ninth byte, yet doesn't count against the bound of 8 when LF follows it.
    QTest::newRow("exactly the bound, then CR LF") << QByteArray("12345678\r\nnext\n")
                                                  << QStringList{server("12345678"), server("next")};
    // Nothing is reported yet: an LF next would make the line fit, any other byte would put it
    // over.
    QTest::newRow("exactly the bound and a CR, unfinished") << QByteArray("12345678\r") << QStringList();
    QTest::newRow("exactly the bound, then CR and more")
        << QByteArray("12345678\rmore\nafter\n") << QStringList{server("12345678"), too_long, server("after")};
    QTest::newRow("one byte over") << QByteArray("123456789\nafter\n")
                                   << QStringList{server("12345678"), too_long, server("after")};
    QTest::newRow("far over, CR LF") << QByteArray(30, 'x') + "\r\nafter\n"
                                     << QStringList{server("xxxxxxxx"), too_long, server("after")};
    // A line past the bound is reported at once, without waiting for its LF.
    QTest::newRow("cut before its LF comes") << QByteArray("123456789abc")
                                             << QStringList{server("12345678"), too_long};
    QTest::newRow("two over in a row") << QByteArray("aaaaaaaaaa\nbbbbbbbbbb\n")
                                       << QStringList{server("aaaaaaaa"), too_long, server("bbbbbbbb"), too_long};
    // Seven digits and a two-byte character make 9 bytes. The bound keeps only the first byte of
    // that character, which decodes to one replacement character.
    QTest::newRow("cut inside a character")
        << QByteArray("1234567") + QString::fromUtf8("\u00e9").toUtf8() + "\n"
        << QStringList{server("1234567" + replacement), too_long};
}

// Every split into two parts, and one byte at a time, gives the lines the
// whole stream gives.
void TestLineFraming::lines_do_not_depend_on_splits()
{
    QFETCH(QByteArray, stream);
    QFETCH(QStringList, expected);
    {
        LineFraming framing(8);
        QCOMPARE(framed(framing, {stream}), expected);
    }
    // Splits at 0 and at size() make one part empty, so empty input is tried too. Each split needs
    // a new framing, or a held tail such as "half" would run into the next round.
    for (int split = 0; split <= stream.size(); ++split) {
        LineFraming framing(8);
        const QStringList entries = framed(framing, {stream.left(split), stream.mid(split)});
        QVERIFY2(entries == expected, qPrintable(QStringLiteral("split at %1: %2").arg(split).arg(entries.join('|'))));
    }
    LineFraming framing(8);
    QList<QByteArray> bytes;
    for (const char byte : stream)
        bytes << QByteArray(1, byte);
    QCOMPARE(framed(framing, bytes), expected);
}

void TestLineFraming::a_new_connection_starts_with_a_clean_line()
{
    LineFraming framing(8);
    QCOMPARE(framed(framing, {"old\nunfin"}), QStringList{server("old")});
    // Without the reset, the held "unfin" and "fresh" would join into 10 bytes and go over the
    // bound.
    framing.reset();
    QCOMPARE(framed(framing, {"fresh\n"}), QStringList{server("fresh")});
    // This line has no LF, so the framing is still dropping its rest. Without the reset below,
    // "kept" would be dropped as part of it.
    QCOMPARE(framed(framing, {"123456789"}), (QStringList{server("12345678"), too_long}));
    framing.reset();
    QCOMPARE(framed(framing, {"kept\n"}), QStringList{server("kept")});
}

void TestLineFraming::the_bound_is_a_mebibyte()
{
    const int bound = LineFraming::default_max_line_bytes;
    QCOMPARE(bound, 1024 * 1024);
    LineFraming framing;
    const QByteArray whole(bound, 'q');
    // A line of exactly the bound comes in two halves, with CR and LF in separate parts, and must
    // still count as fitting. Its LF completes it, so the same framing can be used for the next
    // check.
    QCOMPARE(framed(framing, {whole.left(bound / 2), whole.mid(bound / 2) + "\r", "\n"}),
             QStringList{server(QString::fromLatin1(whole))});
    // The single "q" in the second part is the byte that goes over.
    QCOMPARE(framed(framing, {whole, "q\nafter\n"}), (QStringList{server(QString::fromLatin1(whole)), too_long,
                                                                  server("after")}));
}

// No application object is created; the tests call the framing directly and need no event loop.
QTEST_APPLESS_MAIN(TestLineFraming)
#include "tst_line_framing.moc"
