// Appearance: the colour scheme, the mark of the focused control, the
// window's opacity and where the window opens.
#include "chat_client.h"

#include <QApplication>
#include <QColorDialog>
#include <QFocusFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace {

const char style_sheet_template[] =
    "QTextEdit { background-color: %1; color: %2; }"
    "QLineEdit { background-color: %1; color: %2; }"
    "QPushButton { background-color: %1; color: %2; border: 1px solid gray; padding: 4px; }"
    "QLabel { color: %2; }"
    "QSlider { color: %2; }";

// Relative luminance and contrast ratio as WCAG 2 defines them.
double luminance(const QColor& color)
{
    const auto linear = [](double channel) {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) + 0.0722 * linear(color.blueF());
}

// The contrast a mark needs to be seen against what surrounds it.
constexpr double visible_contrast = 3.0;

double contrast(const QColor& a, const QColor& b)
{
    const double lighter = std::max(luminance(a), luminance(b));
    const double darker = std::min(luminance(a), luminance(b));
    return (lighter + 0.05) / (darker + 0.05);
}

} // namespace

// The text colour where it stands out from the background; otherwise black
// or white, whichever stands out more (one of them always reaches 4.5:1).
QColor ChatClient::focus_mark_color() const
{
    if (contrast(text_color, bg_color) >= visible_contrast)
        return text_color;
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    return contrast(black, bg_color) >= contrast(white, bg_color) ? black : white;
}

// The styles' own focus marks are faint (about 1.75:1 on white) and vanish
// on dark schemes, and the log has none: a ring in the mark colour is drawn
// around whichever control has focus.
void ChatClient::configure_focus_mark()
{
    focus_mark = new QFocusFrame(this);
    focus_mark->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, &ChatClient::on_focus_changed);
}

void ChatClient::on_focus_changed(QWidget*, QWidget* now)
{
    const bool ours = now && now->window() == this && now != this;
    focus_mark->setWidget(ours ? now : nullptr);
}

// The ring hides itself whenever the style of its control changes, and focus
// does not move to show it again. Whatever restyles the control restyles the
// ring too (the scheme's style sheet, a new desktop style): once the ring is
// restyled and the change has reached every widget, it is shown again.
void ChatClient::show_focus_mark()
{
    if (focus_mark->widget())
        focus_mark->show();
}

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
    QPalette mark_palette = focus_mark->palette();
    mark_palette.setColor(QPalette::WindowText, focus_mark_color());
    focus_mark->setPalette(mark_palette);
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
