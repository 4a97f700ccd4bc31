#include "platform/winscreenpower.h"

#include <QGuiApplication>
#include <QWindow>
#include <windows.h>

QString WinScreenPower::name() const
{
    return QStringLiteral("Windows: ES_DISPLAY_REQUIRED, SC_MONITORPOWER at night");
}

void WinScreenPower::setKeepAwake(bool keep)
{
    // Holds for the thread that sets it: the UI thread, which lives as long as the display.
    SetThreadExecutionState(keep ? ES_CONTINUOUS | ES_DISPLAY_REQUIRED : ES_CONTINUOUS);
}

void WinScreenPower::setScreenOff(bool off)
{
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
