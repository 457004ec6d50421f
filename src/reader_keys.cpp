// The reader's keys in the log.
#include "reader_keys.h"
#include "entry_places.h"
#include "log_layout.h"
#include "log_scroll_bar.h"
#include "reader_place.h"
#include "view_placement.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <iterator>

namespace {

// The keys that move the caret within the text, a character, word or line
// at a time: the view's own handling moves it, from inside the view.
bool moves_caret(const QKeyEvent* key)
{
    static const QKeySequence::StandardKey moves[] = {
        QKeySequence::MoveToNextChar,     QKeySequence::MoveToPreviousChar, QKeySequence::MoveToNextWord,
        QKeySequence::MoveToPreviousWord, QKeySequence::MoveToNextLine,     QKeySequence::MoveToPreviousLine,
        QKeySequence::MoveToStartOfLine,  QKeySequence::MoveToEndOfLine,    QKeySequence::MoveToStartOfBlock,
        QKeySequence::MoveToEndOfBlock,   QKeySequence::SelectNextChar,     QKeySequence::SelectPreviousChar,
        QKeySequence::SelectNextWord,     QKeySequence::SelectPreviousWord, QKeySequence::SelectNextLine,
        QKeySequence::SelectPreviousLine, QKeySequence::SelectStartOfLine,  QKeySequence::SelectEndOfLine,
        QKeySequence::SelectStartOfBlock, QKeySequence::SelectEndOfBlock,
    };
    return std::any_of(std::begin(moves), std::end(moves), [key](QKeySequence::StandardKey move) {
        return key->matches(move);
    });
}

} // namespace

ReaderKeys::ReaderKeys(QTextEdit* view, ReaderPlace& place, const EntryPlaces& places, LogLayout& layout,
                       LogScrollBar* bar, ViewPlacement& placement, std::function<void(QKeyEvent*)> view_key)
    : view(view)
    , place(place)
    , places(places)
    , layout(layout)
    , bar(bar)
    , placement(placement)
    , view_key(std::move(view_key))
{
}

bool ReaderKeys::take(QKeyEvent* key)
{
    if (key->matches(QKeySequence::MoveToEndOfDocument) || key->matches(QKeySequence::SelectEndOfDocument)) {
        go_to_end(key->matches(QKeySequence::SelectEndOfDocument));
        return true;
    }
    if (key->matches(QKeySequence::MoveToStartOfDocument) || key->matches(QKeySequence::SelectStartOfDocument)) {
        go_to_start(key->matches(QKeySequence::SelectStartOfDocument));
        return true;
    }
    if (key->matches(QKeySequence::MoveToNextPage) || key->matches(QKeySequence::SelectNextPage)) {
        turn_page(true, key->matches(QKeySequence::SelectNextPage));
        return true;
    }
    if (key->matches(QKeySequence::MoveToPreviousPage) || key->matches(QKeySequence::SelectPreviousPage)) {
        turn_page(false, key->matches(QKeySequence::SelectPreviousPage));
        return true;
    }
    if (moves_caret(key)) {
        move_caret(key);
        return true;
    }
    return false;
}

int ReaderKeys::view_height() const
{
    return int(placement.view_height());
}

void ReaderKeys::go_to_end(bool select)
{
    place.follow();
    place.forget_painted();
    placement.reveal_view();
    QTextCursor cursor = view->textCursor();
    cursor.movePosition(QTextCursor::End, select ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor);
    set_caret(cursor);
    placement.reader_moved();
}

void ReaderKeys::go_to_start(bool select)
{
    place.forget_painted();
    if (places.count() > 0) {
        const qreal height = places.height(0);
        place.anchor_at(view->document()->firstBlock(), height > 0 ? -places.measures().margin / height : 0);
        placement.reveal_view();
        // A log that fits in the view is at its end too.
        if (places.total_height() <= view_height())
            place.follow();
    }
    QTextCursor cursor = view->textCursor();
    cursor.movePosition(QTextCursor::Start, select ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor);
    set_caret(cursor);
    placement.reader_moved();
}

// A page from what is on screen; the caret goes to the new page's edge in
// the direction of the turn, and Shift selects from where the caret was, or
// from the view's edge if the user had scrolled away from it.
void ReaderKeys::turn_page(bool down, bool select)
{
    placement.start_from_painted_view();
    const int page_end = view_height() - 1;
    QTextCursor cursor = view->textCursor();
    if (!caret_in_view())
        cursor = QTextCursor(place.entry_at(view->verticalScrollBar()->value() + (down ? page_end : 0)));
    bar->triggerAction(down ? QAbstractSlider::SliderPageStepAdd : QAbstractSlider::SliderPageStepSub);
    const QTextBlock edge = place.entry_at(view->verticalScrollBar()->value() + (down ? page_end : 0));
    cursor.setPosition(edge.position(), select ? QTextCursor::KeepAnchor : QTextCursor::MoveAnchor);
    set_caret(cursor);
}

void ReaderKeys::move_caret(QKeyEvent* key)
{
    placement.start_from_painted_view();
    QScrollBar* view_bar = view->verticalScrollBar();
    if (!caret_in_view())
        set_caret(QTextCursor(place.entry_at(view_bar->value())));
    // The entries next to the caret's are laid out first (both of them,
    // whatever they cost), and a caret key moves at most into the next
    // entry, so the caret never lands in a hidden one.
    placement.keep_place_across([this] { layout.reveal_beside(view->textCursor().blockNumber(), view_height()); });
    const int value = view_bar->value();
    placement.as_the_log([&] {
        view_key(key);
        view_bar->setValue(value);
    });
    // The view follows the caret as far as it must, as a scroll of the user's.
    const QRect caret = view->cursorRect();
    if (caret.top() < 0)
        view_bar->setValue(view_bar->value() + caret.top());
    else if (caret.bottom() >= view_height())
        view_bar->setValue(view_bar->value() + caret.bottom() - view_height() + 1);
    placement.reader_moved();
}

// Puts the caret without moving the view: the view's own call scrolls to it.
void ReaderKeys::set_caret(const QTextCursor& cursor)
{
    QScrollBar* view_bar = view->verticalScrollBar();
    const int value = view_bar->value();
    placement.as_the_log([&] {
        view->setTextCursor(cursor);
        view_bar->setValue(value);
    });
}

bool ReaderKeys::caret_in_view() const
{
    return view->textCursor().block().isVisible() && view->viewport()->rect().intersects(view->cursorRect());
}
