/*
 * Keeps a line edit's text within a cost limit in two stages. An event filter works out what a
 * key, input method, middle click or drop would insert, and swallows the event if the result would
 * cost too much. Edits that get past the filter are caught by the field's `textEdited` signal and
 * undone in a later pass of the event loop. Both stages end in the same `refused` notice.
 */
#include "message_bound.h"

#include "layout_cost.h"

#include <QClipboard>
#include <QDropEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>

#include <limits>

namespace {

// The text a key types into a line edit, as the line edit decides it: any
// but control characters, and nothing for its Ctrl and Ctrl+Shift chords
// (formatting characters such as ZWNJ are typed with those on some layouts).
QString typed_text(const QKeyEvent* key)
{
    const QString text = key->text();
    if (text.isEmpty())
        return {};
    const QChar first = text.at(0);
    // Tested before the modifiers, or a format character typed with Ctrl would be taken for a
    // chord and go uncounted.
    if (first.category() == QChar::Other_Format)
        return text;
    if (key->modifiers() == Qt::ControlModifier || key->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier))
        return {};
    // Half of a surrogate pair is not printable by itself, so an emoji needs this test of both
    // halves.
    const bool paired = first.isHighSurrogate() && text.size() > 1 && text.at(1).isLowSurrogate();
    if (first.isPrint() || first.category() == QChar::Other_PrivateUse || paired)
        return text;
    return {};
}

} // namespace

MessageBound::MessageBound(QLineEdit* field, std::function<int(const QString&)> cost)
    : QObject(field), field(field), cost(std::move(cost))
{
    // The line edit's default limit of 32,767 characters would cut a long text instead of refusing
    // it.
    field->setMaxLength(std::numeric_limits<int>::max());
    field->installEventFilter(this);
    connect(field, &QLineEdit::textEdited, this, &MessageBound::on_edited);
}

bool MessageBound::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == field && refuses_text_past_the_bound(event))
        return true;
    return QObject::eventFilter(watched, event);
}

bool MessageBound::refuses_text_past_the_bound(QEvent* event)
{
    QString added;
    switch (event->type()) {
    case QEvent::KeyPress: {
        const auto* key = static_cast<QKeyEvent*>(event);
        added = key->matches(QKeySequence::Paste) ? QGuiApplication::clipboard()->text(QClipboard::Clipboard)
                                                  : typed_text(key);
        break;
    }
    case QEvent::InputMethod: {
        const auto* input = static_cast<QInputMethodEvent*>(event);
        added = input->commitString();
        break;
    }
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() != Qt::MiddleButton
            || !QGuiApplication::clipboard()->supportsSelection())
            return false;
        added = QGuiApplication::clipboard()->text(QClipboard::Selection);
        break;
    case QEvent::Drop:
        added = static_cast<QDropEvent*>(event)->mimeData()->text();
        break;
    default:
        return false;
    }
    // What an input method replaces is counted as kept: it can only be less.
    if (added.isEmpty()
        || qint64(cost(field->text())) - cost(field->selectedText()) + cost(added) <= max_message_cost)
        return false;
    report_refused();
    return true;
}

void MessageBound::on_edited(const QString& text)
{
    // Undone once the field has finished reporting the edit.
    if (cost(text) > max_message_cost)
        QMetaObject::invokeMethod(this, &MessageBound::undo_oversized_edit, Qt::QueuedConnection);
}

void MessageBound::undo_oversized_edit()
{
    // Several edits can each queue a call before the first one runs; the later ones find the text
    // within the bound and give no second notice.
    if (cost(field->text()) <= max_message_cost)
        return;
    while (cost(field->text()) > max_message_cost && field->isUndoAvailable())
        field->undo();
    // With no undo step left and the text still too long, the field is emptied rather than cut.
    if (cost(field->text()) > max_message_cost)
        field->setText(QString());
    report_refused();
}

void MessageBound::report_refused()
{
    emit refused(QStringLiteral("[System] Text not added to the message: a message holds at most %1 Latin "
                                "characters; other scripts count up to %2 each and an emoji %3")
                     .arg(max_message_cost)
                     .arg(LayoutCost::heaviest_script_cost)
                     .arg(LayoutCost::colour_glyph_cost));
}
