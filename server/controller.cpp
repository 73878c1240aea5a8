#include "controller.h"

Controller::Controller(const std::string &address)
{
    m_thread.setObjectName(QStringLiteral("controller"));
    m_thread.start(QThread::InheritPriority);
    m_context = new QObject;
    m_context->moveToThread(&m_thread);

    QMutexLocker lock(&m_mutex);
    const QString text = QString::fromUtf8(address.data(), int(address.size()));
    // The factory may block while the transport connects; it runs on the
    // controller's thread so the connection lives there.
    callOnThread(m_context, [this, &text] { createConnection(text); });
}

Controller::~Controller()
{
    {
        QMutexLocker lock(&m_mutex);
        // Deleted on the controller's thread, at the latest as it finishes.
        if (m_connection)
            m_connection->deleteLater();
        m_thread.quit();
        m_thread.wait();
    }
    delete m_context;
}

void Controller::createConnection(const QString &address)
{
    m_connection = Connection::fromAddress(m_context, address);
}

bool Controller::isConnected()
{
    return withConnection([](Connection *connection) { return connection->isConnected(); }, false);
}
