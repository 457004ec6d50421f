#include "colour_emoji.h"
#include "log_document_layout.h"

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <functional>
#include <memory>

namespace {

const QString words = QStringLiteral("the quick brown fox jumps over the lazy dog ");

// The same paragraphs in two documents: one laid out by the toolkit's own
// document layout, which is what the log must look like, and one by the
// log's.
struct Documents {
    explicit Documents(qreal width)
    {
        log.setDocumentLayout(new LogDocumentLayout(&log));
        for (QTextDocument* document : {&toolkit, &log}) {
            document->setUndoRedoEnabled(false);
            document->setTextWidth(width);
        }
    }
    // Each change made to both.
    void change(const std::function<void(QTextDocument&)>& edit)
    {
        edit(toolkit);
        edit(log);
    }
    // A paragraph at the end, hidden or shown, with its emoji in colour.
    void append(const QString& text, bool hidden = false)
    {
        change([&](QTextDocument& document) {
            QTextCursor cursor(&document);
            cursor.movePosition(QTextCursor::End);
            if (!document.isEmpty())
                cursor.insertBlock();
            int from = 0;
            for (const TextSpan& emoji : ColourEmoji::presentation_spans(text)) {
                cursor.insertText(text.mid(from, emoji.start - from), QTextCharFormat());
                cursor.insertText(text.mid(emoji.start, emoji.length), ColourEmoji::format());
                from = emoji.start + emoji.length;
            }
            cursor.insertText(text.mid(from), QTextCharFormat());
            if (hidden) {
                cursor.block().setVisible(false);
                document.markContentsDirty(cursor.block().position(), cursor.block().length());
            }
        });
    }
    void set_visible(int first, int last, bool visible)
    {
        change([&](QTextDocument& document) {
            QTextBlock block = document.findBlockByNumber(first);
            const int from = block.position();
            for (int number = first; number <= last; ++number, block = block.next())
                block.setVisible(visible);
            const QTextBlock end = document.findBlockByNumber(last);
            document.markContentsDirty(from, end.position() + end.length() - from);
        });
    }
    // Paragraphs `first` to `last` become one with `text`, as a trim leaves
    // its notice.
    void replace(int first, int last, const QString& text)
    {
        change([&](QTextDocument& document) {
            const QTextBlock end = document.findBlockByNumber(last);
            QTextCursor cursor(&document);
            cursor.setPosition(document.findBlockByNumber(first).position());
            cursor.setPosition(end.position() + end.length() - 1, QTextCursor::KeepAnchor);
            cursor.insertText(text);
            cursor.block().setVisible(true);
            document.markContentsDirty(cursor.block().position(), cursor.block().length());
        });
    }

