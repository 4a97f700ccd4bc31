#pragma once

#include "net/httpclient.h"

#include <QSocketNotifier>
#include <memory>

namespace http {

// A socket curl asks the client to watch, with its notifiers (httpclient.cpp, httpsockets.cpp).
struct HttpClient::SocketWatch
{
    void *easy = nullptr; // the transfer the socket belongs to
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
};

} // namespace http
