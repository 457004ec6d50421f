/*
 * Lets Return and Enter press a watched push button: the key press sets it down and the release
 * clicks it, while other widgets receive everything but the repeats.
 */
#include "return_key_filter.h"

#include <QKeyEvent>
#include <QPushButton>

void ReturnKeyFilter::watch(QWidget* control)
{
    control->installEventFilter(this);
}

bool ReturnKeyFilter::eventFilter(QObject* watched, QEvent* event)
{
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
        && takes_return_key(watched, static_cast<QKeyEvent*>(event)))
        return true;
    return QObject::eventFilter(watched, event);
}

bool ReturnKeyFilter::takes_return_key(QObject* watched, const QKeyEvent* key)
{
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        return false;
    if (key->isAutoRepeat())
        return true;
    auto* button = qobject_cast<QPushButton*>(watched);
    if (!button)
        return false;
    if (key->type() == QEvent::KeyRelease) {
        // A button that is not down had no press taken here, as after Ctrl+Return.
        if (!button->isDown())
            return false;
        button->setDown(false);
        button->click();
        return true;
    }
    // Enter on the keypad carries KeypadModifier, which must not count as a held modifier.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    button->setDown(true);
    return true;
}
