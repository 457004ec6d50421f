#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QEvent;
class QLineEdit;

// The bound on what the message field holds. A text too long for a message
// is refused whole, never cut: a cut one could go out looking complete. The
// field itself sets no length (the line edit cuts an insertion in time that
// grows with the square of its length), so what is typed, composed, dropped
// or pasted in the usual ways is checked before the field takes it, which
// leaves the field, its caret, selection and undo steps as they were. Any
// other edit that makes the message too long (the context menu's Paste, or
// Redo of it) is an undo step of its own, and is undone.
class MessageBound : public QObject
{
    Q_OBJECT

public:
    // The most the message field holds, in layout cost (layout_cost.h): the
    // line edit lays out its whole text again on every key, so this keeps a
    // key press well within a frame (35,000 Latin characters; fewer in other
    // scripts, 58 emoji; docs/design.md), and a sent line's entry, with its
    // wrap points, within what the log shows whole (EntryText::max_entry_cost).
    static constexpr int max_message_cost = 35000;

    // Bounds `field`, counting text at `cost` (the log's layout cost of it).
    MessageBound(QLineEdit* field, std::function<int(const QString&)> cost);

signals:
    // A text was refused: the notice of it, for the log.
    void refused(const QString& notice);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool refuses_text_past_the_bound(QEvent* event);
    void on_edited(const QString& text);
    void undo_oversized_edit();
    void report_refused();

    QLineEdit* field;
    const std::function<int(const QString&)> cost;
};
