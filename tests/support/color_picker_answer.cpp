/*
 * Answers a modal colour dialog from a 10 ms timer, which keeps firing inside the nested event
 * loop that the dialog runs. The constructor starts the timer and the timeout clock together, so
 * the object must exist before the blocking call that opens the dialog. poll() stops the timer
 * whether it answers or gives up, so one object answers at most one dialog.
 */
#include "color_picker_answer.h"

#include <QApplication>
#include <QColorDialog>
#include <QGuiApplication>
#include <QPointer>

ColorPickerAnswer::ColorPickerAnswer(const QColor& choose, std::function<void()> while_open, int timeout_ms,
                                     Wait wait)
    : choose(choose), while_open(std::move(while_open)), timeout_ms(timeout_ms), wait(wait)
{
    connect(&timer, &QTimer::timeout, this, &ColorPickerAnswer::poll);
    waited.start();
    timer.start(10);
}

void ColorPickerAnswer::poll()
{
    // Guarded because while_open may destroy the dialog; the pointer then reads null below and
    // nothing is left to accept or reject.
    QPointer<QColorDialog> picker = qobject_cast<QColorDialog*>(QApplication::activeModalWidget());
    const bool ready = picker && picker->isVisible()
                       && (wait == Wait::not_for_keyboard || QGuiApplication::focusWindow() == picker->windowHandle());
    if (!ready) {
        if (waited.hasExpired(timeout_ms)) {
            // Whatever modal window holds the test instead is closed, so the
            // test goes on and fails rather than hanging.
            qWarning("no colour picker appeared, or got the keyboard, within %d ms", timeout_ms);
            timer.stop();
            if (QWidget* modal = QApplication::activeModalWidget())
                modal->close();
        }
        return;
    }
    // Stopped before while_open runs: if that step runs the event loop, another tick would enter
    // poll() again and answer twice.
    timer.stop();
    title = picker->windowTitle();
    initial = picker->currentColor();
    if (while_open)
        while_open();
    answered = true;
    if (!picker) // it went with its window
        return;
    if (choose.isValid()) {
        picker->setCurrentColor(choose);
        picker->accept();
    } else {
        picker->reject();
    }
}
