/*
 * Runs a tool to completion, blocking the caller, and reads or resets this process's own memory
 * figures through Linux's /proc.
 */
#include "process_tools.h"

#include <QFile>
#include <QProcess>

ToolRun run_tool(const QString& program, const QStringList& arguments, const QString& folder, int timeout_ms)
{
    QProcess process;
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ToolRun run;
    const bool finished = process.waitForFinished(timeout_ms);
    run.ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    run.output = QString::fromLocal8Bit(process.readAll());
    // A tool that ran but exited with a non-zero code has no QProcess error, so its own output
    // stands alone; a failed start or a timeout gets the command and reason appended.
    if (!run.ok && process.error() != QProcess::UnknownError)
        run.output += QStringLiteral("\n(%1 %2: %3)").arg(program, arguments.join(QLatin1Char(' ')), process.errorString());
    // Comes after the error text is taken, since killing the process would replace the timeout
    // error with a crash.
    if (!finished)
        process.kill();
    process.waitForFinished(5000);
    return run;
}

qint64 process_status_bytes(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The field includes its colon, and the kernel gives the size in kB: "VmRSS: 2048 kB"
        // gives 2048 * 1024 = 2097152.
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

bool reset_peak_resident()
{
    QFile clear_refs(QStringLiteral("/proc/self/clear_refs"));
    return clear_refs.open(QIODevice::WriteOnly) && clear_refs.write("5") == 1;
}
