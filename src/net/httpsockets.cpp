// HttpClient on the event loop: the sockets curl asks it to watch, and curl driven when one of them
// is ready (the client's requests are in httpclient.cpp).
#include "net/httpclient.h"

#include "net/socketwatch.h"

#include <QSocketNotifier>
#include <curl/curl.h>

namespace http {

void HttpClient::drive(qintptr socket, int action)
{
    int running = 0;
    ++m_inCurl;
    curl_multi_socket_action(m_multi, curl_socket_t(socket), action, &running);
    --m_inCurl;
    disposeAbandoned();
    takeFinished();
}

void HttpClient::watchSocket(void *easy, qintptr socket, int what)
{
    if (what == CURL_POLL_REMOVE) {
        retireSocket(socket);
        return;
    }
    std::unique_ptr<SocketWatch> &watch = m_sockets[socket];
    if (!watch)
        watch = std::make_unique<SocketWatch>();
    watch->easy = easy;
    auto arm = [this, socket](std::unique_ptr<QSocketNotifier> &notifier, QSocketNotifier::Type type,
                              bool wanted, int action) {
        if (wanted && !notifier) {
            notifier = std::make_unique<QSocketNotifier>(socket, type);
            connect(notifier.get(), &QSocketNotifier::activated, this,
                    [this, socket, action] { socketEvent(socket, action); });
        }
        if (notifier)
            notifier->setEnabled(wanted);
    };
    arm(watch->read, QSocketNotifier::Read, (what & CURL_POLL_IN) != 0, CURL_CSELECT_IN);
    arm(watch->write, QSocketNotifier::Write, (what & CURL_POLL_OUT) != 0, CURL_CSELECT_OUT);
}

void HttpClient::retireSocket(qintptr socket)
{
    auto found = m_sockets.find(socket);
    if (found == m_sockets.end())
        return;
    // A notifier may be the one whose signal is running now: it is switched off and let go later.
    for (std::unique_ptr<QSocketNotifier> *notifier : {&found->second->read, &found->second->write}) {
        if (!*notifier)
            continue;
        (*notifier)->setEnabled(false);
        (*notifier)->disconnect(this);
        notifier->release()->deleteLater();
    }
    m_sockets.erase(found);
}

} // namespace http
