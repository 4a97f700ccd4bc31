#pragma once

// The insides of the HTTP client that its libcurl callbacks (curlcallbacks.cpp) share with it.
#include "net/httpclient.h"

#include <QSocketNotifier>
#include <QTimer>
#include <coroutine>
#include <curl/curl.h>
#include <memory>

namespace http {

struct HttpClient::SocketWatch
{
    void *easy = nullptr; // the transfer the socket belongs to
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
};

struct HttpClient::Transfer
{
    ~Transfer()
    {
        if (client) // only when the awaiting coroutine is destroyed before the reply: stop quietly
            client->detach(this);
    }

    HttpClient *client = nullptr; // set while the request is in flight
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    QByteArray address;
    QByteArray body;
    Limits limits;
    char error[CURL_ERROR_SIZE] = {};
    bool overLimit = false;
    bool outOfMemory = false;
    qint64 announced = -1; // the Content-Length of the reply being read
    QByteArray statusText; // of the reply being read
    QByteArray location;   // of the reply being read
    // Decodes a body sent with Content-Encoding gzip or deflate (without asking for one).
    bool decodeContent = false;
    QTimer silence;  // inactivitySeconds
    QTimer deadline; // deadlineSeconds
    Result result;
    bool done = false;
    std::coroutine_handle<> waiter;

    // fetch(): the reply goes to its exchange as it arrives.
    bool isExchange = false;
    HttpClient::Method method = HttpClient::Method::Get;
    Exchange *exchange = nullptr; // null once the exchange has let go of it
    bool abandoned = false;       // given up: each callback of curl stops the transfer from here on
};

// libcurl's callbacks, with access to the client's insides.
struct CurlCallbacks
{
    static int socket(CURL *easy, curl_socket_t socket, int what, void *client, void *);

    static int timer(CURLM *, long timeoutMs, void *client);

    // Notes the Content-Length, for the failure text of a reply refused by its length alone, and
    // the status line's reason phrase and the Location, for the words of a failure.
    static size_t header(char *data, size_t size, size_t count, void *user);

    // An exchange's header line: the status line starts a reply, the empty line ends its head.
    // False stops the transfer.
    static bool exchangeHeader(HttpClient::Transfer *transfer, const QByteArray &line);

    // An exchange's piece of body, handed over as it is. False stops the transfer.
    static bool exchangeBody(HttpClient::Transfer *transfer, const char *data, qint64 bytes);

    // Keeps the body up to the limit; past it, the transfer stops and its connection is closed.
    static size_t body(char *data, size_t size, size_t count, void *user);
};

} // namespace http
