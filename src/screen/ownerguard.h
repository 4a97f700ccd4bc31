#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>

// The one guard for the asynchronous steps of an object that may be taken down while they wait
// (the screen state and the parts it owns). After a co_await, the object may be gone, and with it
// `this` and everything it held. So every wait of such a sequence goes through wait(), and the
// sequence itself is started through run():
//
//     QCoro::Task<> Part::announce() { return OwnerGuard::run(steps()); }
//     QCoro::Task<> Part::steps() { co_await OwnerGuard::wait(this, m_engine->speak(text)); ... }
//
// When a wait is over and its owner has gone away meanwhile, the sequence ends right there,
// quietly, whether the awaited operation succeeded or failed: no step after it runs. While the
// owner lives, wait() passes the operation's outcome on unchanged, failures included, and run()
// passes on every failure but this one.
namespace OwnerGuard {

// Waits for operation; ends the sequence (see run) when owner is gone by the time it is over.
QCoro::Task<> wait(QPointer<QObject> owner, QCoro::Task<> operation);

// The sequence's completion: it ends quietly where a wait found its owner gone.
QCoro::Task<> run(QCoro::Task<> sequence);

} // namespace OwnerGuard
