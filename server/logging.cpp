#include "logging.h"

#include <QString>
#include <QTime>

#include <cstdio>

void messageHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    const QByteArray text = message.toUtf8();
    const QByteArray time = QTime::currentTime().toString(Qt::ISODateWithMs).toUtf8();
    // One formatted write per message, so lines of different threads never mix.
    std::fprintf(stdout, "[%s] %s\n", time.constData(), text.constData());
}
