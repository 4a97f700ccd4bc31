#include "screen/ownerguard.h"

#include <exception>

namespace {
// Thrown by a wait whose owner is gone, caught by run(); deliberately not a std::exception.
struct OwnerGone
{
};
} // namespace

namespace OwnerGuard {

QCoro::Task<> wait(QPointer<QObject> owner, QCoro::Task<> operation)
{
    std::exception_ptr failure;
    try {
        co_await std::move(operation);
    } catch (...) {
        failure = std::current_exception();
    }
    // Nothing of the owner is read here, only the guarded pointer: null once the owner is destroyed.
    if (!owner)
        throw OwnerGone{};
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> run(QCoro::Task<> sequence)
{
    try {
        co_await std::move(sequence);
    } catch (const OwnerGone &) {
        // The owner was taken down while the sequence waited: nothing is left to do.
    }
}

} // namespace OwnerGuard
