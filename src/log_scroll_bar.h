#pragma once

#include <QScrollBar>

// The scroll bar the reader sees beside the log: it stands for the whole log,
// laid out or not (the picture of where entries are), and tells the log only
// what the reader does with it. It is shown while the log is taller than
// its view. While the reader holds the thumb, the thumb stays under the
// pointer as the log grows and trims, and what it points at is the reader's.
class LogScrollBar : public QScrollBar
{
    Q_OBJECT

public:
    explicit LogScrollBar(QWidget* parent);

    // A log `height` pixels tall in a view `view` pixels tall, whose top is
    // at `top`, or at the end.
    void stand_for(qreal height, int view, qreal top, bool at_end);
    bool is_held() const { return isSliderDown(); }
    // The width it takes beside the view: none while it is hidden.
    int width_taken() const;

signals:
    // The reader moved it (a drag, a click beside the thumb, the wheel, a
    // page key), or the log moved under a thumb held still.
    void moved_by_reader(int value);
    // It came or went, and the view's width changes with it.
    void needed_changed();

private:
    void on_value_changed(int value);
    void set_quietly(int value);

    // Where a held thumb is, as a share of the bar.
    qreal held_share = 0;
    bool needed = false;
    bool setting = false;
};
