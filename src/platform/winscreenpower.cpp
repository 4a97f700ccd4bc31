#include "platform/winscreenpower.h"

#include <QGuiApplication>
#include <QWindow>
#include <windows.h>

QString WinScreenPower::name() const
{
    return QStringLiteral("Windows: ES_DISPLAY_REQUIRED while open, SC_MONITORPOWER at night");
}

void WinScreenPower::applyExecutionState()
{
    // Holds for the thread that sets it: the UI thread, which lives as long as the display.
    EXECUTION_STATE state = ES_CONTINUOUS;
    if (m_keep)
        state |= ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED;
    if (m_off)
        state |= ES_SYSTEM_REQUIRED;
    SetThreadExecutionState(state);
}

void WinScreenPower::setKeepAwake(bool keep)
{
    m_keep = keep;
    applyExecutionState();
}

void WinScreenPower::setScreenOff(bool off)
{
    m_off = off;
    applyExecutionState();
    const QWindowList windows = QGuiApplication::topLevelWindows();
    const HWND window = windows.isEmpty() ? HWND_BROADCAST : reinterpret_cast<HWND>(windows.first()->winId());
    PostMessageW(window, WM_SYSCOMMAND, SC_MONITORPOWER, off ? 2 : -1);
    if (!off) {
        INPUT input{};
        input.type = INPUT_MOUSE;
        input.mi.dwFlags = MOUSEEVENTF_MOVE; // no distance: the pointer stays where it is
        SendInput(1, &input, sizeof(INPUT));
    }
}
