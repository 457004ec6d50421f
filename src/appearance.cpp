// Appearance: the colour scheme, the window's opacity and where the window
// opens.
#include "chat_client.h"

#include "focus_ring.h"

#include <QColorDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QSlider>

#include <algorithm>

namespace {

const char style_sheet_template[] =
    "QTextEdit { background-color: %1; color: %2; }"
    "QLineEdit { background-color: %1; color: %2; }"
    "QPushButton { background-color: %1; color: %2; border: 1px solid gray; padding: 4px; }"
    "QLabel { color: %2; }"
    "QSlider { color: %2; }";

} // namespace

void ChatClient::on_bg_color()
{
    choose_color(bg_color, QStringLiteral("Select Background Color"));
}

void ChatClient::on_text_color()
{
    choose_color(text_color, QStringLiteral("Select Text Color"));
}

// The modal picker, as QColorDialog::getColor opens it, but kept on the heap
// as the window's child: if the window is destroyed while the picker's own
// event loop runs, the picker goes with it, and nothing of the window (the
// colour included) is touched afterwards. A cancelled picker changes nothing.
void ChatClient::choose_color(QColor& color, const QString& title)
{
    QPointer<QColorDialog> dialog = new QColorDialog(this);
    dialog->setWindowTitle(title);
    dialog->setOptions(QColorDialog::ColorDialogOptions());
    dialog->setCurrentColor(color);
    dialog->exec();
    if (!dialog)
        return;
    const QColor chosen = dialog->selectedColor();
    dialog->deleteLater();
    if (!chosen.isValid())
        return;
    color = chosen;
    update_window_colors();
}

// The window's own background is the scheme's too: captions are drawn on it
// in the scheme's text colour, so a desktop palette never puts them on a
// background of its own.
void ChatClient::update_window_colors()
{
    setStyleSheet(QString::fromLatin1(style_sheet_template).arg(bg_color.name()).arg(text_color.name()));
    QPalette window_palette = palette();
    window_palette.setColor(QPalette::Window, bg_color);
    window_palette.setColor(QPalette::WindowText, text_color);
    setPalette(window_palette);
    focus_ring->set_scheme(bg_color, text_color);
}

void ChatClient::on_transparency_changed(int value)
{
    transparency_label->setText(QString::number(value) + QLatin1Char('%'));
    setWindowOpacity(value / 100.0);
}

// 800x600 at (100,100) where that fits the screen's available area;
// otherwise as much of it as fits (never less than the controls need),
// placed inside.
void ChatClient::place_on_screen()
{
    QRect wanted(100, 100, 800, 600);
    const QScreen* screen = QGuiApplication::screenAt(wanted.topLeft());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect available = screen->availableGeometry();
        wanted.setSize(wanted.size().boundedTo(available.size()).expandedTo(minimumSizeHint()));
        wanted.moveLeft(std::max(available.left(), std::min(wanted.left(), available.right() + 1 - wanted.width())));
        wanted.moveTop(std::max(available.top(), std::min(wanted.top(), available.bottom() + 1 - wanted.height())));
    }
    setGeometry(wanted);
}
