/*
 * Reads off a log view what is on screen: whether any text block is still hidden, which vertical
 * bar is visible, and where the style draws its thumb.
 */
#include "log_view.h"

#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

bool all_entries_shown(const QTextDocument* log)
{
    for (QTextBlock block = log->begin(); block.isValid(); block = block.next()) {
        if (!block.isVisible())
            return false;
    }
    return true;
}

QScrollBar* reader_scroll_bar(const QTextEdit* log)
{
    for (QScrollBar* bar : log->findChildren<QScrollBar*>()) {
        if (bar->orientation() == Qt::Vertical && bar->isVisible())
            return bar;
    }
    return nullptr;
}

QRect thumb_of(const QScrollBar* bar)
{
    // QScrollBar::initStyleOption() is protected, so the option is filled by hand. Styles usually
    // size the thumb from range and page step: 0 to 300 with a page of 100 gives about a quarter
    // of the groove.
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.subControls = QStyle::SC_All;
    option.orientation = Qt::Vertical;
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    return bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
}
