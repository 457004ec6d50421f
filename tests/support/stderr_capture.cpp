/*
 * Points the standard error descriptor at a temporary file, so direct writes to it are caught as
 * well as those through stdio, and points it back on destruction. If the file cannot be opened,
 * saved_fd stays -1 and nothing is redirected or restored.
 */
#include "stderr_capture.h"

#include <QFile>

#include <cstdio>
#include <unistd.h>

StderrCapture::StderrCapture()
{
    if (!file.open())
        return;
    // Text buffered earlier still belongs to the old destination.
    std::fflush(stderr);
    saved_fd = dup(STDERR_FILENO);
    dup2(file.handle(), STDERR_FILENO);
}

StderrCapture::~StderrCapture()
{
    restore();
}

void StderrCapture::restore()
{
    if (saved_fd < 0)
        return;
    std::fflush(stderr);
    dup2(saved_fd, STDERR_FILENO);
    close(saved_fd);
    saved_fd = -1;
}

QStringList StderrCapture::lines_starting_with(const QString& prefix)
{
    std::fflush(stderr);
    // A second handle reads from the start without moving the offset at which standard error is
    // being written.
    QFile reader(file.fileName());
    QStringList found;
    if (!reader.open(QIODevice::ReadOnly))
        return found;
    const QStringList lines = QString::fromUtf8(reader.readAll()).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (line.startsWith(prefix))
            found << line;
    }
    return found;
}
