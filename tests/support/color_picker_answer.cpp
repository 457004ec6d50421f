#include "color_picker_answer.h"

#include <QApplication>
#include <QColorDialog>
#include <QPointer>

ColorPickerAnswer::ColorPickerAnswer(const QColor& choose, std::function<void()> while_open)
    : choose(choose), while_open(std::move(while_open))
{
    connect(&timer, &QTimer::timeout, this, &ColorPickerAnswer::poll);
    timer.start(10);
}

void ColorPickerAnswer::poll()
{
    QPointer<QColorDialog> picker = qobject_cast<QColorDialog*>(QApplication::activeModalWidget());
    if (!picker || !picker->isVisible())
        return;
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
