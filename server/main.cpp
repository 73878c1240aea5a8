#include "dhcpserver.h"
#include "environmentsetting.h"
#include "filelimit.h"
#include "housekeeping.h"
#include "logging.h"
#include "mdns.h"
#include "stopsignals.h"
#include "tazroservice.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSettings>

#include <cstdio>

#include <unistd.h>

int main(int argc, char *argv[])
{
    // Before any thread is made, so that all of them inherit the block: a
    // stop signal that comes before its handler is in place waits for it,
    // rather than end the process, and the server then stops in order.
    StopSignals::holdUntilTaken();
    // Every controller and client connection holds files; the controllers
    // are bounded by what this leaves them (see ControllerRegistry).
    FileLimit::raise();
    // Qt's own event dispatcher, not the GLib one: every controller thread
    // turns its loop once or twice per command, and the plain one does so
    // with fewer system calls.
    qputenv("QT_NO_GLIB", "1");
    // Lives until the process ends.
    auto *app = new QCoreApplication(argc, argv);
    QCoreApplication::setOrganizationName("Quarn");
    QCoreApplication::setOrganizationDomain("quarn.example");
    QCoreApplication::setApplicationName("tazro");

    // Line-buffered, so a supervisor or a pipe sees each log line as it is
    // written rather than when a buffer fills or the process ends.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    QLoggingCategory::setFilterRules("*.debug=true");
    qInstallMessageHandler(messageHandler);
    // Its thread is started now, while files are plenty: a thread that
    // cannot get its wake-up descriptor later would end the process.
    housekeeping();

    // The discovery services and the publishing settings start here, before
    // the service that is given them; the settings and the mDNS object go,
    // in reverse order, when main returns, after the service and the DHCP
    // server.
    Mdns mdns;
    QSettings settings;
    if (settings.value("published").toBool())
        mdns.setPublished(true, settings.value("name").toByteArray());
    // A test seam: tests on a busy machine lengthen the waits of an
    // assignment for the controller's REQUEST and the ARP answer.
    DhcpServer::Timing dhcpTiming;
    dhcpTiming.requestWaitMs = EnvironmentSetting::milliseconds("TAZRO_TEST_DHCP_WAIT_MS", dhcpTiming.requestWaitMs);
    dhcpTiming.arpWaitMs = EnvironmentSetting::milliseconds("TAZRO_TEST_DHCP_WAIT_MS", dhcpTiming.arpWaitMs);
    auto *dhcpServer = new DhcpServer(dhcpTiming);

    auto *service = new TazroService(dhcpServer, &mdns);
    QObject::connect(service, &QThread::finished, app, &QCoreApplication::quit);
    QObject::connect(app, &QCoreApplication::aboutToQuit, service, &QThread::quit);
    {
        // SIGTERM and SIGINT (a service manager's stop, Ctrl+C) stop the
        // service in order, taken on a thread of their own, so that no work
        // queued on this one holds the stop up; one that came before waits
        // for this. They are no longer taken once the service is to go.
        StopSignals stopSignals([service] { service->stop(); });
        service->start(QThread::InheritPriority);
        app->exec();
    }

    // The service thread ends when a stop is done, or when the server could
    // not be started; a supervisor must see the latter as a failure, not as
    // a clean exit. A stop that came before the server was started is a
    // clean one.
    const bool failed = service->failedToStart();
    delete service;
    delete dhcpServer;
    const int code = failed ? 1 : 0;
    // A controller that outlasted the stop's bound still runs on its thread,
    // which must not meet the static destructors of the exit.
    if (Controller::liveCount() != 0) {
        std::fflush(stdout);
        _exit(code);
    }
    return code;
}
