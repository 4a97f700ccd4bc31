// Server operations of the model: placeholder bodies until the wire lands.
#include "controller/controller.h"

QCoro::Task<> Controller::getSettings() { co_return; }
QCoro::Task<> Controller::getQueueList(qint64) { co_return; }
QCoro::Task<> Controller::updateList(QString) { co_return; }