    QTextDocument toolkit;
    QTextDocument log;
};

QImage drawn(QTextDocument& document, const QAbstractTextDocumentLayout::PaintContext& context)
{
    const QSize size = document.documentLayout()->documentSize().toSize() + QSize(0, 20);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    document.documentLayout()->draw(&painter, context);
    return image;
}

// Where every paragraph is, what a point hits and what is drawn, with a
// selection over several paragraphs and the cursor in one: the same in both.
void expect_same_layout(Documents& documents)
{
    QAbstractTextDocumentLayout* toolkit = documents.toolkit.documentLayout();
    QAbstractTextDocumentLayout* log = documents.log.documentLayout();
    QCOMPARE(log->documentSize(), toolkit->documentSize());
    QCOMPARE(log->frameBoundingRect(documents.log.rootFrame()),
             toolkit->frameBoundingRect(documents.toolkit.rootFrame()));
    for (QTextBlock block = documents.toolkit.begin(); block.isValid(); block = block.next()) {
        const QTextBlock same = documents.log.findBlockByNumber(block.blockNumber());
        // The toolkit keeps where a hidden one was; it takes no room in either.
        if (block.isVisible())
            QCOMPARE(log->blockBoundingRect(same), toolkit->blockBoundingRect(block));
        else
            QVERIFY(log->blockBoundingRect(same).isEmpty());
    }
    // The toolkit's own hits land anywhere once paragraphs are hidden
    // (above the first, on the end): a point hits the shown paragraph at its
    // height there; otherwise both answer alike.
    bool any_hidden = false;
    for (QTextBlock block = documents.toolkit.begin(); block.isValid(); block = block.next())
        any_hidden = any_hidden || !block.isVisible();
    const QSizeF size = toolkit->documentSize();
    for (qreal y = -6; y < size.height() + 12; y += 3) {
        for (const qreal x : {-2.0, 3.0, 40.5, 150.0, size.width() - 5, size.width() + 10}) {
            const QPointF point(x, y);
            const int hit = log->hitTest(point, Qt::FuzzyHit);
            if (!any_hidden) {
                QCOMPARE(hit, toolkit->hitTest(point, Qt::FuzzyHit));
                QCOMPARE(log->hitTest(point, Qt::ExactHit), toolkit->hitTest(point, Qt::ExactHit));
                continue;
            }
            for (QTextBlock block = documents.log.begin(); block.isValid(); block = block.next()) {
                const QRectF rect = log->blockBoundingRect(block);
                if (block.isVisible() && rect.top() < y && y <= rect.bottom())
                    QCOMPARE(documents.log.findBlock(hit).blockNumber(), block.blockNumber());
            }
        }
    }
    const int end = documents.toolkit.characterCount() - 1;
    const auto context_for = [&](QTextDocument& document) {
        QAbstractTextDocumentLayout::PaintContext context;
        context.palette.setColor(QPalette::Text, Qt::darkGreen);
        context.clip = QRectF(0, 10, size.width(), size.height());
        context.cursorPosition = qMin(end, 3);
        QAbstractTextDocumentLayout::Selection selection;
        selection.cursor = QTextCursor(&document);
        selection.cursor.setPosition(qMin(end, 7));
        selection.cursor.setPosition(qMin(end, 130), QTextCursor::KeepAnchor);
        selection.format.setBackground(Qt::darkBlue);
        selection.format.setForeground(Qt::yellow);
        context.selections = {selection};
        return context;
    };
    QCOMPARE(drawn(documents.log, context_for(documents.log)),
             drawn(documents.toolkit, context_for(documents.toolkit)));
}

// A change the log makes to its document, made to both.
using Change = void (*)(Documents&);

} // namespace

Q_DECLARE_METATYPE(Change)

// The log's document layout, on its own: it must place, hit and draw every
// paragraph exactly where the toolkit's own layout does, whichever are
// hidden and whatever changes.
class TestLogDocumentLayout : public QObject
{
    Q_OBJECT

private slots:
    void paragraphs_are_where_the_toolkit_puts_them_data();
    void paragraphs_are_where_the_toolkit_puts_them();
    void changes_move_what_follows_as_the_toolkit_does_data();
    void changes_move_what_follows_as_the_toolkit_does();
};

