#pragma once

#include "net/failurefacts.h"

#include <QString>
#include <QUrl>
#include <stdexcept>
#include <string>
#include <utility>

// The addresses on the clinic server: each one is made from serverBaseUrl here, and checked here.
namespace wire {

// A failure of the wire, with the text that says what went wrong; one of the wire itself (not of a
// reply's content) carries its facts.
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
    Failure(const std::string &text, FailureFacts facts)
        : std::runtime_error(text), m_facts(std::move(facts)), m_hasFacts(true)
    {
    }
    // The facts of a failure of the wire itself; nullptr for one found in a reply's content.
    const FailureFacts *facts() const { return m_hasFacts ? &m_facts : nullptr; }

private:
    FailureFacts m_facts;
    bool m_hasFacts = false;
};

// The paths on the server: the three loads and the advertisement video.
inline constexpr char settingsPath[] = "/API/initialize.php";
inline constexpr char queuePath[] = "/API/queue_list.php";
inline constexpr char acknowledgementPath[] = "/API/update_list.php";
inline constexpr char videoPath[] = "/API/add.mp4";

// The address of path on the server; throws a Failure (its facts of the kind Address) when the base
// is not an http or https address with a host: a file:// base, say, names nothing on the server.
QUrl endpoint(const QString &serverBaseUrl, const char *path);

} // namespace wire
