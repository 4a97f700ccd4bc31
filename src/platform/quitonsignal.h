#pragma once

// Ends the application's event loop cleanly on SIGTERM and SIGINT (a service manager stopping the
// display, Ctrl-C), so that the window and the model are taken down in order. Nothing on Windows.
void quitOnTerminationSignals();