void TestLogDocumentLayout::paragraphs_are_where_the_toolkit_puts_them_data()
{
    QTest::addColumn<QStringList>("paragraphs");
    QTest::addColumn<QList<int>>("hidden");
    QTest::addColumn<qreal>("width");
    const QStringList lines{QStringLiteral("[System] Connected to server!"), QStringLiteral("[Server] hello"),
                            QStringLiteral("[Server] and again"), QStringLiteral("[You] fine")};
    QTest::newRow("one-line paragraphs") << lines << QList<int>{} << 400.0;
    // Lines one under another (the font's leading at this size is not
    // negative; the row with a new font covers a negative one).
    QTest::newRow("a paragraph that wraps")
        << QStringList{lines.at(0), words.repeated(9), lines.at(1)} << QList<int>{} << 300.0;
    // The colour font's lines are taller, by a fraction of a pixel.
    QTest::newRow("emoji in colour")
        << QStringList{lines.at(0), QString::fromUtf8("nice \U0001F642 and \u2764\uFE0F ") + words.repeated(4),
                       QString::fromUtf8("\U0001F44D"), lines.at(1)}
        << QList<int>{} << 260.0;
    QTest::newRow("scripts and marks")
        << QStringList{QString::fromUtf8("\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645"),
                       QString::fromUtf8("\u65e5\u672c\u8a9e \u4e2d\u6587 ").repeated(12),
                       QString::fromUtf8("e\u0301 a\u0308 n\u0303 o\u0302\u0323")}
        << QList<int>{} << 250.0;
    QTest::newRow("hidden runs between shown ones")
        << (lines + lines + lines) << QList<int>{0, 2, 3, 4, 5, 9, 11} << 400.0;
    QTest::newRow("only the last shown") << lines << QList<int>{0, 1, 2} << 400.0;
    QTest::newRow("every paragraph hidden") << lines << QList<int>{0, 1, 2, 3} << 400.0;
    QTest::newRow("an empty document") << QStringList{} << QList<int>{} << 400.0;
}

void TestLogDocumentLayout::paragraphs_are_where_the_toolkit_puts_them()
{
    QFETCH(QStringList, paragraphs);
    QFETCH(QList<int>, hidden);
    QFETCH(qreal, width);
    Documents documents(width);
    for (int i = 0; i < paragraphs.size(); ++i)
        documents.append(paragraphs.at(i), hidden.contains(i));
    expect_same_layout(documents);
}

void TestLogDocumentLayout::changes_move_what_follows_as_the_toolkit_does_data()
{
    QTest::addColumn<Change>("change");
    QTest::newRow("paragraphs added at the end") << Change([](Documents& documents) {
        documents.append(words);
        documents.append(words.repeated(5), true);
        documents.append(QStringLiteral("last"));
    });
    QTest::newRow("a hidden run shown in the middle")
        << Change([](Documents& documents) { documents.set_visible(3, 7, true); });
    QTest::newRow("shown ones hidden") << Change([](Documents& documents) {
        documents.set_visible(1, 2, false);
        documents.set_visible(9, 11, false);
    });
    QTest::newRow("the oldest removed for a notice") << Change([](Documents& documents) {
        documents.replace(0, 6, QStringLiteral("[System] Older entries were removed to keep the log responsive"));
    });
    QTest::newRow("a run in the middle removed for a notice")
        << Change([](Documents& documents) {
               documents.replace(4, 9, QStringLiteral("[System] Entries were removed here"));
           });
    QTest::newRow("a new width") << Change([](Documents& documents) {
        documents.change([](QTextDocument& document) { document.setTextWidth(180); });
    });
    QTest::newRow("a new font") << Change([](Documents& documents) {
        documents.change([](QTextDocument& document) {
            QFont font = document.defaultFont();
            font.setPointSizeF(font.pointSizeF() * 1.5);
            document.setDefaultFont(font);
        });
    });
    QTest::newRow("emptied") << Change([](Documents& documents) {
        documents.change([](QTextDocument& document) { document.clear(); });
        documents.append(QStringLiteral("after"));
    });
}

// A log of shown and hidden entries of one and several lines, changed as
// the log changes its document.
void TestLogDocumentLayout::changes_move_what_follows_as_the_toolkit_does()
{
    QFETCH(Change, change);
    Documents documents(320);
    for (int i = 0; i < 14; ++i)
        documents.append(QStringLiteral("[Server] entry %1 ").arg(i) + words.repeated(i % 3 == 0 ? 3 : 1),
                         i >= 3 && i <= 7);
    expect_same_layout(documents);
    change(documents);
    expect_same_layout(documents);
}

QTEST_MAIN(TestLogDocumentLayout)
#include "tst_log_document_layout.moc"
