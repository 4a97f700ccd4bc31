/*
 * Constructs and destroys the holder of the last reported facts.
 */
#include "shell/cyclestatus.h"

CycleStatus::CycleStatus(QObject *parent) : QObject(parent) {}

CycleStatus::~CycleStatus() = default;
